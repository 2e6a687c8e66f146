#include "net/common/foreign_user_client.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace QTX::test {

namespace {

// What the child reports on its pipe: one byte for the connect, the server's bytes, then one
// byte that says whether the server closed.
constexpr char kConnected = 'c';
constexpr char kRefused = 'r';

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

[[noreturn]] void run_child(int out, uid_t uid, const boost::asio::ip::tcp::endpoint& server,
                            const std::string& request, bool end_sending,
                            std::chrono::milliseconds bound) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
        ::setresuid(uid, uid, uid) != 0) {
        ::_exit(2);
    }
    const int fd = ::socket(server.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, server.data(), static_cast<socklen_t>(server.size())) != 0) {
        write_all(out, &kRefused, 1);
        ::_exit(0);
    }
    write_all(out, &kConnected, 1);
    write_all(fd, request.data(), request.size());
    if (end_sending) {
        ::shutdown(fd, SHUT_WR);
    }
    const auto deadline = std::chrono::steady_clock::now() + bound;
    char closed = '0';
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            break;
        }
        char buffer[4096];
        const auto got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0) {
            closed = '1';
            break;
        }
        write_all(out, buffer, static_cast<std::size_t>(got));
    }
    write_all(out, &closed, 1);
    ::_exit(0);
}

} // namespace

bool can_switch_user() {
    return ::geteuid() == 0;
}

foreign_user_exchange exchange_as(uid_t uid, const boost::asio::ip::tcp::endpoint& server,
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
        run_child(fds[1], uid, server, request, end_sending, bound);
    }
    ::close(fds[1]);
    std::string report;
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
    if (report.size() >= 2 && report.front() == kConnected) {
        result.connected = true;
        result.closed = report.back() == '1';
        result.received = report.substr(1, report.size() - 2);
    }
    return result;
}

} // namespace QTX::test
