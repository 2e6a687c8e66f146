// What a piped console request's reply makes of the exit code, against a stand-in console
// service that answers as it is told: any reply but one that is done fails the request.
#include "cli/cli_process.hpp"
#include "net/common/held_port.hpp"

#include <arpa/inet.h>
#include <chrono>
#include <cstdint>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using cli_test::cli_path;
using cli_test::cli_process;
using cli_test::pipe_without_reader;
using cli_test::redirected;
using cli_test::redirection_of;

constexpr std::chrono::seconds kConsoleReplyBound{60};

std::string framed(const std::string& payload) {
    const auto size = static_cast<std::uint32_t>(payload.size());
    std::string out{static_cast<char>(size >> 24), static_cast<char>(size >> 16),
                    static_cast<char>(size >> 8), static_cast<char>(size)};
    return out + payload;
}

bool send_all(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Waits (bounded) for the descriptor to be readable.
bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kConsoleReplyBound).count())) ==
           1;
}

// Reads one framed request whole, bounded; `got` keeps what came, whole or not.
bool read_request(int fd, std::string& got) {
    while (got.size() < 4 ||
           got.size() < 4 + ((std::uint32_t{static_cast<unsigned char>(got[0])} << 24) |
                             (std::uint32_t{static_cast<unsigned char>(got[1])} << 16) |
                             (std::uint32_t{static_cast<unsigned char>(got[2])} << 8) |
                             std::uint32_t{static_cast<unsigned char>(got[3])})) {
        char buffer[4096];
        if (!readable(fd)) {
            return false;
        }
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            return false;
        }
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

using listening_port = net_test::held_port;

// A console service on a loopback port of its own for one client: it greets as the console
// does, takes the request whole, sends the reply given (a framed payload; none ends the
// connection instead) and closes. It keeps what the client sent.
class stand_in_console {
public:
    explicit stand_in_console(std::optional<std::string> reply) {
        if (listener_.number > 0) {
            serving_ = std::thread([this, reply = std::move(reply)] { serve(reply); });
        }
    }
    ~stand_in_console() {
        if (serving_.joinable()) {
            serving_.join();
        }
    }
    stand_in_console(const stand_in_console&) = delete;
    stand_in_console& operator=(const stand_in_console&) = delete;

    int port() const { return listener_.number; }
    std::string address() const { return listener_.address(); }
    // What the client sent, once the service is done with it.
    const std::string& received() {
        if (serving_.joinable()) {
            serving_.join();
        }
        return received_;
    }

private:
    void serve(const std::optional<std::string>& reply) {
        if (!readable(listener_.fd())) {
            return;
        }
        const int client = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            return;
        }
        if (send_all(client, framed("<service name=\"console\"/>")) &&
            read_request(client, received_) && reply) {
            send_all(client, framed(*reply));
        }
        ::close(client);
    }

    listening_port listener_{INADDR_LOOPBACK};
    std::string received_;
    std::thread serving_;
};

TEST(console_reply, a_piped_request_fails_unless_its_reply_is_done) {
    const struct {
        const char* what;
        std::optional<std::string> reply;
        int code;
        const char* out;
        // What standard error holds; "lost" for the lost connection's line.
        const char* err;
    } cases[] = {
        {"done",
         std::string("\0"
                     "2\n",
                     3),
         0, "2\n", ""},
        {"an error",
         std::string("\1"
                     "boom\n"),
         255, "", "boom\n"},
        {"an incomplete chunk",
         std::string("\2"
                     "near <eof>\n"),
         255, "", "near <eof>\n"},
        {"a status of no known kind",
         std::string("\7"
                     "what\n"),
         255, "", "what\n"},
        {"an empty reply", std::string(), 255, "", "lost"},
        {"no reply", std::nullopt, 255, "", "lost"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        stand_in_console service(c.reply);
        ASSERT_GT(service.port(), 0);
        const std::string address = service.address();
        cli_process child({cli_path(), "-c", address}, {}, "return 2");
        EXPECT_EQ(child.wait(kConsoleReplyBound), c.code) << child.err();
        EXPECT_EQ(child.out(), c.out);
        EXPECT_EQ(child.err(), std::string(c.err) == "lost"
                                   ? "lost connection to console service, " + address + "\n"
                                   : std::string(c.err));
    }
}

// Started with its input closed (`veltra-cli -c <&-`), the client reads an empty script, as from
// /dev/null: nothing is asked, so nothing fails, and no descriptor of its own is read instead.
TEST(console_reply, a_closed_input_asks_nothing) {
    stand_in_console service(std::string("\0", 1));
    ASSERT_GT(service.port(), 0);
    cli_process child(redirected("<&-", {"-c", service.address()}));
    EXPECT_EQ(child.wait(kConsoleReplyBound), 0) << child.err();
    EXPECT_EQ(child.out(), "");
    EXPECT_EQ(child.err(), "");
    EXPECT_EQ(service.received(), "");
}

// A done reply that could not be shown is no success.
TEST(console_reply, a_reply_that_cannot_be_written_fails_with_its_cause) {
    for (const auto& c : cli_test::kUnwritableOutputs) {
        SCOPED_TRACE(c.redirection);
        const pipe_without_reader closed_pipe;
        const std::string redirection = redirection_of(c, closed_pipe);
        stand_in_console service(std::string("\0"
                                             "2\n",
                                             3));
        ASSERT_GT(service.port(), 0);
        cli_process child(redirected(redirection, {"-c", service.address()}), {}, "return 2");
        EXPECT_EQ(child.wait(kConsoleReplyBound), 255) << child.err();
        EXPECT_EQ(child.err(), "failed to write the reply of console service, " +
                                   service.address() + ": " + c.cause + "\n");
        EXPECT_EQ(service.received(), framed("return 2"));
    }
}

// A service that takes the connection but never greets (a chunk holding the console) is waited
// for only so long, and the client says what it waited for.
TEST(console_reply, a_service_that_never_greets_fails_and_says_so) {
    const listening_port silent{INADDR_LOOPBACK};
    ASSERT_GT(silent.number, 0);
    cli_process child({cli_path(), "-c", silent.address()}, {}, "return 2");
    EXPECT_EQ(child.wait(kConsoleReplyBound), 255) << child.err();
    EXPECT_EQ(child.out(), "");
    EXPECT_EQ(child.err(),
              "no greeting from console service, " + silent.address() + ": none came within 5 s\n");
}

} // namespace
