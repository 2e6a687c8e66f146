#pragma once

#include "net/common/io_loop.hpp"
#include "net/common/peer_process.hpp"
#include "net/http/server.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace QTX::test {

// What a peer program printed and how it ended (none when it had to be killed).
struct peer_result {
    std::optional<int> status;
    std::string output;
};

// Runs a peer program to its end, within a bound.
inline peer_result run_peer(const std::vector<std::string>& argv,
                            std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    peer_process peer(argv);
    peer_result result;
    result.status = peer.wait(limit);
    result.output = peer.output();
    return result;
}

// Downloads `url` with curl, keeping only the count of its bytes: the reply is a 200 whose
// Content-Length is `size`, and `size` bytes came.
inline void expect_downloaded_whole(const std::string& url, std::uintmax_t size) {
    const auto whole = run_peer({"/usr/bin/curl", "-s", "-D", "-", "-o", "/dev/null", "--max-time",
                                 "60", "-w", "downloaded %{size_download}", url});
    const std::string length = std::to_string(size);
    EXPECT_TRUE(whole.output.starts_with("HTTP/1.1 200 OK\r\n")) << whole.output;
    EXPECT_NE(whole.output.find("\r\nContent-Length: " + length + "\r\n"), std::string::npos)
        << whole.output;
    EXPECT_TRUE(whole.output.ends_with("downloaded " + length)) << whole.output;
}

inline std::string to_hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 0xf];
    }
    return out;
}

// An HTTP server on loopback, on an event loop of its own, with the routes the test gives.
class http_fixture {
public:
    using server = QTX::http::server::server;

    explicit http_fixture(const std::function<void(server&)>& routes,
                          const QTX::http::server::connection_limits& limits = {},
                          const QTX::http::server::request_handler::resolver_type& resolver = {},
                          std::string address = "127.0.0.1")
        : address_(std::move(address)) {
        server_ = loop_.call([&] {
            auto s = std::make_shared<server>(loop_.context, address_, 0, "Node", resolver, limits);
            routes(*s);
            s->start();
            return s;
        });
        port_ = server_->port();
    }
    http_fixture(const http_fixture&) = delete;
    http_fixture& operator=(const http_fixture&) = delete;
    ~http_fixture() {
        loop_.call([this] {
            if (server_) {
                server_->stop();
                server_.reset();
            }
        });
        loop_.join();
    }

    unsigned short port() const { return port_; }
    std::string url(const std::string& target) const {
        return "http://" + address_ + ":" + std::to_string(port_) + target;
    }

    std::size_t connections() {
        return loop_.call([this] { return server_->connection_count(); });
    }
    bool wait_for_connections(std::size_t count) {
        return wait_for([&] { return connections() == count; });
    }
    void stop() {
        loop_.call([this] { server_->stop(); });
    }

    // The raw peer: each op as raw_client.py takes it.
    peer_result raw(const std::vector<std::string>& ops) const {
        std::vector<std::string> argv{"/usr/bin/python3", net_data("http/raw_client.py"),
                                      std::to_string(port_)};
        argv.insert(argv.end(), ops.begin(), ops.end());
        return run_peer(argv);
    }
    // Sends the text in one piece and reads the reply.
    peer_result raw_request(const std::string& text) const { return raw({"send:" + to_hex(text)}); }

    // curl with the status line and headers in its output.
    peer_result curl(const std::vector<std::string>& args) const {
        std::vector<std::string> argv{"/usr/bin/curl", "-s", "-i", "--max-time", "20"};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_peer(argv);
    }

    io_loop loop_;

private:
    std::string address_;
    std::shared_ptr<server> server_;
    unsigned short port_ = 0;
};

} // namespace QTX::test
