#include "net/common/socket_end.hpp"
#include "net/http/http_fixture.hpp"

#include <array>
#include <atomic>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <numeric>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using QTX::http::HandlerData;
using QTX::http::server::connection_limits;
using QTX::test::http_fixture;
using QTX::test::peer_process;
using QTX::test::to_hex;
using namespace std::chrono_literals;

bool starts_with(const std::string& text, const std::string& prefix) {
    return text.rfind(prefix, 0) == 0;
}

// A raw reply's body, past its head, is `size` bytes: the reply arrived whole.
void expect_body_size(const std::string& output, std::size_t size) {
    const auto head_end = output.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    EXPECT_EQ(output.size() - head_end - 4, size);
}

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// The routes most tests talk to.
class ServerTest : public testing::Test {
protected:
    void routes(http_fixture::server& s) {
        s.add_handler("GET", "", [this](HandlerData& d) {
            route_ran = true;
            d.content = "hello " + d.path;
            return 1;
        });
        s.add_handler("POST", "html", [](HandlerData& d) {
            const auto sum = std::accumulate(d.body.begin(), d.body.end(), 0ull,
                                             [](auto a, char c) { return a + (c & 0xff); });
            d.content = "size=" + std::to_string(d.body.size()) + " sum=" + std::to_string(sum);
            return 2;
        });
        s.add_handler("GET", "boom",
                      [](HandlerData&) -> int { throw std::runtime_error("route failed"); });
        s.add_handler("GET", "odd", [](HandlerData&) -> int { throw 7; });
    }

    std::atomic<bool> route_ran{false};
};

class DefaultServerTest : public ServerTest {
protected:
    http_fixture http{[this](http_fixture::server& s) { routes(s); }};
};

TEST_F(DefaultServerTest, RequestSplitAnywhereIsReadAsOne) {
    const std::string text = "GET /split HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    for (const std::size_t split :
         {std::size_t{3}, std::size_t{20}, std::size_t{29}, text.size() - 1}) {
        const auto result = http.raw({"send:" + to_hex(text.substr(0, split)), "sleep:50",
                                      "send:" + to_hex(text.substr(split))});
        EXPECT_EQ(result.status, 0) << split;
        EXPECT_TRUE(starts_with(result.output, "HTTP/1.1 200 OK\r\nServer: Node\r\n")) << split;
        EXPECT_TRUE(result.output.ends_with("\r\n\r\nhello /split")) << result.output;
    }
}

TEST_F(DefaultServerTest, LargePostArrivesWhole) {
    const auto file = std::filesystem::path(testing::TempDir()) / "http_post_body.bin";
    std::string body(100000, '\0');
    unsigned long long sum = 0;
    for (std::size_t i = 0; i < body.size(); ++i) {
        body[i] = static_cast<char>(i * 7);
        sum += static_cast<unsigned char>(body[i]);
    }
    {
        std::ofstream out(file, std::ios::binary);
        out << body;
    }
    const auto result = http.curl({"-H", "Expect:", "-H", "Content-Type: text/plain",
                                   "--data-binary", "@" + file.string(), http.url("/run.html")});
    std::filesystem::remove(file);
    EXPECT_TRUE(starts_with(result.output, "HTTP/1.1 200 OK\r\n")) << result.output;
    EXPECT_NE(result.output.find("Cache-Control: no-store\r\n"), std::string::npos);
    EXPECT_TRUE(result.output.ends_with("size=100000 sum=" + std::to_string(sum))) << result.output;
}

TEST_F(DefaultServerTest, PipelinedSecondRequestIsIgnored) {
    const auto result = http.raw_request(
        "GET /one HTTP/1.1\r\nHost: localhost\r\n\r\nGET /two HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(count_of(result.output, "HTTP/1.1 "), 1u);
    EXPECT_TRUE(result.output.ends_with("hello /one"));
}

TEST_F(DefaultServerTest, ClientLeavingEarlyLeavesNothingBehind) {
    peer_process peer({"/usr/bin/python3", QTX::test::net_data("http/raw_client.py"),
                       std::to_string(http.port()), "send:" + to_hex("GET /x HTTP/1.1\r\nHo"),
                       "sleep:1000", "close"});
    EXPECT_TRUE(http.wait_for_connections(1));
    EXPECT_EQ(peer.wait(20s), 0);
    EXPECT_TRUE(http.wait_for_connections(0));
    EXPECT_FALSE(route_ran);
}

TEST_F(DefaultServerTest, RefusedRequestsGetTheFittingStockReply) {
    std::string many_headers;
    for (int i = 0; i < 101; ++i) {
        many_headers += "X-" + std::to_string(i) + ": v\r\n";
    }
    const struct {
        const char* name;
        std::string request;
        const char* status_line;
    } table[] = {
        {"bare_lf", "GET / HTTP/1.1\nHost: a\n\n", "HTTP/1.1 400 Bad Request\r\n"},
        {"lower_case_method", "get / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        {"nul_in_path", "GET /a%00b HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        {"long_target", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n",
         "HTTP/1.1 414 URI Too Long\r\n"},
        {"many_headers", "GET / HTTP/1.1\r\n" + many_headers + "\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
        {"long_header", "GET / HTTP/1.1\r\nX: " + std::string(9000, 'v') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
        {"body_too_large", "POST /run.html HTTP/1.1\r\nContent-Length: 1048576\r\n\r\n",
         "HTTP/1.1 413 Payload Too Large\r\n"},
        {"route_throws", "GET /x.boom HTTP/1.1\r\n\r\n", "HTTP/1.1 500 Internal Server Error\r\n"},
        {"route_throws_other", "GET /x.odd HTTP/1.1\r\n\r\n",
         "HTTP/1.1 500 Internal Server Error\r\n"},
    };
    for (const auto& row : table) {
        const auto result = http.raw_request(row.request);
        EXPECT_EQ(result.status, 0) << row.name;
        EXPECT_TRUE(starts_with(result.output, row.status_line))
            << row.name << ": " << result.output;
        EXPECT_NE(result.output.find("Server: Node\r\n"), std::string::npos) << row.name;
    }
    EXPECT_FALSE(route_ran);
    // The server goes on serving after every refusal.
    EXPECT_TRUE(starts_with(http.raw_request("GET / HTTP/1.1\r\n\r\n").output, "HTTP/1.1 200"));
    EXPECT_TRUE(http.wait_for_connections(0));
}

TEST_F(DefaultServerTest, BareLineFeedGetsTheWholeStockReply) {
    const auto result = http.raw_request("GET / HTTP/1.1\n\n");
    EXPECT_EQ(result.output,
              "HTTP/1.1 400 Bad Request\r\nServer: Node\r\nContent-Length: 89\r\n"
              "Content-Type: text/html\r\nConnection: close\r\n\r\n<html><head>"
              "<title>Bad Request</title></head><body><h1>400 Bad Request</h1></body>"
              "</html>");
}

TEST_F(DefaultServerTest, CurlSeesStatusLinesAndHeaders) {
    const auto plain = http.curl({http.url("/index")});
    EXPECT_EQ(plain.status, 0);
    EXPECT_EQ(plain.output, "HTTP/1.1 200 OK\r\nServer: Node\r\nContent-Length: 12\r\n"
                            "Connection: close\r\n\r\nhello /index");
    // HEAD: GET's headers, no body (curl would wait for announced bytes that never come).
    const auto head = http.curl({"-I", "--max-time", "5", http.url("/index")});
    EXPECT_EQ(head.status, 0);
    EXPECT_EQ(head.output, "HTTP/1.1 200 OK\r\nServer: Node\r\nContent-Length: 12\r\n"
                           "Connection: close\r\n\r\n");
    // No site but the unit's own (and listed ones) may read a reply.
    const auto cross = http.curl({"-H", "Origin: http://elsewhere", http.url("/index")});
    EXPECT_TRUE(starts_with(cross.output, "HTTP/1.1 200 OK\r\n")) << cross.output;
    EXPECT_EQ(cross.output.find("Access-Control-Allow-Origin"), std::string::npos);

    const auto foreign = http.curl(
        {"-H", "Origin: http://elsewhere", "--data-binary", "x=1", http.url("/run.html")});
    EXPECT_TRUE(starts_with(foreign.output, "HTTP/1.1 403 Forbidden\r\n")) << foreign.output;
    const auto own =
        http.curl({"-H", "Origin: " + http.url(""), "--data-binary", "x=1", http.url("/run.html")});
    EXPECT_TRUE(starts_with(own.output, "HTTP/1.1 200 OK\r\n")) << own.output;
    EXPECT_NE(own.output.find("\r\nAccess-Control-Allow-Origin: " + http.url("") + "\r\n"),
              std::string::npos)
        << own.output;
    // A name that some site made resolve to this machine reaches no route.
    route_ran = false;
    const auto rebound = http.curl({"-H", "Host: evil.example:" + std::to_string(http.port()), "-H",
                                    "Origin: http://evil.example:" + std::to_string(http.port()),
                                    "--data-binary", "x=1", http.url("/run.html")});
    EXPECT_TRUE(starts_with(rebound.output, "HTTP/1.1 421 Misdirected Request\r\n"))
        << rebound.output;
    EXPECT_FALSE(route_ran);
}

// Header names in any case; lengths that leave the body's end in doubt are refused.
TEST_F(DefaultServerTest, HeadsAsPythonSendsThem) {
    const std::string head = "POST /run.html HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    const struct {
        const char* name;
        std::string request;
        const char* reply_start;
        const char* reply_end;
    } table[] = {
        {"lower_case_length", head + "content-length: 3\r\n\r\nabc", "HTTP/1.1 200 OK\r\n",
         "size=3 sum=294"},
        {"same_length_twice", head + "Content-Length: 3\r\nCONTENT-LENGTH: 3\r\n\r\nabc",
         "HTTP/1.1 200 OK\r\n", "size=3 sum=294"},
        {"two_lengths", head + "Content-Length: 3\r\nContent-Length: 2\r\n\r\nabc",
         "HTTP/1.1 400 Bad Request\r\n", "</html>"},
        {"signed_length", head + "Content-Length: +3\r\n\r\nabc", "HTTP/1.1 400 Bad Request\r\n",
         "</html>"},
        {"negative_length", head + "Content-Length: -1\r\n\r\nabc", "HTTP/1.1 400 Bad Request\r\n",
         "</html>"},
        {"head", "HEAD /x HTTP/1.1\r\nhost: localhost\r\n\r\n", "HTTP/1.1 200 OK\r\n",
         "Content-Length: 8\r\nConnection: close\r\n\r\n"},
        {"lower_case_foreign_host", "GET /x HTTP/1.1\r\nhost: evil.example\r\n\r\n",
         "HTTP/1.1 421 Misdirected Request\r\n", "</html>"},
    };
    for (const auto& row : table) {
        const auto result = http.raw_request(row.request);
        EXPECT_EQ(result.status, 0) << row.name;
        EXPECT_TRUE(starts_with(result.output, row.reply_start))
            << row.name << ": " << result.output;
        EXPECT_TRUE(result.output.ends_with(row.reply_end)) << row.name << ": " << result.output;
        EXPECT_NE(result.output.find("\r\nConnection: close\r\n"), std::string::npos) << row.name;
    }
}

TEST_F(DefaultServerTest, LoadOnLoopbackWithoutError) {
    const auto result = http.raw({"load:2000:16"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, "200=2000\n");
    EXPECT_TRUE(http.wait_for_connections(0));
}

TEST_F(DefaultServerTest, StopClosesTheListenerAndThePortBindsAgain) {
    peer_process idle({"/usr/bin/python3", QTX::test::net_data("http/raw_client.py"),
                       std::to_string(http.port()), "send:"});
    EXPECT_TRUE(http.wait_for_connections(1));
    http.stop();
    EXPECT_EQ(http.connections(), 0u);
    // The held connection was closed: its read ends without a reply.
    EXPECT_EQ(idle.wait(20s), 0);
    EXPECT_EQ(idle.output(), "");
    EXPECT_EQ(http.raw_request("GET / HTTP/1.1\r\n\r\n").status, 2);
    boost::asio::io_context other;
    EXPECT_NO_THROW(http_fixture::server(other, "127.0.0.1", http.port(), "", {}));
}

// How long a client that stalls takes to count as behind, with some to spare: the grace of a
// transfer's rate and two windows of it.
std::string behind_ms(std::chrono::milliseconds spare = 500ms) {
    using QTX::http::server::connection;
    using QTX::http::server::transfer_rate;
    const auto behind = std::max(connection::kRateGrace, 2 * transfer_rate::kWindow) + spare;
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(behind).count());
}

// A server whose every GET answers "ok".
void serve_ok(http_fixture::server& s) {
    s.add_handler("GET", "", [](HandlerData& d) {
        d.content = "ok";
        return 1;
    });
}

// A server whose every GET answers `size` bytes.
std::function<void(http_fixture::server&)> serve_bytes(std::size_t size) {
    return [size](http_fixture::server& s) {
        s.add_handler("GET", "", [size](HandlerData& d) {
            d.content.assign(size, 'b');
            return 1;
        });
    };
}

// A server whose every GET answers as many bytes as its path says ("/load", raw_client's, two).
void serve_sized(http_fixture::server& s) {
    s.add_handler("GET", "", [](HandlerData& d) {
        d.content.assign(d.path == "/load" ? 2 : std::stoul(d.path.substr(1)), 'b');
        return 1;
    });
}

// A full server closes a connection that is behind to make room, even one whose request was
// complete up to its body: a body that does not come is slower than any sound rate once its
// grace is over.
TEST(ServerLimitTest, ANewcomerTakesThePlaceOfABodyThatDoesNotCome) {
    connection_limits limits;
    limits.max_connections = 2;
    http_fixture http(serve_ok, limits);
    const std::string waiting_body = "POST /x.html HTTP/1.1\r\nContent-Length: 10\r\n\r\n";
    const auto served = http.raw({"hold:2:" + to_hex(waiting_body), "sleep:" + behind_ms(),
                                  "send:" + to_hex("GET / HTTP/1.1\r\n\r\n")});
    EXPECT_TRUE(served.output.ends_with("\r\n\r\nok")) << served.output;
    EXPECT_TRUE(http.wait_for_connections(0));
}

// A download at a sound rate is never ended for a newcomer, who is refused while nobody is
// behind; a download slower than the minimum rate gives way. Read slowly, a large reply waits
// in the kernel for seconds while its client takes it at a sound rate.
TEST(ServerLimitTest, AFullServerEndsASlowDownloadNotASoundOne) {
    connection_limits limits;
    limits.max_connections = 1;
    http_fixture http(serve_sized, limits);
    const struct {
        const char* name;
        std::size_t size;
        const char* pace;
        bool gives_way;
    } cases[] = {
        {"a sound download", std::size_t{16} << 20, "pace:262144:100", false},
        {"a large download read slowly", std::size_t{5} << 20, "pace:65536:250", false},
        {"a trickle", std::size_t{16} << 20, "pace:64:500", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        peer_process download(
            {"/usr/bin/python3", QTX::test::net_data("http/raw_client.py"),
             std::to_string(http.port()),
             "send:" + to_hex("GET /" + std::to_string(c.size) + " HTTP/1.1\r\n\r\n"), c.pace});
        ASSERT_TRUE(http.wait_for_connections(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(behind_ms())));
        const auto newcomer = http.raw_request("GET /2 HTTP/1.1\r\n\r\n");
        if (c.gives_way) {
            // Served: with one place, the trickle was ended for it.
            EXPECT_TRUE(newcomer.output.starts_with("HTTP/1.1 200"))
                << newcomer.output.substr(0, 64);
        } else {
            EXPECT_TRUE(newcomer.output.starts_with("HTTP/1.1 503"))
                << newcomer.output.substr(0, 64);
            EXPECT_EQ(download.wait(60s), 0);
            ASSERT_NO_FATAL_FAILURE(expect_body_size(download.output(), c.size));
        }
        EXPECT_TRUE(http.wait_for_connections(0));
    }
}

// Whatever a full server's clients stall in, a newcomer is answered.
TEST(ServerLimitTest, AServerFullOfStalledClientsOfAnyKindAnswersANewcomer) {
    connection_limits limits;
    limits.max_connections = 4;
    http_fixture http(
        [](http_fixture::server& s) {
            s.add_handler("GET", "", [](HandlerData& d) {
                d.content.assign(d.path == "/big" ? std::size_t{32} << 20 : 2, 'o');
                return 1;
            });
        },
        limits);
    const struct {
        const char* name;
        std::string stall;
    } kinds[] = {
        {"heads", "hold:4:" + to_hex("GET /slow HT")},
        {"bodies that trickle",
         "drip:4:" + to_hex("POST /x.html HTTP/1.1\r\nContent-Length: 100000\r\n\r\n") + ":50"},
        {"replies never read", "hold:4:" + to_hex("GET /big HTTP/1.1\r\n\r\n")},
        {"waits after the reply", "hold:4:" + to_hex("GET / HTTP/1.1\r\n\r\nmore")},
    };
    for (const auto& kind : kinds) {
        // A reply never read is judged at the sweeps' looks, which a loaded machine may delay.
        const auto served = http.raw(
            {kind.stall, "sleep:" + behind_ms(2s), "send:" + to_hex("GET / HTTP/1.1\r\n\r\n")});
        EXPECT_TRUE(served.output.ends_with("\r\n\r\noo")) << kind.name << ": " << served.output;
        EXPECT_TRUE(http.wait_for_connections(0)) << kind.name;
    }
}

// Whether a load's statuses ("200=3 503=37") are all answers of a full server, `count` in all.
bool served_or_refused(const std::string& statuses, int count) {
    std::istringstream in(statuses);
    int seen = 0;
    for (std::string item; in >> item;) {
        const auto equals = item.find('=');
        const std::string status = item.substr(0, equals);
        if (equals == std::string::npos || (status != "200" && status != "503")) {
            return false;
        }
        seen += std::stoi(item.substr(equals + 1));
    }
    return seen == count;
}

// A full server answers every newcomer, served or refused with 503 and told the connection
// closes, never closed unanswered, whatever fills it besides a sound download: endless heads
// (slowloris), connections that send nothing, requests for another host, each reopened as the
// server closes it. A client whose request is still on its way is not closed for those that come
// after it, and the download goes on to its end.
TEST(ServerLimitTest, AFullServerAnswersEveryNewcomer) {
    connection_limits limits;
    limits.max_connections = 3;
    http_fixture http(serve_sized, limits);
    const std::string request = to_hex("GET /2 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const struct {
        const char* name;
        std::string flood;
        // Whether its connections stay: a request for another host is answered and closed at
        // once, so the server holds one of them only for a moment a look may miss.
        bool held;
    } floods[] = {
        {"endless heads", "flood:8:" + to_hex("GET /slow HT"), true},
        {"connections that wait", "idle:8", true},
        {"another host", "flood:8:" + to_hex("GET /2 HTTP/1.1\r\nHost: evil.example\r\n\r\n"),
         false},
    };
    constexpr std::size_t kDownload = std::size_t{16} << 20;
    for (const auto& flood : floods) {
        SCOPED_TRACE(flood.name);
        peer_process download(
            {"/usr/bin/python3", QTX::test::net_data("http/raw_client.py"),
             std::to_string(http.port()),
             "send:" + to_hex("GET /" + std::to_string(kDownload) + " HTTP/1.1\r\n\r\n"),
             "pace:262144:100"});
        ASSERT_TRUE(http.wait_for_connections(1));

        const auto waiting = http.raw({"open", flood.flood, "sleep:300", "send:" + request});
        EXPECT_TRUE(waiting.output.starts_with("HTTP/1.1 200")) << waiting.output;

        const auto load = http.raw({flood.flood, "sleep:300", "load:40:4"});
        EXPECT_TRUE(served_or_refused(load.output, 40)) << load.output;

        // curl, against the flood of another program.
        auto flooding = std::make_unique<peer_process>(
            std::vector<std::string>{"/usr/bin/python3", QTX::test::net_data("http/raw_client.py"),
                                     std::to_string(http.port()), flood.flood, "sleep:60000"});
        if (flood.held) {
            ASSERT_TRUE(QTX::test::wait_for([&] { return http.connections() > 1; }));
        }
        for (int i = 0; i < 5; ++i) {
            const auto curl = QTX::test::run_peer(
                {"/usr/bin/curl", "-s", "-i", "--max-time", "20", http.url("/2")});
            const auto& out = curl.output;
            EXPECT_TRUE(out.starts_with("HTTP/1.1 200") || out.starts_with("HTTP/1.1 503")) << out;
            EXPECT_NE(out.find("\r\nConnection: close\r\n"), std::string::npos) << out;
        }

        EXPECT_EQ(download.wait(60s), 0);
        ASSERT_NO_FATAL_FAILURE(expect_body_size(download.output(), kDownload));
        flooding.reset();
        EXPECT_TRUE(http.wait_for_connections(0));
    }
}

// A flood of connections still within their head time lets no more in than the limit: a
// refused newcomer that gives way makes room for the next refusal only, so every connection past
// the limit is answered 503 at once instead of being let in beside the others.
TEST(ServerLimitTest, AFloodWithinItsHeadTimeIsLetInNoFurtherThanTheLimit) {
    connection_limits limits;
    limits.max_connections = 4;
    limits.head_timeout = 60s;
    http_fixture http(serve_ok, limits);
    const struct {
        const char* name;
        std::string sent;
    } floods[] = {
        {"connections that wait", ""},
        {"heads on their way", "GET /slow HT"},
    };
    for (const auto& flood : floods) {
        SCOPED_TRACE(flood.name);
        boost::asio::io_context io;
        std::vector<boost::asio::ip::tcp::socket> clients;
        // One after another, each past the limit once the one before it had its answer.
        for (std::size_t i = 0; i < 24; ++i) {
            auto& client = clients.emplace_back(io);
            client.connect({boost::asio::ip::make_address("127.0.0.1"), http.port()});
            boost::asio::write(client, boost::asio::buffer(flood.sent));
            if (i < limits.max_connections) {
                continue;
            }
            client.non_blocking(true);
            std::string received;
            const bool refused = QTX::test::wait_for([&] {
                std::array<char, 512> piece;
                boost::system::error_code ec;
                received.append(piece.data(), client.read_some(boost::asio::buffer(piece), ec));
                return starts_with(received, "HTTP/1.1 503 ");
            });
            if (!refused) {
                ADD_FAILURE() << "newcomer " << i << " got " << received;
                break;
            }
        }
        clients.clear();
        EXPECT_TRUE(http.wait_for_connections(0));
    }
}

// Connections that only wait, their reply sent, for their client to close give way to a new
// client as heads do: a flood of heads answered 408 whose clients never close keeps no one out.
TEST(ServerLimitTest, ClientsThatDoNotCloseAfterTheirReplyLeaveRoomForOthers) {
    connection_limits limits;
    limits.max_connections = 4;
    limits.head_timeout = 300ms;
    http_fixture http(serve_ok, limits);
    const auto served = http.raw({"hold:4:" + to_hex("GET /slow HT"), "sleep:700",
                                  "send:" + to_hex("GET / HTTP/1.1\r\n\r\n")});
    EXPECT_TRUE(served.output.ends_with("\r\n\r\nok")) << served.output;
    const auto pipelined = http.raw({"hold:4:" + to_hex("GET / HTTP/1.1\r\n\r\nGET /"), "sleep:300",
                                     "send:" + to_hex("GET / HTTP/1.1\r\n\r\n")});
    EXPECT_TRUE(pipelined.output.ends_with("\r\n\r\nok")) << pipelined.output;
}

// A newcomer refused while the clients let in were still within their time, which then holds its
// refusal unread, does not keep the next newcomer out once those clients are behind: the place of
// one of them is given, not the refused client's, which would make room only for another refusal.
TEST(ServerLimitTest, ANewcomerTakesThePlaceOfAClientLetInNotOfARefusedOne) {
    connection_limits limits;
    limits.max_connections = 4;
    limits.head_timeout = 300ms;
    http_fixture http(serve_ok, limits);
    const auto served =
        http.raw({"hold:4:" + to_hex("GET /slow HT"), "hold:1:" + to_hex("GET / HTTP/1.1\r\n\r\n"),
                  "sleep:700", "send:" + to_hex("GET / HTTP/1.1\r\n\r\n")});
    EXPECT_TRUE(served.output.ends_with("\r\n\r\nok")) << served.output;
}

// A client connected before the flood of stalled heads, its request still on its way, is not
// the one closed to make room.
TEST(ServerLimitTest, AClientThatHasSentNothingYetOutlastsStalledHeads) {
    connection_limits limits;
    limits.max_connections = 16;
    http_fixture http(serve_ok, limits);
    const auto result = http.raw({"open", "flood:24:" + to_hex("GET /slow HT"), "sleep:500",
                                  "send:" + to_hex("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")});
    EXPECT_TRUE(result.output.ends_with("\r\n\r\nok")) << result.output;
}

TEST(ServerLimitTest, SlowOrSilentClientGets408) {
    connection_limits limits;
    limits.head_timeout = 300ms;
    limits.request_timeout = 300ms;
    http_fixture http([](http_fixture::server&) {}, limits);
    const std::string request = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
    const std::vector<std::string> silent{"sleep:0"};
    const std::vector<std::string> trickling{"trickle:" + to_hex(request) + ":60"};
    const std::vector<std::string> silent_body{
        "send:" + to_hex("POST /x.html HTTP/1.1\r\nContent-Length: 5\r\n\r\nab")};
    for (const auto& ops : {silent, trickling, silent_body}) {
        const auto result = http.raw(ops);
        EXPECT_TRUE(starts_with(result.output, "HTTP/1.1 408 Request Timeout\r\n"))
            << result.output;
    }
    EXPECT_TRUE(http.wait_for_connections(0));
}

// The body's time runs from its last byte: a body that keeps coming is read to its end.
TEST(ServerLimitTest, ABodyThatKeepsComingOutlastsTheBodyTime) {
    connection_limits limits;
    limits.request_timeout = 400ms;
    http_fixture http(
        [](http_fixture::server& s) {
            s.add_handler("POST", "html", [](HandlerData& d) {
                d.content = "got " + d.body;
                return 2;
            });
        },
        limits);
    const auto result =
        http.raw({"send:" + to_hex("POST /x.html HTTP/1.1\r\nContent-Length: 12\r\n\r\n"),
                  "trickle:" + to_hex("twelve bytes") + ":100"});
    EXPECT_TRUE(result.output.ends_with("\r\n\r\ngot twelve bytes")) << result.output;
}

TEST(ServerLimitTest, ClientThatDoesNotReadIsDropped) {
    connection_limits limits;
    limits.reply_timeout = 1s;
    http_fixture http(serve_bytes(32 << 20), limits);
    peer_process peer({"/usr/bin/python3", QTX::test::net_data("http/raw_client.py"),
                       std::to_string(http.port()), "send:" + to_hex("GET / HTTP/1.1\r\n\r\n"),
                       "sleep:20000"});
    EXPECT_TRUE(http.wait_for_connections(1));
    // Dropped long before the client wakes up.
    EXPECT_TRUE(http.wait_for_connections(0));
}

// A download of this machine that asks for a large reply and never reads: with its small receive
// buffer, the server's socket soon holds megabytes of the reply for it.
class stalled_download {
public:
    explicit stalled_download(unsigned short port, std::size_t size = std::size_t{32} << 20)
        : socket_(context_) {
        socket_.open(boost::asio::ip::tcp::v4());
        socket_.set_option(boost::asio::socket_base::receive_buffer_size(4096));
        socket_.connect({boost::asio::ip::address_v4::loopback(), port});
        boost::asio::write(
            socket_, boost::asio::buffer("GET /" + std::to_string(size) + " HTTP/1.1\r\n\r\n"));
    }
    boost::asio::ip::tcp::socket& socket() { return socket_; }

private:
    boost::asio::io_context context_;
    boost::asio::ip::tcp::socket socket_;
};

// A download ended for being behind, by its reply time or to make room for a newcomer, is reset:
// the kernel drops what it held for the client at once, where an orderly close would keep it for
// as long as the client stays open. A stopping server closes in order.
TEST(ServerCloseTest, ADownloadEndedForBeingBehindIsResetAndLeavesNothingQueued) {
    enum class ending { stalled, made_room, stopped };
    // A reply of 1 MiB the kernel takes whole at once, which the server has written out in full
    // before the client read any of it.
    constexpr std::size_t small = std::size_t{1} << 20;
    const struct {
        const char* name;
        ending how;
        boost::system::error_code end;
        std::size_t size = std::size_t{32} << 20;
    } cases[] = {
        {"stalled", ending::stalled, boost::asio::error::connection_reset},
        {"made room", ending::made_room, boost::asio::error::connection_reset},
        {"stopped", ending::stopped, boost::asio::error::eof},
        {"stalled, taken whole by the kernel", ending::stalled,
         boost::asio::error::connection_reset, small},
        {"made room, taken whole by the kernel", ending::made_room,
         boost::asio::error::connection_reset, small},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        connection_limits limits;
        limits.reply_timeout = c.how == ending::stalled ? 1s : 120s;
        limits.max_connections = c.how == ending::made_room ? 1 : 16;
        http_fixture http(serve_sized, limits);
        stalled_download download(http.port(), c.size);
        const auto client = download.socket().local_endpoint();
        ASSERT_TRUE(
            QTX::test::wait_for([&] { return QTX::test::held_for(http.port(), client) > 0; }));
        if (c.how == ending::made_room) {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(behind_ms())));
            const auto newcomer = http.raw_request("GET /2 HTTP/1.1\r\n\r\n");
            EXPECT_TRUE(newcomer.output.ends_with("\r\n\r\nbb")) << newcomer.output;
        } else if (c.how == ending::stopped) {
            http.stop();
        }
        EXPECT_TRUE(http.wait_for_connections(0));
        if (c.how != ending::stopped) {
            EXPECT_TRUE(QTX::test::wait_for(
                [&] { return QTX::test::held_for(http.port(), client) == 0; }, 2s));
        }
        EXPECT_EQ(QTX::test::end_of(download.socket(), 20s), c.end);
    }
}

// The reply's time runs from the last bytes the client took: a client that keeps reading is never
// cut short, however long the whole reply takes. Read slowly, megabytes of it wait in the kernel
// for longer than the reply time while the client takes them at a sound rate.
TEST(ServerLimitTest, AClientThatKeepsReadingOutlastsTheReplyTime) {
    const struct {
        std::size_t size;
        const char* pace;
    } cases[] = {
        {std::size_t{32} << 20, "pace:1048576:100"},
        {std::size_t{8} << 20, "pace:65536:50"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pace);
        connection_limits limits;
        limits.reply_timeout = 1500ms;
        http_fixture http(serve_bytes(c.size), limits);
        const auto result = http.raw({"send:" + to_hex("GET / HTTP/1.1\r\n\r\n"), c.pace});
        EXPECT_EQ(result.status, 0);
        ASSERT_NO_FATAL_FAILURE(expect_body_size(result.output, c.size));
    }
}

// On this machine the kernel hands a slow reader's reads back to the server only once they add up
// to a whole segment, so the server's own queue stands still for longer than the reply time while
// the client reads a few kilobytes a second: what the client's socket says it read counts.
TEST(ServerLimitTest, ALocalClientReadingSlowlyAboveTheMinimumRateKeepsItsReply) {
    connection_limits limits;
    limits.reply_timeout = 2s;
    http_fixture http(serve_bytes(std::size_t{8} << 20), limits);
    peer_process reader({"/usr/bin/python3", QTX::test::net_data("http/raw_client.py"),
                         std::to_string(http.port()), "send:" + to_hex("GET / HTTP/1.1\r\n\r\n"),
                         "pace:256:100"});
    ASSERT_TRUE(http.wait_for_connections(1));
    // Three reply times: its 2.5 KB/s is far above the minimum rate, far below a segment a second.
    const auto until = std::chrono::steady_clock::now() + 3 * limits.reply_timeout;
    while (std::chrono::steady_clock::now() < until) {
        ASSERT_EQ(http.connections(), 1u);
        std::this_thread::sleep_for(100ms);
    }
}

// The server closes after each reply. Bytes the client sent that the server never read must not
// turn that close into a reset: the client would lose the part of the reply still on its way.
TEST(ServerCloseTest, UnreadBytesFromTheClientDoNotCutTheReplyShort) {
    constexpr std::size_t size = 8 << 20;
    http_fixture http([](http_fixture::server& s) {
        s.add_handler("GET", "", [](HandlerData& d) {
            d.content.assign(size, 'b');
            return 1;
        });
    });
    std::string pipelined = "GET /big HTTP/1.1\r\n\r\n";
    for (int i = 0; i < 1500; ++i) {
        pipelined += "GET /again HTTP/1.1\r\n\r\n";
    }
    // Sent in pieces, as one argument of the peer may not hold them all.
    const std::string piece(50000, 'j');
    const struct {
        const char* name;
        std::vector<std::string> sent;
        const char* status_line;
        std::size_t body;
    } cases[] = {
        {"pipelined", {pipelined}, "HTTP/1.1 200 OK\r\n", size},
        {"body past the request",
         {"GET /big HTTP/1.1\r\n\r\n", piece, piece},
         "HTTP/1.1 200 OK\r\n",
         size},
        {"refused while its body comes",
         {"POST /x.html HTTP/1.1\r\nContent-Length: 2000000\r\n\r\n", piece, piece, piece, piece},
         "HTTP/1.1 413 ",
         0},
    };
    for (const auto& c : cases) {
        std::vector<std::string> ops;
        for (const auto& bytes : c.sent) {
            ops.push_back("send:" + to_hex(bytes));
        }
        // The client reads late, so the reply is still leaving when the server has written it.
        ops.push_back("sleep:300");
        const auto result = http.raw(ops);
        EXPECT_EQ(result.status, 0) << c.name;
        EXPECT_TRUE(starts_with(result.output, c.status_line)) << c.name;
        const auto head_end = result.output.find("\r\n\r\n");
        ASSERT_NE(head_end, std::string::npos) << c.name;
        if (c.body != 0) {
            EXPECT_EQ(result.output.size() - head_end - 4, c.body) << c.name;
        }
    }
    EXPECT_TRUE(http.wait_for_connections(0));
}

// A client that sent more than its request and then neither reads nor closes is still let go,
// within the time its reply may take.
TEST(ServerCloseTest, ClientThatNeverClosesAfterItsReplyIsDropped) {
    connection_limits limits;
    limits.reply_timeout = 2s;
    http_fixture http(serve_ok, limits);
    peer_process peer({"/usr/bin/python3", QTX::test::net_data("http/raw_client.py"),
                       std::to_string(http.port()),
                       "send:" + to_hex("GET / HTTP/1.1\r\n\r\nGET /more HTTP/1.1\r\n\r\n"),
                       "hold:1:" + to_hex("GET / HTTP/1.1\r\n\r\nmore"), "sleep:20000"});
    EXPECT_TRUE(http.wait_for_connections(2));
    EXPECT_TRUE(http.wait_for_connections(0));
}

// Stopping the server ends every connection, whatever it was doing: reading a head, writing a
// reply the client does not take, or waiting, its reply sent, for the client to close.
TEST(ServerCloseTest, StopEndsConnectionsInEveryState) {
    http_fixture http([](http_fixture::server& s) {
        s.add_handler("GET", "", [](HandlerData& d) {
            d.content.assign(d.path == "/big" ? std::size_t{32} << 20 : 2, 'b');
            return 1;
        });
    });
    peer_process peer({"/usr/bin/python3", QTX::test::net_data("http/raw_client.py"),
                       std::to_string(http.port()), "hold:1:" + to_hex("GET /head HTTP/1.1\r\n"),
                       "hold:1:" + to_hex("GET /big HTTP/1.1\r\n\r\n"),
                       "hold:1:" + to_hex("GET /small HTTP/1.1\r\n\r\nmore"), "sleep:20000"});
    EXPECT_TRUE(http.wait_for_connections(3));
    http.stop();
    EXPECT_EQ(http.connections(), 0u);
}

// A read the reactor made at once, when it was asked for, completes after whatever runs before
// it: the server stopped and let go by then, the connection it read for runs no route and touches
// nothing of the server.
TEST(ServerStopTest, AReadQueuedBeforeTheStopRunsNoRoute) {
    boost::asio::io_context io;
    int routed = 0;
    auto http = std::make_shared<http_fixture::server>(io, "127.0.0.1", 0, "", nullptr);
    http->add_handler("POST", "html", [&](HandlerData&) {
        ++routed;
        return 2;
    });
    http->start();
    // More than one read takes: the first ends inside the body, and the rest is there for the next
    // read as soon as it is asked for.
    const std::string body(3 * QTX::http::server::connection::buffer_size, 'b');
    boost::asio::ip::tcp::socket client(io);
    client.connect({boost::asio::ip::make_address("127.0.0.1"), http->port()});
    boost::asio::write(client,
                       boost::asio::buffer("POST /x.html HTTP/1.1\r\nContent-Length: " +
                                           std::to_string(body.size()) + "\r\n\r\n" + body));
    const auto bound = std::chrono::steady_clock::now() + 10s;
    while (http->connection_count() == 0 && std::chrono::steady_clock::now() < bound) {
        io.run_one_for(100ms);
    }
    ASSERT_EQ(http->connection_count(), 1u);
    http->stop();
    http.reset();
    io.run_for(10s);
    EXPECT_EQ(routed, 0);
}

TEST(ServerAddressTest, AddressTexts) {
    boost::asio::io_context io;
    EXPECT_THROW(http_fixture::server(io, "localhost", 0, "", {}), boost::system::system_error);
    EXPECT_THROW(http_fixture::server(io, "1.2.3", 0, "", {}), boost::system::system_error);
    // The empty address listens on every IPv4 interface, loopback among them.
    const auto any = std::make_shared<http_fixture::server>(io, "", 0, "", nullptr);
    boost::asio::ip::tcp::socket client(io);
    boost::system::error_code ec;
    client.connect({boost::asio::ip::make_address("127.0.0.1"), any->port()}, ec);
    EXPECT_FALSE(ec) << ec.message();

    boost::asio::ip::tcp::acceptor probe(io);
    probe.open(boost::asio::ip::tcp::v6(), ec);
    if (!ec) {
        probe.bind({boost::asio::ip::make_address("::1"), 0}, ec);
    }
    if (!ec) {
        EXPECT_NO_THROW(http_fixture::server(io, "::1", 0, "", {}));
    }
}

// A Host that spells the address the client connected to names the unit; the server finds that
// address on the connection itself.
TEST(ServerAddressTest, TheAddressAClientReachedNamesTheUnit) {
    std::unique_ptr<http_fixture> http;
    try {
        http = std::make_unique<http_fixture>(
            [](http_fixture::server& s) {
                s.add_handler("GET", "", [](HandlerData& d) {
                    d.content = "ok";
                    return 1;
                });
            },
            connection_limits{}, nullptr, "127.0.0.2");
    } catch (const boost::system::system_error& e) {
        GTEST_SKIP() << "no second loopback address here: " << e.what();
    }
    const auto reached = http->curl({http->url("/")});
    EXPECT_TRUE(starts_with(reached.output, "HTTP/1.1 200 OK\r\n")) << reached.output;
    const auto other = http->curl({"-H", "Host: 127.0.0.3", http->url("/")});
    EXPECT_TRUE(starts_with(other.output, "HTTP/1.1 421 ")) << other.output;
}

TEST(ServerAddressTest, PortInUseThrowsBind) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor held(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    try {
        http_fixture::server s(io, "127.0.0.1", held.local_endpoint().port(), "", {});
        ADD_FAILURE() << "bound a port that is in use";
    } catch (const boost::system::system_error& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("bind")) << e.what();
    }
}

} // namespace
