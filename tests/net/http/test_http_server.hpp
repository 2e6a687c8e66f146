#pragma once

// A one-thread HTTP server on loopback, plain or TLS, that answers every GET in one of a few
// fixed ways and remembers what it was asked. The endless replies stop after a minute, so a
// client that never gives up still ends.

#include "net/http/test_certificates.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace QTX::veltra::test {

enum class reply_kind {
    ok,                // 200 with the body, then a clean close
    ok_without_notify, // 200 with the body, then the TCP connection closed without TLS close
    not_found,         // 404 with a body
    moved,             // 301 to /elsewhere
    empty_ok,          // 200 with an empty body
    oversized,         // 200 announcing a body of 8 MiB and one byte
    silent,            // accepts, never reads or answers
    // 200 chunked, then as fast as the client reads: "5;" and "x" without end
    endless_chunk_line,
    // 200 chunked, then as fast as the client reads: chunks of one byte, each size line
    // carrying extensions of 4 KiB, so the body grows by a byte per 4 KiB sent
    endless_chunks,
};

struct seen_request {
    std::string target;
    std::string host;
    std::string user_agent;
    std::vector<std::string> field_names;
};

class test_http_server {
public:
    // certificates null: plain HTTP.
    test_http_server(reply_kind kind, std::string body,
                     const test_certificates* certificates = nullptr);
    ~test_http_server();
    test_http_server(const test_http_server&) = delete;
    test_http_server& operator=(const test_http_server&) = delete;

    unsigned short port() const { return port_; }
    // The requests read so far.
    std::vector<seen_request> requests() const;

private:
    struct impl;
    std::unique_ptr<impl> impl_;
    unsigned short port_ = 0;
};

} // namespace QTX::veltra::test
