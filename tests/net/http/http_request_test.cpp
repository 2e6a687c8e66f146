/*
 * Checks an HTTP client against a scripted server on localhost, and the helper that bounds a call
 * in time. A URL is split first, then the connection is made and, for https, verified, and only
 * then is the request sent; the tests tell these stages apart by the body string and the server's
 * record of requests. The body stays as it was when no reply comes, is emptied when a reply comes
 * but is not acceptable, and is replaced on success. The TLS fixture has to set SSL_CERT_FILE
 * before the client connects.
 */
#include "net/deadline/run_within.hpp"
#include "net/http/http_request.hpp"
#include "net/http/test_certificates.hpp"
#include "net/http/test_http_server.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <unistd.h>

namespace QTX::veltra {
namespace {

using namespace std::chrono_literals;
using test::reply_kind;
using test::test_http_server;

struct url_case {
    const char* url;
    bool valid;
    bool tls = false;
    const char* host = "";
    const char* port = "";
    const char* path = "";
};

class url_parsing : public ::testing::TestWithParam<url_case> {};

TEST_P(url_parsing, splits_or_refuses) {
    const url_case& c = GetParam();
    const auto target = detail::parse_http_url(c.url);
    ASSERT_EQ(target.has_value(), c.valid) << c.url;
    if (!c.valid) {
        return;
    }
    EXPECT_EQ(target->tls, c.tls);
    EXPECT_EQ(target->host, c.host);
    EXPECT_EQ(target->port, c.port);
    EXPECT_EQ(target->path, c.path);
}

// Without a scheme the URL is plain http, and an absent port follows the scheme: 443 or 80. An
// absent path becomes /, but a query right after the port is kept as it stands, with no slash put
// before it. Escapes such as %20 stay encoded; a bare space or an empty host refuses the whole
// URL.
INSTANTIATE_TEST_SUITE_P(
    http_request, url_parsing,
    ::testing::Values(url_case{"https://geo.example", true, true, "geo.example", "443", "/"},
                      url_case{"unit-7:8080/a?b=1", true, false, "unit-7", "8080", "/a?b=1"},
                      url_case{"http://10.0.0.5:32080?configuration=xml", true, false, "10.0.0.5",
                               "32080", "?configuration=xml"},
                      url_case{"http://host/p%20q", true, false, "host", "80", "/p%20q"},
                      url_case{"host /x", false}, url_case{"http://host/a b", false},
                      url_case{"http://host ", false}, url_case{"https://", false},
                      url_case{"", false}, url_case{"http:///path", false}));

// A throwaway authority that the process's OpenSSL trusts through SSL_CERT_FILE, and a server
// certificate for localhost issued by it.
class http_request_tls : public ::testing::Test {
protected:
    void SetUp() override {
        certificates_ = test::make_test_certificates({"localhost"});
        // A fresh folder: a parameterised test's name holds a "/", which as a path would leave
        // its first part behind.
        std::string pattern =
            (std::filesystem::temp_directory_path() / "veltra-http-request-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
        authority_file_ = folder_ / "authority.pem";
        // The temporary stream closes at the end of the statement, so the file is complete before
        // the variable points to it.
        std::ofstream(authority_file_) << certificates_.authority;
        trust_test_authority(true);
    }

    // The variable belongs to the whole process; left set, it would point later tests at a removed
    // file.
    void TearDown() override {
        ::unsetenv("SSL_CERT_FILE");
        std::filesystem::remove_all(folder_);
    }

    // Distrust means naming a file that is never written: unsetting the variable would instead
    // bring back OpenSSL's default location. Must be called before the request it is meant for.
    void trust_test_authority(bool trusted) {
        const auto file = trusted ? authority_file_ : folder_ / "absent.pem";
        ::setenv("SSL_CERT_FILE", file.c_str(), 1);
    }

    test::test_certificates certificates_;
    std::filesystem::path folder_;
    std::filesystem::path authority_file_;
};

TEST_F(http_request_tls, fetches_the_body_with_only_host_and_user_agent_sent) {
    test_http_server server(reply_kind::ok, "{\"place\":\"here\"}", &certificates_);
    std::string body = "old";
    const auto url = "https://localhost:" + std::to_string(server.port()) + "/search?q=a%20b";

    ASSERT_TRUE(http_request(url).apply(body, true));
    EXPECT_EQ(body, "{\"place\":\"here\"}");

    // The size is asserted first because the checks below index the first request. The exact field
    // list also rules out headers added unasked, and the host is recorded without its port.
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/search?q=a%20b");
    EXPECT_EQ(seen[0].host, "localhost");
    EXPECT_EQ(seen[0].user_agent, "Veltra/4.2.0");
    EXPECT_EQ(seen[0].field_names, (std::vector<std::string>{"Host", "User-Agent"}));
}

// TLS normally reports an end without close_notify as a truncated stream; since the body has come,
// the client must still return true and keep it.
TEST_F(http_request_tls, a_reply_closed_without_close_notification_still_counts) {
    test_http_server server(reply_kind::ok_without_notify, "whole", &certificates_);
    std::string body;
    ASSERT_TRUE(
        http_request("https://localhost:" + std::to_string(server.port()) + "/").apply(body, true));
    EXPECT_EQ(body, "whole");
}

struct failed_reply_case {
    reply_kind kind;
    const char* name;
};

class http_request_failed_reply : public http_request_tls,
                                  public ::testing::WithParamInterface<failed_reply_case> {};

// Anything but a 200 with a body is a failure that leaves no stale text behind; a redirection
// is not followed, and a body past 8 MiB is refused before it is read.
TEST_P(http_request_failed_reply, empties_the_body_and_asks_once) {
    test_http_server server(GetParam().kind, "unused", &certificates_);
    std::string body = "stale";
    EXPECT_FALSE(http_request("https://localhost:" + std::to_string(server.port()) + "/page")
                     .apply(body, true));
    EXPECT_EQ(body, "");
    // Exactly one request means that neither a retry nor the redirection target was asked for.
    EXPECT_EQ(server.requests().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(http_request, http_request_failed_reply,
                         ::testing::Values(failed_reply_case{reply_kind::not_found, "not_found"},
                                           failed_reply_case{reply_kind::moved, "moved"},
                                           failed_reply_case{reply_kind::empty_ok, "empty_ok"},
                                           failed_reply_case{reply_kind::oversized, "oversized"}),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

// A peer that cannot prove it is the host asked for never gets the request.
TEST_F(http_request_tls, refuses_a_peer_it_cannot_verify) {
    test_http_server server(reply_kind::ok, "secret", &certificates_);
    const auto port = std::to_string(server.port());
    // Each case breaks one condition alone: the first has a trusted authority but the wrong name,
    // the second the right name but no trusted authority.
    struct {
        std::string url;
        bool trusted;
    } cases[] = {
        {"https://127.0.0.1:" + port + "/", true},  // the certificate names localhost only
        {"https://localhost:" + port + "/", false}, // issued by an authority nobody trusts
    };
    for (const auto& c : cases) {
        trust_test_authority(c.trusted);
        std::string body = "untouched";
        EXPECT_FALSE(http_request(c.url).apply(body, true)) << c.url;
        EXPECT_EQ(body, "untouched") << c.url;
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(http_request_tls, a_silent_server_is_left_at_the_deadline) {
    // With no certificate and no answer, the https URL gets stuck in the handshake and the http
    // one waiting for its reply, so the deadline has to cover both.
    test_http_server server(reply_kind::silent, "");
    const auto port = std::to_string(server.port());
    for (const auto& url : {"https://localhost:" + port + "/", "http://localhost:" + port + "/"}) {
        std::string body = "untouched";
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(http_request(url, 300ms).apply(body, false)) << url;
        const auto took = std::chrono::steady_clock::now() - start;
        // The lower bound shows that the client waited rather than failed at once, with 50 ms
        // allowed for timing; the upper one is wide for slow machines.
        EXPECT_GE(took, 250ms) << url;
        EXPECT_LT(took, 10s) << url;
    }
}

// The deadline decides what a case proves: at 50 s it lies past the test's 20 s limit, so the size
// bound has to end the request in time; at 500 ms the deadline itself must.
struct endless_reply_case {
    reply_kind kind;
    bool tls;
    std::chrono::milliseconds deadline;
    const char* name;
};

class http_request_endless_reply : public http_request_tls,
                                   public ::testing::WithParamInterface<endless_reply_case> {};

// A chunk-size line that never ends fails once it passes the header's bound, long before the
// deadline; valid data that never ends is left at the deadline however fast it comes. Both
// peers would go on for a minute.
TEST_P(http_request_endless_reply, ends_well_before_the_peer_stops) {
    const auto& param = GetParam();
    test_http_server server(param.kind, "", param.tls ? &certificates_ : nullptr);
    const auto url = std::string(param.tls ? "https" : "http") +
                     "://localhost:" + std::to_string(server.port()) + "/?configuration=xml";
    std::string body = "stale";
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(http_request(url, param.deadline).apply(body, false));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    // Chunks already received are dropped, so the caller is not left with part of a reply.
    EXPECT_EQ(body, "");
}

INSTANTIATE_TEST_SUITE_P(
    http_request, http_request_endless_reply,
    ::testing::Values(
        endless_reply_case{reply_kind::endless_chunk_line, false, 50s, "chunk_line_plain"},
        endless_reply_case{reply_kind::endless_chunk_line, true, 50s, "chunk_line_tls"},
        endless_reply_case{reply_kind::endless_chunks, false, 500ms, "chunks_plain"},
        endless_reply_case{reply_kind::endless_chunks, true, 500ms, "chunks_tls"}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST(http_request, plain_http_without_scheme_reaches_the_port_and_target) {
    test_http_server server(reply_kind::ok, "<configuration/>");
    std::string body;
    ASSERT_TRUE(
        http_request("localhost:" + std::to_string(server.port()) + "/a?b=1").apply(body, false));
    EXPECT_EQ(body, "<configuration/>");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].target, "/a?b=1");
}

TEST(http_request, refuses_before_any_connection) {
    test_http_server server(reply_kind::ok, "body");
    const auto port = std::to_string(server.port());
    // The first two are valid URLs refused because https is demanded, and no scheme counts as
    // plain http; the third allows http and is refused for its space.
    for (const auto& [url, https_only] : {std::pair{"http://localhost:" + port + "/", true},
                                          std::pair{"localhost:" + port + "/", true},
                                          std::pair{"localhost:" + port + " /", false}}) {
        std::string body = "untouched";
        EXPECT_FALSE(http_request(url).apply(body, https_only)) << url;
        EXPECT_EQ(body, "untouched") << url;
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST(http_request, a_refused_connection_leaves_the_body) {
    boost::asio::io_context context;
    // Binding port 0 and closing again yields a port on which nothing is listening, so the
    // connection is refused at once.
    boost::asio::ip::tcp::acceptor closed(context, {boost::asio::ip::address_v4::loopback(), 0});
    const auto port = std::to_string(closed.local_endpoint().port());
    closed.close();
    std::string body = "untouched";
    EXPECT_FALSE(http_request("http://127.0.0.1:" + port + "/").apply(body, false));
    EXPECT_EQ(body, "untouched");
}

TEST(run_within, hands_back_what_finished_in_time) {
    const auto result = io::run_within([] { return 42; }, std::chrono::steady_clock::now() + 5s);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, 42);
}

// A call that hangs is left behind at the deadline, or as soon as the caller stops waiting;
// it may still finish later without harm.
TEST(run_within, stops_waiting_at_the_deadline_or_when_told) {
    auto release = std::make_shared<std::promise<void>>();
    // The gate is held by value, so a call left behind keeps the shared state alive even after
    // this test returns.
    auto hung = [gate = release->get_future().share()] {
        gate.wait();
        return 1;
    };
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(io::run_within(hung, start + 200ms).has_value());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);

    start = std::chrono::steady_clock::now();
    std::atomic<bool> waiting{true};
    // The deadline is 60 s away, so a return within 10 s has to come from the flag cleared after
    // 100 ms.
    std::thread stopper([&] {
        std::this_thread::sleep_for(100ms);
        waiting = false;
    });
    EXPECT_FALSE(io::run_within(hung, start + 60s, [&] { return waiting.load(); }).has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    // The thread uses waiting by reference and must end before it goes out of scope; destroying a
    // thread that is still joinable would end the program.
    stopper.join();
    // Lets both abandoned calls finish after nobody waits for them.
    release->set_value();
}

} // namespace
} // namespace QTX::veltra
