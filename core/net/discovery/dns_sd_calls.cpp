/*
 * Builds one table of the system library's functions on first use and returns it by reference.
 */
#include "net/discovery/dns_sd_calls.hpp"

namespace QTX::zeroconf {

const dns_sd_calls& library_dns_sd() {
    // Positional, so the order must follow the fields of dns_sd_calls.
    static const dns_sd_calls calls{&DNSServiceBrowse,        &DNSServiceResolve,
                                    &DNSServiceQueryRecord,   &DNSServiceRefSockFD,
                                    &DNSServiceProcessResult, &DNSServiceRefDeallocate};
    return calls;
}

} // namespace QTX::zeroconf
