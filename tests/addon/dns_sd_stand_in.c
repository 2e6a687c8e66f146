/* A stand-in for the DNS-SD client library, preloaded into a host of the core (node with the
 * addon, the C host of the C interface's tests): every browse finds one unit, "Addon Stand-in", on
 * host addon-unit at 127.0.0.1, so the core's discovery thread reports it without a responder on
 * the network. Each operation answers once through a pipe that is readable from the start. */
#include <arpa/inet.h>
#include <dns_sd.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Decides which of the ref's three callbacks is set and which canned answer
   DNSServiceProcessResult gives. */
enum kind { kind_browse, kind_resolve, kind_query };

struct _DNSServiceRef_t {
    enum kind kind;
    /* Index 0 is the end handed out for waiting and reading. Index 1 stays open until
       deallocation, so once the single byte is consumed the read end turns quiet instead of
       reporting end of file. */
    int pipe_fds[2];
    DNSServiceBrowseReply browse;
    DNSServiceResolveReply resolve;
    DNSServiceQueryRecordReply query;
    void* context;
    /* Copy of the requested service type, echoed in the browse answer; it stays empty for a query. */
    char type[256];
};

/* Returns NULL when memory runs out. Callers pass that on unchecked, as open_ref turns it into an
   error code. */
static DNSServiceRef new_ref(enum kind kind, void* context, const char* type) {
    DNSServiceRef ref = calloc(1, sizeof(*ref));
    if (ref == NULL) {
        return NULL;
    }
    ref->kind = kind;
    ref->context = context;
    if (type != NULL) {
        /* Copies at most 255 bytes; calloc has zeroed the last one, so a longer type is cut short
           but still terminated. */
        strncpy(ref->type, type, sizeof(ref->type) - 1);
    }
    return ref;
}

/* Opens the ref's pipe with one answer waiting; frees the ref when that fails. */
static DNSServiceErrorType open_ref(DNSServiceRef* out, DNSServiceRef ref) {
    if (ref == NULL) {
        return kDNSServiceErr_NoMemory;
    }
    if (pipe(ref->pipe_fds) != 0) {
        free(ref);
        return kDNSServiceErr_Unknown;
    }
    /* One answer waits from the start. */
    if (write(ref->pipe_fds[1], "a", 1) != 1) {
        /* Both descriptors exist by now, so they are closed before the ref is freed. The caller's
           pointer is set only on success. */
        close(ref->pipe_fds[0]);
        close(ref->pipe_fds[1]);
        free(ref);
        return kDNSServiceErr_Unknown;
    }
    *out = ref;
    return kDNSServiceErr_NoError;
}

DNSServiceErrorType DNSSD_API DNSServiceBrowse(DNSServiceRef* sdRef, DNSServiceFlags flags,
                                               uint32_t interfaceIndex, const char* regtype,
                                               const char* domain, DNSServiceBrowseReply callBack,
                                               void* context) {
    (void)flags;
    (void)interfaceIndex;
    (void)domain;
    /* The requested type is kept because the answer repeats it: whatever type is browsed for, the
       one unit is found under it. */
    DNSServiceRef ref = new_ref(kind_browse, context, regtype);
    if (ref != NULL) {
        ref->browse = callBack;
    }
    return open_ref(sdRef, ref);
}

DNSServiceErrorType DNSSD_API DNSServiceResolve(DNSServiceRef* sdRef, DNSServiceFlags flags,
                                                uint32_t interfaceIndex, const char* name,
                                                const char* regtype, const char* domain,
                                                DNSServiceResolveReply callBack, void* context) {
    (void)flags;
    (void)interfaceIndex;
    (void)name;
    (void)domain;
    /* The name asked for plays no part, so resolving any instance leads to the same host and port. */
    DNSServiceRef ref = new_ref(kind_resolve, context, regtype);
    if (ref != NULL) {
        ref->resolve = callBack;
    }
    return open_ref(sdRef, ref);
}

DNSServiceErrorType DNSSD_API DNSServiceQueryRecord(DNSServiceRef* sdRef, DNSServiceFlags flags,
                                                    uint32_t interfaceIndex, const char* fullname,
                                                    uint16_t rrtype, uint16_t rrclass,
                                                    DNSServiceQueryRecordReply callBack,
                                                    void* context) {
    (void)flags;
    (void)interfaceIndex;
    (void)fullname;
    (void)rrtype;
    (void)rrclass;
    DNSServiceRef ref = new_ref(kind_query, context, NULL);
    if (ref != NULL) {
        ref->query = callBack;
    }
    return open_ref(sdRef, ref);
}

/* The caller polls this descriptor and calls DNSServiceProcessResult when it is readable, which it
   is straight after creation. */
int DNSSD_API DNSServiceRefSockFD(DNSServiceRef sdRef) {
    return sdRef != NULL ? sdRef->pipe_fds[0] : -1;
}

/* Takes the waiting byte, then runs the matching callback on the caller's thread before returning.
   The read blocks, so a second call on the same ref would wait, as nothing writes another byte. */
DNSServiceErrorType DNSSD_API DNSServiceProcessResult(DNSServiceRef sdRef) {
    char byte = 0;
    if (sdRef == NULL || read(sdRef->pipe_fds[0], &byte, 1) != 1) {
        return kDNSServiceErr_Unknown;
    }
    switch (sdRef->kind) {
    case kind_browse:
        /* The add flag marks the service as having appeared; a browse reply without it means
           removal. The type points into the ref, so it lasts only as long as the ref does. */
        sdRef->browse(sdRef, kDNSServiceFlagsAdd, 1, kDNSServiceErr_NoError, "Addon Stand-in",
                      sdRef->type, "local.", sdRef->context);
        break;
    case kind_resolve:
        /* The API delivers the port in network byte order, hence htons. The TXT record is empty:
           length 0 and no data. */
        sdRef->resolve(sdRef, 0, 1, kDNSServiceErr_NoError,
                       "Addon Stand-in._kavrelmocap._tcp.local.", "addon-unit.local.", htons(32076),
                       0, NULL, sdRef->context);
        break;
    case kind_query: {
        /* An A record's data is the four raw address bytes, so the length passed is 4. The array
           lives on the stack and is valid only during the callback. */
        const unsigned char address[4] = {127, 0, 0, 1};
        sdRef->query(sdRef, 0, 1, kDNSServiceErr_NoError, "addon-unit.local.", kDNSServiceType_A,
                     kDNSServiceClass_IN, sizeof(address), address, 120, sdRef->context);
        break;
    }
    }
    return kDNSServiceErr_NoError;
}

/* Releases both pipe ends along with the ref, so the descriptor from DNSServiceRefSockFD must not
   be used afterwards. */
void DNSSD_API DNSServiceRefDeallocate(DNSServiceRef sdRef) {
    if (sdRef == NULL) {
        return;
    }
    close(sdRef->pipe_fds[0]);
    close(sdRef->pipe_fds[1]);
    free(sdRef);
}
