/*
 * Runs TCP clients in forked children that take on another uid, so the server sees connections
 * owned by that user while the calling process keeps its own identity. A child hands its findings
 * back as plain bytes on a pipe and leaves through _exit, and the parent rebuilds the result from
 * them. exchange_as makes one connection and parses a framed report. connect_repeatedly_as makes
 * many and reads one binary count, with a second pipe whose closing tells the child to stop. Both
 * parents wait against a deadline and reap the child before they return.
 */
#include "net/common/foreign_user_client.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace QTX::test {

namespace {

// What the child reports on its pipe: one byte for the connect, the server's bytes, then one
// byte that says whether the server closed.
constexpr char kConnected = 'c';
constexpr char kRefused = 'r';

// A write may take only part of the data: if 6 of 10 bytes go out, the next round starts 6 bytes
// on with 4 left. Interrupted writes are retried, and other errors give false.
bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const auto written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

// The child's group and user become uid's, every supplementary group dropped.
void become(uid_t uid) {
    // The order matters: once the uid is no longer root's, the process may not change its groups.
    // A failure exits before anything is written, so the parent finds an empty report.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
        ::setresuid(uid, uid, uid) != 0) {
        ::_exit(2);
    }
}

// The cast drops fractions, so less than a millisecond left counts as 0, which the callers treat
// as time up.
std::chrono::milliseconds left_until(std::chrono::steady_clock::time_point deadline) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now());
}

// Reads until the server closes the connection or the deadline passes, handing what it sends to
// `out` (dropped when out is negative); true when the server closed.
bool read_until_closed(int fd, std::chrono::steady_clock::time_point deadline, int out) {
    for (;;) {
        const auto left = left_until(deadline);
        pollfd p{fd, POLLIN, 0};
        // The time left is checked before poll because a negative timeout would make it wait
        // without end.
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            return false;
        }
        char buffer[4096];
        const auto got = ::read(fd, buffer, sizeof buffer);
        // A read error, such as a reset connection, counts as closed just like an orderly end.
        if (got <= 0) {
            return true;
        }
        if (out >= 0) {
            write_all(out, buffer, static_cast<std::size_t>(got));
        }
    }
}

// Binds the socket to the source address, any port; an unspecified source leaves the choice to
// the kernel.
bool bind_to(int fd, const boost::asio::ip::address& source) {
    if (source.is_unspecified()) {
        return true;
    }
    const boost::asio::ip::tcp::endpoint from(source, 0);
    return ::bind(fd, from.data(), static_cast<socklen_t>(from.size())) == 0;
}

// Writes the report that exchange_as takes apart: "r" alone for a refusal, or for a server that
// answers "HTTP" and then closes, "cHTTP1". _exit keeps the child from running the exit handlers
// and flushing the stdio buffers it inherited.
[[noreturn]] void run_child(int out, uid_t uid, const boost::asio::ip::address& source,
                            const boost::asio::ip::tcp::endpoint& server,
                            const std::string& request, bool end_sending,
                            std::chrono::milliseconds bound) {
    become(uid);
    const int fd = ::socket(server.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || !bind_to(fd, source) ||
        ::connect(fd, server.data(), static_cast<socklen_t>(server.size())) != 0) {
        write_all(out, &kRefused, 1);
        ::_exit(0);
    }
    write_all(out, &kConnected, 1);
    write_all(fd, request.data(), request.size());
    if (end_sending) {
        ::shutdown(fd, SHUT_WR);
    }
    // The bound starts here, after connecting and sending. With a bound of zero nothing is read
    // and '0' is reported.
    const char closed =
        read_until_closed(fd, std::chrono::steady_clock::now() + bound, out) ? '1' : '0';
    write_all(out, &closed, 1);
    ::_exit(0);
}

// Connects again and again, each connection held until the server closes it, until the parent
// closes `stop` (heeded after at_least connections) or the bound passes; then reports the count
// on `out`.
[[noreturn]] void run_flood(int out, int stop, uid_t uid,
                            const boost::asio::ip::tcp::endpoint& server, std::size_t at_least,
                            std::chrono::milliseconds bound) {
    become(uid);
    const auto deadline = std::chrono::steady_clock::now() + bound;
    std::uint64_t made = 0;
    while (left_until(deadline).count() > 0) {
        pollfd p{stop, POLLIN, 0};
        // Nothing is ever written to `stop`. Closing its last write end makes poll report a
        // hang-up, even though only POLLIN was asked for, and the zero timeout makes this a mere
        // look.
        if (made >= at_least && ::poll(&p, 1, 0) > 0) {
            break;
        }
        const int fd = ::socket(server.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || ::connect(fd, server.data(), static_cast<socklen_t>(server.size())) != 0) {
            break;
        }
        // A server that keeps a connection open holds up the flood for five seconds at most, and
        // what it sends is dropped.
        read_until_closed(
            fd, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::seconds(5)), -1);
        ::close(fd);
        ++made;
    }
    // The raw bytes of the count suffice, as both ends of the pipe are the same program on the
    // same machine.
    write_all(out, reinterpret_cast<const char*>(&made), sizeof made);
    ::_exit(0);
}

} // namespace

bool can_switch_user() {
    return ::geteuid() == 0;
}

foreign_user_exchange exchange_as(uid_t uid, const boost::asio::ip::tcp::endpoint& server,
                                  const std::string& request, bool end_sending,
                                  std::chrono::milliseconds bound) {
    // A default-constructed address is unspecified, so bind_to leaves the source to the kernel.
    return exchange_as(uid, boost::asio::ip::address(), server, request, end_sending, bound);
}

foreign_user_exchange exchange_as(uid_t uid, const boost::asio::ip::address& source,
                                  const boost::asio::ip::tcp::endpoint& server,
                                  const std::string& request, bool end_sending,
                                  std::chrono::milliseconds bound) {
    foreign_user_exchange result;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return result;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        run_child(fds[1], uid, source, server, request, end_sending, bound);
    }
    ::close(fds[1]);
    // The parent has closed its own write end, so the child's exit ends the reads below with 0
    // instead of leaving them to wait for the deadline.
    std::string report;
    // The ten extra seconds leave room for connecting and sending, which the child's own bound
    // does not cover.
    const auto deadline = std::chrono::steady_clock::now() + bound + std::chrono::seconds(10);
    while (pid > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fds[0], POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            ::kill(pid, SIGKILL);
            break;
        }
        char buffer[4096];
        const auto got = ::read(fds[0], buffer, sizeof buffer);
        if (got <= 0) {
            break;
        }
        report.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fds[0]);
    if (pid > 0) {
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    // The first and last bytes are the frame and the rest is the server's: "cHTTP1" has 6 bytes,
    // so 4 are taken from index 1. "c0" means connected, nothing received and still open. A lone
    // "r" or an empty report leaves the defaults.
    if (report.size() >= 2 && report.front() == kConnected) {
        result.connected = true;
        result.closed = report.back() == '1';
        result.received = report.substr(1, report.size() - 2);
    }
    return result;
}

} // namespace QTX::test

namespace QTX::test {

std::size_t connect_repeatedly_as(uid_t uid, const boost::asio::ip::tcp::endpoint& server,
                                  std::size_t at_least, const std::function<bool()>& enough,
                                  std::chrono::milliseconds bound) {
    int report[2];
    int stop[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        return 0;
    }
    if (::pipe2(stop, O_CLOEXEC) != 0) {
        ::close(report[0]);
        ::close(report[1]);
        return 0;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(report[0]);
        ::close(stop[1]);
        run_flood(report[1], stop[0], uid, server, at_least, bound);
    }
    ::close(report[1]);
    ::close(stop[0]);
    const auto deadline = std::chrono::steady_clock::now() + bound;
    // `enough` is asked before the first sleep, so a condition that already holds stops the flood
    // as soon as `at_least` allows.
    while (pid > 0 && !enough() && left_until(deadline).count() > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::close(stop[1]);
    std::uint64_t made = 0;
    pollfd p{report[0], POLLIN, 0};
    const auto left = left_until(deadline + std::chrono::seconds(10));
    // The child may still be finishing its last connection, hence the wait of up to ten seconds
    // past the deadline. A timeout or a short read gives 0.
    if (pid > 0 && left.count() > 0 && ::poll(&p, 1, static_cast<int>(left.count())) > 0 &&
        ::read(report[0], &made, sizeof made) != static_cast<ssize_t>(sizeof made)) {
        made = 0;
    }
    ::close(report[0]);
    // The child may have exited already, but its pid stays reserved until waitpid, so the signal
    // cannot reach another process.
    if (pid > 0) {
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    return made;
}

} // namespace QTX::test
