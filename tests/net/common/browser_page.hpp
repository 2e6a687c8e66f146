#pragma once

// Headless Chromium driven by the tests: a page reports what it saw by navigating to a one-shot
// HTTP receiver on loopback, whose request line the test reads.

#include "net/common/peer_process.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace QTX::test {

inline const std::string chromium_program = "/usr/bin/chromium";

inline bool chromium_installed() {
    return ::access(chromium_program.c_str(), X_OK) == 0;
}

// Receives the one request a page navigates to and answers it with no content.
class result_receiver {
public:
    result_receiver()
        : acceptor_(context_,
                    boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)) {
        result_ = std::async(std::launch::async, [this] {
            auto socket = acceptor_.accept();
            boost::asio::streambuf request;
            boost::asio::read_until(socket, request, "\r\n");
            std::string line(boost::asio::buffers_begin(request.data()),
                             boost::asio::buffers_end(request.data()));
            boost::asio::write(
                socket, boost::asio::buffer(
                            std::string("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n")));
            return line.substr(0, line.find("\r\n"));
        });
    }
    result_receiver(const result_receiver&) = delete;
    result_receiver& operator=(const result_receiver&) = delete;
    ~result_receiver() {
        boost::system::error_code ignored;
        acceptor_.close(ignored);
    }
    std::string port() const { return std::to_string(acceptor_.local_endpoint().port()); }
    // The request line ("GET /result?... HTTP/1.1"); none when nothing came in time.
    std::optional<std::string> wait(std::chrono::seconds limit) {
        if (result_.wait_for(limit) != std::future_status::ready) {
            return std::nullopt;
        }
        return result_.get();
    }

private:
    boost::asio::io_context context_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::future<std::string> result_;
};

// Python's own HTTP server serving a folder on 127.0.0.1 (a port the system chose), so a page
// has a web origin of its own: a page opened from a file has the origin "null".
class static_site {
public:
    explicit static_site(const std::filesystem::path& folder)
        : process_({"/usr/bin/python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1",
                    "--directory", folder.string()}) {
        // "Serving HTTP on 127.0.0.1 port N (...) ..."
        if (const auto line = process_.read_line(std::chrono::seconds(30))) {
            const auto at = line->find(" port ");
            if (at != std::string::npos) {
                port_ = line->substr(at + 6, line->find(' ', at + 6) - at - 6);
            }
        }
    }
    // Empty when the server did not start.
    const std::string& port() const { return port_; }

private:
    peer_process process_;
    std::string port_;
};

// A headless browser with a fresh profile in a folder of its own, removed when it goes. The
// browser's helper processes can still be writing to the profile as it goes; a folder left
// behind in the temporary directory is no failure.
class headless_chromium {
public:
    explicit headless_chromium(const std::string& name)
        : folder_(std::filesystem::temp_directory_path() /
                  ("veltra-chromium-" + name + "-" + std::to_string(::getpid()))) {
        std::filesystem::create_directories(folder_ / "profile");
    }
    headless_chromium(const headless_chromium&) = delete;
    headless_chromium& operator=(const headless_chromium&) = delete;
    ~headless_chromium() {
        process_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    // A folder for the test's own files (pages), removed with the profile.
    const std::filesystem::path& folder() const { return folder_; }

    // Starts the browser on the URL; `extra` options go before it (e.g.
    // "--host-resolver-rules=MAP evil.example 127.0.0.1").
    peer_process& open(const std::string& url, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> argv{chromium_program,
                                      "--headless",
                                      "--no-sandbox",
                                      "--disable-gpu",
                                      "--disable-quic",
                                      "--disable-background-networking",
                                      "--disable-component-update",
                                      "--disable-sync",
                                      "--no-first-run",
                                      "--disable-dev-shm-usage",
                                      "--user-data-dir=" + (folder_ / "profile").string()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back(url);
        process_.reset();
        return process_.emplace(argv);
    }

private:
    std::filesystem::path folder_;
    std::optional<peer_process> process_;
};

} // namespace QTX::test
