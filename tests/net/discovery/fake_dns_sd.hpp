#pragma once

// A scripted stand-in for the DNS-SD client library. Each operation it starts gets a pipe whose
// read end is the operation's descriptor; a queued reply makes it readable, and processing a
// result hands the next reply to the operation's callback on the calling thread, as the library
// does. Browse replies are posted by the test; resolves and address queries are answered as
// scripted per instance name and host name.

#include "net/discovery/dns_sd_calls.hpp"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace QTX::zeroconf::test {

enum class answer_mode {
    answer,            // one reply with the scripted result
    error,             // one reply carrying an error code, its texts absent
    never,             // started, never answered
    no_handle,         // refused: an error code and no handle
    error_with_handle, // refused: an error code, yet a handle to release
};

struct resolve_script {
    answer_mode mode = answer_mode::never;
    std::string host_target;
    // As the library hands it over: network byte order.
    std::uint16_t port_network = 0;
};

struct query_script {
    answer_mode mode = answer_mode::never;
    std::array<unsigned char, 4> address{};
};

struct resolve_call {
    std::uint32_t interface_index;
    std::string name;
    std::string type;
    std::string domain;
};

struct query_call {
    std::uint32_t interface_index;
    std::string host;
    std::uint16_t record_type;
    std::uint16_t record_class;
};

class fake_dns_sd {
public:
    // The table's calls go to the newest fake while it lives.
    fake_dns_sd();
    ~fake_dns_sd();
    fake_dns_sd(const fake_dns_sd&) = delete;
    fake_dns_sd& operator=(const fake_dns_sd&) = delete;

    static const dns_sd_calls& calls();

    // Set before the browser starts: answer (the default) opens a browse whose replies the
    // test posts; no_handle and error_with_handle refuse it.
    void set_browse(answer_mode mode);
    // Unscripted names are never answered.
    void set_resolve(const std::string& instance_name, resolve_script script);
    void set_query(const std::string& host, query_script script);

    // Queues one browse reply; a null text is absent. False when no browse is open.
    bool post_browse(DNSServiceFlags flags, std::uint32_t interface_index,
                     DNSServiceErrorType error, const char* name, const char* type,
                     const char* domain);

    // Bounded waits for the browser to reach a point.
    bool wait_for_browse(std::chrono::milliseconds limit);
    bool wait_for_resolves(std::size_t count, std::chrono::milliseconds limit);
    bool wait_for_queries(std::size_t count, std::chrono::milliseconds limit);
    // Every handle given out has been released (browsing over).
    bool wait_for_all_released(std::chrono::milliseconds limit);

    std::string browsed_type() const;
    std::vector<resolve_call> resolves() const;
    std::vector<query_call> queries() const;
    std::size_t handles_given() const;
    std::size_t handles_released() const;
    // Releases of a handle that was never given out or was already released.
    std::size_t stray_releases() const;

private:
    struct operation;

    static fake_dns_sd* active;

    DNSServiceErrorType start(answer_mode mode, DNSServiceRef* ref,
                              std::function<void(DNSServiceRef)> reply);
    void queue(operation* op, std::function<void()> reply);
    template <typename Predicate> bool wait(std::chrono::milliseconds limit, Predicate ready);

    static DNSServiceErrorType DNSSD_API browse(DNSServiceRef*, DNSServiceFlags, std::uint32_t,
                                                const char*, const char*, DNSServiceBrowseReply,
                                                void*);
    static DNSServiceErrorType DNSSD_API resolve(DNSServiceRef*, DNSServiceFlags, std::uint32_t,
                                                 const char*, const char*, const char*,
                                                 DNSServiceResolveReply, void*);
    static DNSServiceErrorType DNSSD_API query_record(DNSServiceRef*, DNSServiceFlags,
                                                      std::uint32_t, const char*, std::uint16_t,
                                                      std::uint16_t, DNSServiceQueryRecordReply,
                                                      void*);
    static int DNSSD_API sock_fd(DNSServiceRef);
    static DNSServiceErrorType DNSSD_API process_result(DNSServiceRef);
    static void DNSSD_API deallocate(DNSServiceRef);

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    answer_mode browse_mode_ = answer_mode::answer;
    std::map<std::string, resolve_script> resolve_scripts_;
    std::map<std::string, query_script> query_scripts_;
    std::set<operation*> live_;
    operation* browse_op_ = nullptr;
    std::function<void(DNSServiceFlags, std::uint32_t, DNSServiceErrorType,
                       const std::optional<std::string>&, const std::optional<std::string>&,
                       const std::optional<std::string>&)>
        browse_reply_;
    std::string browsed_type_;
    std::vector<resolve_call> resolves_;
    std::vector<query_call> queries_;
    std::size_t given_ = 0;
    std::size_t released_ = 0;
    std::size_t stray_ = 0;
};

} // namespace QTX::zeroconf::test
