// Replies of the DNS-SD service as the client library hands them to the browser: the instance,
// type and domain texts of browse events, the host target and port of each resolve, and records
// of any type and length before the address record that answers a query. A stand-in takes the
// library's place and plays the input's replies on the browser's thread. Every address query
// ends with an address, so no name read from the input ever reaches the system's resolver.
//
// Input, one browse event after another: flags byte (bit 0 added, bit 1 an error reply, bit 2
// absent texts), instance name, type and domain texts, resolve byte (bit 0 an error reply,
// bit 1 no host target), host target text, port, then a count of records (0..3) that come
// before the address, each a type, a length (0..7) and its bytes.

#include "common/input_reader.hpp"
#include "net/discovery/discover.hpp"
#include "net/discovery/dns_sd_calls.hpp"

#include <arpa/inet.h>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <unistd.h>

namespace {

constexpr std::uint8_t browse_added = 0x1;
constexpr std::uint8_t browse_error = 0x2;
constexpr std::uint8_t browse_no_texts = 0x4;
constexpr std::uint8_t resolve_error = 0x1;
constexpr std::uint8_t resolve_no_host = 0x2;
constexpr std::uint8_t max_odd_records = 3;
constexpr std::uint8_t max_record_length = 7;
constexpr DNSServiceErrorType some_error = kDNSServiceErr_Unknown;
const std::array<unsigned char, 4> answer_address = {127, 0, 0, 1};

// One started operation: each result it is asked to process runs the next of its replies.
struct operation {
    std::deque<std::function<void(DNSServiceRef)>> replies;
    bool is_browse = false;
};

// The state of one input's run, shared with the browser's thread through the library calls.
struct stand_in {
    stand_in() {
        int fds[2];
        const char byte = 1;
        // A descriptor that is always readable: the stand-in always has a reply at hand.
        if (::pipe(fds) != 0 || ::write(fds[1], &byte, 1) != 1) {
            std::abort();
        }
        readable_fd = fds[0];
    }

    fuzz::input_reader input{nullptr, 0};
    std::mutex mutex;
    std::condition_variable changed;
    bool browse_over = false;
    int readable_fd = -1;
};

stand_in& state() {
    static stand_in s;
    return s;
}

DNSServiceRef as_ref(operation* op) {
    return reinterpret_cast<DNSServiceRef>(op);
}

operation* as_operation(DNSServiceRef ref) {
    return reinterpret_cast<operation*>(ref);
}

// Texts that may be absent: a null pointer when absent.
struct optional_text {
    std::string text;
    bool present = true;
    const char* get() const { return present ? text.c_str() : nullptr; }
};

DNSServiceErrorType DNSSD_API browse(DNSServiceRef* ref, DNSServiceFlags, std::uint32_t,
                                     const char*, const char*, DNSServiceBrowseReply callback,
                                     void* context) {
    auto* op = new operation;
    op->is_browse = true;
    // The browse's replies are read from the input one at a time, as it is processed.
    op->replies.push_back([callback, context](DNSServiceRef self) {
        fuzz::input_reader& input = state().input;
        if (input.empty()) {
            callback(self, 0, 0, some_error, nullptr, nullptr, nullptr, context);
            return;
        }
        const std::uint8_t flags = input.byte();
        optional_text name{input.text()};
        optional_text type{input.text()};
        optional_text domain{input.text()};
        name.present = type.present = (flags & browse_no_texts) == 0;
        const DNSServiceFlags library_flags = (flags & browse_added) != 0 ? kDNSServiceFlagsAdd : 0;
        const DNSServiceErrorType error = (flags & browse_error) != 0 ? some_error : 0;
        callback(self, library_flags, 1, error, name.get(), type.get(), domain.get(), context);
    });
    *ref = as_ref(op);
    return kDNSServiceErr_NoError;
}

DNSServiceErrorType DNSSD_API resolve(DNSServiceRef* ref, DNSServiceFlags, std::uint32_t,
                                      const char*, const char*, const char*,
                                      DNSServiceResolveReply callback, void* context) {
    fuzz::input_reader& input = state().input;
    const std::uint8_t flags = input.byte();
    optional_text host{input.text()};
    host.present = (flags & resolve_no_host) == 0;
    const std::uint16_t port = input.u16();
    const DNSServiceErrorType error = (flags & resolve_error) != 0 ? some_error : 0;
    auto* op = new operation;
    op->replies.push_back([=](DNSServiceRef self) {
        callback(self, 0, 1, error, "instance", host.get(), port, 0, nullptr, context);
    });
    *ref = as_ref(op);
    return kDNSServiceErr_NoError;
}

DNSServiceErrorType DNSSD_API query_record(DNSServiceRef* ref, DNSServiceFlags, std::uint32_t,
                                           const char*, std::uint16_t, std::uint16_t,
                                           DNSServiceQueryRecordReply callback, void* context) {
    fuzz::input_reader& input = state().input;
    auto* op = new operation;
    const std::uint8_t odd = input.byte() % (max_odd_records + 1);
    for (std::uint8_t i = 0; i < odd; ++i) {
        const std::uint16_t type = input.u16();
        std::vector<unsigned char> bytes(input.byte() % (max_record_length + 1));
        for (auto& b : bytes) {
            b = input.byte();
        }
        op->replies.push_back([=](DNSServiceRef self) {
            callback(self, 0, 1, 0, "host", type, kDNSServiceClass_IN,
                     static_cast<std::uint16_t>(bytes.size()), bytes.data(), 0, context);
        });
    }
    op->replies.push_back([=](DNSServiceRef self) {
        callback(self, 0, 1, 0, "host", kDNSServiceType_A, kDNSServiceClass_IN,
                 answer_address.size(), answer_address.data(), 0, context);
    });
    *ref = as_ref(op);
    return kDNSServiceErr_NoError;
}

int DNSSD_API sock_fd(DNSServiceRef) {
    return state().readable_fd;
}

DNSServiceErrorType DNSSD_API process_result(DNSServiceRef ref) {
    operation* op = as_operation(ref);
    if (op->replies.empty()) {
        return some_error;
    }
    const auto reply = op->replies.front();
    if (!op->is_browse) {
        op->replies.pop_front();
    }
    reply(ref);
    return kDNSServiceErr_NoError;
}

void DNSSD_API deallocate(DNSServiceRef ref) {
    operation* op = as_operation(ref);
    if (op->is_browse) {
        std::lock_guard lock(state().mutex);
        state().browse_over = true;
        state().changed.notify_all();
    }
    delete op;
}

const QTX::zeroconf::dns_sd_calls calls{&browse,  &resolve,        &query_record,
                                        &sock_fd, &process_result, &deallocate};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    stand_in& s = state();
    s.input = fuzz::input_reader(data, size);
    s.browse_over = false;
    const QTX::zeroconf::discover_limits limits{std::chrono::milliseconds(500),
                                                std::chrono::milliseconds(500),
                                                std::chrono::milliseconds(500)};
    {
        QTX::zeroconf::discover browser(
            "_veltra._tcp", [](QTX::zeroconf::ip::service_info) {}, calls, limits);
        std::unique_lock lock(s.mutex);
        s.changed.wait(lock, [&s] { return s.browse_over; });
    }
    return 0;
}
