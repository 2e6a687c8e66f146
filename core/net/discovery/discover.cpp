#include "net/discovery/discover.hpp"

#include "net/deadline/run_within.hpp"
#include "net/discovery/dns_sd_calls.hpp"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <poll.h>

namespace QTX::zeroconf {

namespace {

using steady = std::chrono::steady_clock;

constexpr std::chrono::milliseconds wait_step{1000};
constexpr std::string_view local_suffix = ".local";

} // namespace

// Every DNS-SD operation nests on the browse thread: a browse event runs its resolve to the end,
// and a resolve reply runs its address query, before the next event is read.
class discover::impl {
public:
    using handle_ptr = std::unique_ptr<_DNSServiceRef_t, decltype(&DNSServiceRefDeallocate)>;

    impl(const std::string& type, callback_type cb, const dns_sd_calls& library,
         discover_limits answer_limits)
        : service_type(type), callback(std::move(cb)), calls(library), limits(answer_limits) {}

    void run() {
        try {
            browse();
        } catch (...) {
            // A callback that throws ends browsing; it must not end the process.
            quit();
        }
    }

    void quit() { quitting.store(true); }

    // Waits up to one step, or to the deadline when that comes first, for the descriptor to
    // become readable: positive when it is, 0 on a time-out (or a signal), -1 on an error.
    static int select_readable(int fd, steady::time_point until) {
        if (fd < 0) {
            return -1;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - steady::now());
        const auto step =
            std::max<long long>(0, std::min<long long>(left.count(), wait_step.count()));
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(step));
        if (ready < 0) {
            return errno == EINTR ? 0 : -1;
        }
        if (ready > 0 && (p.revents & (POLLERR | POLLNVAL)) != 0) {
            return -1;
        }
        return ready;
    }

    // Hands replies to their callbacks while the condition holds; true when the condition ended
    // the wait, false on a library or descriptor error. The handle is released on return.
    bool process_client(handle_ptr handle, const std::function<bool()>& condition,
                        steady::time_point until = steady::time_point::max()) {
        const int fd = calls.sock_fd(handle.get());
        for (;;) {
            if (!condition()) {
                return true;
            }
            const int ready = select_readable(fd, until);
            if (ready < 0) {
                return false;
            }
            if (ready > 0 && calls.process_result(handle.get()) != kDNSServiceErr_NoError) {
                return false;
            }
        }
    }

    // Owns what a create call handed back; empty when the call refused, releasing a handle that
    // came with the refusal.
    handle_ptr adopt(DNSServiceRef raw, DNSServiceErrorType error) const {
        handle_ptr handle(raw, calls.deallocate);
        if (error != kDNSServiceErr_NoError) {
            handle.reset();
        }
        return handle;
    }

    // Runs the wait loop until the answer came, the limit passed or the browser quits; false on
    // a library error.
    bool wait_for_answer(handle_ptr handle, std::chrono::milliseconds limit,
                         const std::function<bool()>& answered) {
        const auto until = steady::now() + limit;
        return process_client(
            std::move(handle),
            [&] { return !quitting.load() && !answered() && steady::now() < until; }, until);
    }

    void browse() {
        DNSServiceRef raw = nullptr;
        const auto error =
            calls.browse(&raw, 0, 0, service_type.c_str(), nullptr, &browse_reply_callback, this);
        auto handle = adopt(raw, error);
        if (!handle || !process_client(std::move(handle), [this] { return !quitting.load(); })) {
            quit();
        }
    }

    void browse_reply(DNSServiceFlags flags, std::uint32_t interface_index,
                      DNSServiceErrorType error, const char* name, const char* type,
                      const char* domain) {
        current = {};
        // A browse that reports an error is over for good (its texts may be absent).
        if (error != kDNSServiceErr_NoError) {
            quit();
            return;
        }
        if (name == nullptr || type == nullptr) {
            return;
        }
        current.type = type;
        current.name = name;
        const bool added = (flags & kDNSServiceFlagsAdd) != 0;
        current.removed = added ? 0 : 1;
        if (added && !resolve(interface_index, domain)) {
            current = {};
            return;
        }
        if (!quitting.load() && ip::is_valid(current)) {
            callback(std::move(current));
        }
        current = {};
    }

    // True when the instance was resolved to a host name in time. A resolve that cannot start
    // ends browsing.
    bool resolve(std::uint32_t interface_index, const char* domain) {
        DNSServiceRef raw = nullptr;
        const auto error =
            calls.resolve(&raw, 0, interface_index, current.name.c_str(), current.type.c_str(),
                          domain, &resolve_reply_callback, this);
        auto handle = adopt(raw, error);
        resolve_failed = false;
        if (!handle || !wait_for_answer(std::move(handle), limits.resolve, [this] {
                return !current.hostname.empty() || resolve_failed;
            })) {
            quit();
        }
        return !current.hostname.empty();
    }

    void resolve_reply(std::uint32_t interface_index, DNSServiceErrorType error,
                       const char* host_target, std::uint16_t port) {
        if (error != kDNSServiceErr_NoError || host_target == nullptr) {
            resolve_failed = true;
            return;
        }
        std::string host = host_target;
        if (!host.empty() && host.back() == '.') {
            host.pop_back();
        }
        if (host.empty()) {
            resolve_failed = true;
            return;
        }
        current.port = ntohs(port);
        current.hostname = host;
        const auto cut = current.hostname.find(local_suffix);
        if (cut != std::string::npos && cut != 0) {
            current.hostname.resize(cut);
        }

        resolve_hostname(host, interface_index);
        if (current.address.is_unspecified() && !quitting.load()) {
            const auto port_text = std::to_string(current.port);
            current.address =
                io::run_within([host, port_text] { return ip::resolve_name(host, port_text); },
                               steady::now() + limits.name, [this] { return !quitting.load(); })
                    .value_or(boost::asio::ip::address_v4{});
        }
    }

    // Asks for the host's address record; false when the query could not run to its end, which
    // leaves the address to the system's resolver.
    bool resolve_hostname(const std::string& host, std::uint32_t interface_index) {
        DNSServiceRef raw = nullptr;
        const auto error =
            calls.query_record(&raw, 0, interface_index, host.c_str(), kDNSServiceType_A,
                               kDNSServiceClass_IN, &query_reply_callback, this);
        auto handle = adopt(raw, error);
        if (!handle) {
            return false;
        }
        query_failed = false;
        if (!wait_for_answer(std::move(handle), limits.query, [this] {
                return !current.address.is_unspecified() || query_failed;
            })) {
            quit();
            return false;
        }
        return true;
    }

    void query_reply(DNSServiceErrorType error, std::uint16_t record_type,
                     std::uint16_t data_length, const void* data) {
        if (error != kDNSServiceErr_NoError) {
            query_failed = true;
            return;
        }
        if (record_type != kDNSServiceType_A || data_length < 4 || data == nullptr) {
            return;
        }
        boost::asio::ip::address_v4::bytes_type bytes;
        std::memcpy(bytes.data(), data, bytes.size());
        current.address = boost::asio::ip::address_v4(bytes);
    }

    static void DNSSD_API browse_reply_callback(DNSServiceRef, DNSServiceFlags flags,
                                                std::uint32_t interface_index,
                                                DNSServiceErrorType error, const char* name,
                                                const char* type, const char* domain,
                                                void* context) {
        static_cast<impl*>(context)->browse_reply(flags, interface_index, error, name, type,
                                                  domain);
    }

    static void DNSSD_API resolve_reply_callback(DNSServiceRef, DNSServiceFlags,
                                                 std::uint32_t interface_index,
                                                 DNSServiceErrorType error, const char*,
                                                 const char* host_target, std::uint16_t port,
                                                 std::uint16_t, const unsigned char*,
                                                 void* context) {
        static_cast<impl*>(context)->resolve_reply(interface_index, error, host_target, port);
    }

    static void DNSSD_API query_reply_callback(DNSServiceRef, DNSServiceFlags, std::uint32_t,
                                               DNSServiceErrorType error, const char*,
                                               std::uint16_t record_type, std::uint16_t,
                                               std::uint16_t data_length, const void* data,
                                               std::uint32_t, void* context) {
        static_cast<impl*>(context)->query_reply(error, record_type, data_length, data);
    }

    std::atomic<bool> quitting{false};
    ip::service_info current;
    std::string service_type;
    callback_type callback;

private:
    dns_sd_calls calls;
    discover_limits limits;
    // Set by a reply that reports an error, so the wait for that operation ends at once.
    bool resolve_failed = false;
    bool query_failed = false;
};

discover::discover(const std::string& service_type, callback_type callback)
    : discover(service_type, std::move(callback), library_dns_sd(), discover_limits{}) {}

discover::discover(const std::string& service_type, callback_type callback,
                   const dns_sd_calls& calls, discover_limits limits)
    : impl_(std::make_shared<impl>(service_type, std::move(callback), calls, limits)),
      thread_([state = impl_] { state->run(); }) {}

discover::~discover() {
    impl_->quit();
}

} // namespace QTX::zeroconf
