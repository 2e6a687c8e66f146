/*
 * Forks a child that makes a network namespace, brings its loopback up and then blocks on a pipe,
 * so that the namespace stays for as long as the child does. The constructor waits for the child's
 * report on a second pipe and turns a failed step into the text of why_not(). run() only builds an
 * nsenter command line around the child's process id, so why_not() must be found empty first. The
 * destructor closes the release pipe, which ends the child, and then reaps it.
 */
#include "cli/private_network.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace cli_test {

namespace {

// What the holder reports once it has tried: the step that failed (none: 0) and errno.
struct holder_report {
    char failed_step = 0;
    int error = 0;
};
// Indexed by failed_step, so the order must match the numbers 1 to 3 that hold() reports.
constexpr const char* kSteps[] = {"", "unshare", "map the user", "bring up the loopback"};

bool write_text(const char* path, const char* text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const auto size = static_cast<ssize_t>(std::strlen(text));
    // The kernel takes an id map in one write only, so a short write counts as a failure and is
    // not continued.
    const bool written = ::write(fd, text, static_cast<std::size_t>(size)) == size;
    ::close(fd);
    return written;
}

// This user (and group) as root of the user namespace just made, no one else mapped.
bool map_own_user(uid_t uid, gid_t gid) {
    char uid_map[32];
    char gid_map[32];
    // For user 1000 this gives "0 1000 1": a range of one id, 0 inside standing for 1000 outside.
    std::snprintf(uid_map, sizeof uid_map, "0 %u 1", static_cast<unsigned>(uid));
    std::snprintf(gid_map, sizeof gid_map, "0 %u 1", static_cast<unsigned>(gid));
    // The order matters: without privilege outside, the kernel refuses the group map until
    // setgroups is denied.
    return write_text("/proc/self/setgroups", "deny") &&
           write_text("/proc/self/uid_map", uid_map) && write_text("/proc/self/gid_map", gid_map);
}

bool loopback_up() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    // The flags are read first so that adding IFF_UP keeps those already set.
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    ::close(fd);
    return up;
}

// The holder: makes the namespaces, reports, and waits until the test lets it go (or is gone).
// Only plain system calls run in it.
[[noreturn]] void hold(int report, int release, bool own_user, uid_t uid, gid_t gid) {
    holder_report r;
    // With both flags in one call the kernel makes the user namespace first, and that gives a
    // normal user the right to make the network one.
    if (::unshare(CLONE_NEWNET | (own_user ? CLONE_NEWUSER : 0)) != 0) {
        r = {1, errno};
    } else if (own_user && !map_own_user(uid, gid)) {
        r = {2, errno};
    } else if (!loopback_up()) {
        r = {3, errno};
    }
    const bool sent = ::write(report, &r, sizeof r) == static_cast<ssize_t>(sizeof r);
    ::close(report);
    char end = 0;
    // The read ends with end of file when the parent closes its end or dies. After a failed step
    // there is nothing to hold, so the child exits at once.
    while (sent && r.failed_step == 0 && ::read(release, &end, 1) < 0 && errno == EINTR) {
    }
    ::_exit(0);
}

} // namespace

private_network::private_network() : own_user_(::geteuid() != 0) {
    int report[2];
    int release[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        why_not_ = std::string("no pipe: ") + std::strerror(errno);
        return;
    }
    if (::pipe2(release, O_CLOEXEC) != 0) {
        why_not_ = std::string("no pipe: ") + std::strerror(errno);
        ::close(report[0]);
        ::close(report[1]);
        return;
    }
    // Taken before the fork: inside a new user namespace the ids read as unmapped until the maps
    // are written.
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    holder_ = ::fork();
    // The child must drop its own copy of the release pipe's write end, or its read would never
    // see end of file.
    if (holder_ == 0) {
        ::close(report[0]);
        ::close(release[1]);
        hold(report[1], release[0], own_user_, uid, gid);
    }
    ::close(report[1]);
    ::close(release[0]);
    release_ = release[1];
    holder_report r{-1, 0};
    if (holder_ < 0) {
        r = {-1, errno};
    } else if (::read(report[0], &r, sizeof r) != static_cast<ssize_t>(sizeof r)) {
        r = {-1, errno};
    }
    ::close(report[0]);
    if (r.failed_step != 0) {
        // A refused unshare for a normal user reads "unshare (in a user namespace of its own):
        // Operation not permitted".
        why_not_ = std::string(r.failed_step > 0 ? kSteps[static_cast<int>(r.failed_step)]
                                                 : "start the holder") +
                   (own_user_ ? " (in a user namespace of its own)" : "") + ": " +
                   std::strerror(r.error);
    }
}

private_network::~private_network() {
    // Must come before the wait: the child ends only once this pipe is closed.
    if (release_ >= 0) {
        ::close(release_);
    }
    if (holder_ > 0) {
        int status = 0;
        while (::waitpid(holder_, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

std::vector<std::string>
private_network::run(const std::vector<std::string>& program_and_args) const {
    // An empty argument list gives just the nsenter prefix, for a caller that has the program put
    // after it.
    std::vector<std::string> line = {"/usr/bin/nsenter", "--target", std::to_string(holder_),
                                     "--net"};
    if (own_user_) {
        // Joins the user namespace too and keeps the caller's ids, which its map already shows as
        // root.
        line.insert(line.end(), {"--user", "--preserve-credentials"});
    }
    line.insert(line.end(), program_and_args.begin(), program_and_args.end());
    return line;
}

} // namespace cli_test
