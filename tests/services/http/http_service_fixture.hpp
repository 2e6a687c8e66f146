#pragma once

// An HTTP service on loopback over a hub whose search path is two folders of the test's own:
// "data" (the first, the document root, never cached) and "web" (cached). Requests go through
// curl; replies come back split into status, headers and body.

#include "lua/lua_state.hpp"
#include "net/http/http_fixture.hpp"
#include "services/http/service_http.hpp"
#include "services/service_fixture.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace http_service_test {

using namespace services_test;
namespace fs = std::filesystem;

// What a reply's operator[] gives for a header it does not carry.
inline constexpr const char* kAbsent = "<absent>";

struct http_reply {
    int status = 0;
    // Header names as sent; a name sent twice holds both values joined by ", ".
    std::map<std::string, std::string> headers;
    std::string body;
    std::string raw;

    void add(const std::string& name, const std::string& value) {
        auto& held = headers[name];
        held = held.empty() ? value : held + ", " + value;
    }
    std::string operator[](const std::string& name) const {
        const auto found = headers.find(name);
        return found == headers.end() ? std::string(kAbsent) : found->second;
    }
};

// curl -i output: status line, headers, blank line, body.
inline http_reply parse_reply(const std::string& raw) {
    http_reply reply;
    reply.raw = raw;
    const auto end = raw.find("\r\n\r\n");
    if (raw.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) {
        return reply;
    }
    reply.status = std::stoi(raw.substr(9, 3));
    std::size_t at = raw.find("\r\n") + 2;
    while (at < end) {
        const auto line_end = raw.find("\r\n", at);
        const std::string line = raw.substr(at, line_end - at);
        const auto colon = line.find(": ");
        reply.add(line.substr(0, colon), line.substr(colon + 2));
        at = line_end + 2;
    }
    reply.body = raw.substr(end + 4);
    return reply;
}

class http_service_fixture : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::temp_directory_path() /
               ("veltra-http-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        fs::create_directories(root / "data" / "default");
        fs::create_directories(root / "web");
        root = fs::canonical(root);
        data = root / "data";
        web = root / "web";
        feed.hub->set_search_path({data, web});
    }
    void TearDown() override {
        if (service) {
            loop.call([&] {
                service->stop();
                service.reset();
                return 0;
            });
        }
        loop.join();
        fs::remove_all(root);
    }

    // Starts the service; settings and files it reads at construction must be in place.
    void start() {
        service = loop.call([&] {
            auto s = std::make_shared<QTX::veltra::http_service>(loop.context.get_executor(),
                                                                 feed.hub, lua, "127.0.0.1", 0);
            s->start();
            return s;
        });
    }
    // Runs Lua on the service's thread, as the start-up script would have.
    std::string lua_run(const std::string& chunk) {
        return loop.call([&] { return lua->command_line(chunk, "test"); });
    }

    static void write(const fs::path& file, const std::string& text) {
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << text;
    }
    static std::string read(const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::string url(const std::string& target) const {
        return "http://127.0.0.1:" + std::to_string(service->port()) + target;
    }
    // One request: curl's own options, then the target.
    http_reply request(std::vector<std::string> options, const std::string& target) {
        std::vector<std::string> argv{"/usr/bin/curl", "-s", "-i", "--max-time", "20"};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(url(target));
        return parse_reply(QTX::test::run_peer(argv).output);
    }
    http_reply get(const std::string& target, std::vector<std::string> options = {}) {
        return request(std::move(options), target);
    }
    http_reply post(const std::string& target, const std::string& body,
                    std::vector<std::string> options = {}) {
        const fs::path file = root / "body.bin";
        write(file, body);
        options.insert(options.end(),
                       {"-H", "Content-Type: text/plain", "--data-binary", "@" + file.string()});
        return request(std::move(options), target);
    }

    // One request through Python's own HTTP client.
    http_reply exchange(const std::string& method, const std::string& target,
                        const std::string& body, const std::vector<std::string>& headers = {}) {
        std::vector<std::string> argv{"/usr/bin/python3",
                                      service_data("http_exchange.py"),
                                      std::to_string(service->port()),
                                      method,
                                      target,
                                      body.empty() ? "-" : QTX::test::to_hex(body)};
        argv.insert(argv.end(), headers.begin(), headers.end());
        const auto result = QTX::test::run_peer(argv);
        http_reply reply;
        reply.raw = result.output;
        std::istringstream lines(result.output);
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("status ", 0) == 0) {
                reply.status = std::stoi(line.substr(7));
            } else if (line.rfind("header ", 0) == 0) {
                const auto colon = line.find(": ");
                reply.add(line.substr(7, colon - 7), line.substr(colon + 2));
            } else if (line.rfind("body ", 0) == 0) {
                for (std::size_t i = 5; i + 1 < line.size(); i += 2) {
                    reply.body.push_back(
                        static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16)));
                }
            }
        }
        return reply;
    }

    hub_feed feed{{}};
    std::shared_ptr<QTX::veltra::lua_state> lua = std::make_shared<QTX::veltra::lua_state>();
    io_loop loop;
    std::shared_ptr<QTX::veltra::http_service> service;
    fs::path root;
    fs::path data;
    fs::path web;
};

} // namespace http_service_test
