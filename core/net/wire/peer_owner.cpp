#include "net/wire/peer_owner.hpp"

#include "net/wire/own_address.hpp"
#include "net/wire/sock_diag.hpp"
#include "net/wire/socket_ends.hpp"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>

namespace QTX::io {

namespace {

using boost::asio::ip::address;
using boost::asio::ip::tcp;

address as_v6(const address& a) {
    return a.is_v4()
               ? address(boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, a.to_v4()))
               : a;
}

// A socket that no process holds any more (its client closed it: an orphan finishing its close,
// or a TIME_WAIT entry) has no inode, and the kernel reports it as root's. It has no owner: a
// client that closes straight after sending must not pass for root.
std::optional<uid_t> held_socket_owner(unsigned long uid, unsigned long inode) {
    if (inode == 0) {
        return std::nullopt;
    }
    return static_cast<uid_t>(uid);
}

// How /proc/net/tcp and tcp6 spell an end: the address's 32-bit words as the machine holds them,
// in hexadecimal, then the port.
std::string proc_end(const address& a, unsigned short port) {
    std::uint32_t words[4] = {};
    copy_address(a, words);
    const int count = a.is_v4() ? 1 : 4;
    std::string out;
    char text[10];
    for (int i = 0; i < count; ++i) {
        std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(words[i]));
        out += text;
    }
    std::snprintf(text, sizeof text, ":%04X", static_cast<unsigned>(port));
    return out + text;
}

// The uid column of the line whose local and remote ends are those given, when a process still
// holds that socket.
std::optional<uid_t> owner_in_table(const char* file, const std::string& local,
                                    const std::string& remote) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line); // the column names
    while (std::getline(in, line)) {
        char own[64];
        char other[64];
        unsigned long uid = 0;
        unsigned long inode = 0;
        // "sl: local remote st tx:rx tr:when retrnsmt uid timeout inode ..."
        if (std::sscanf(line.c_str(), " %*s %63s %63s %*s %*s %*s %*s %lu %*s %lu", own, other,
                        &uid, &inode) == 4 &&
            local == own && remote == other) {
            return held_socket_owner(uid, inode);
        }
    }
    return std::nullopt;
}

} // namespace

std::optional<uid_t> socket_owner_by_diag(const tcp::endpoint& peer, const tcp::endpoint& ours) {
    // The socket whose own end is the peer's.
    const auto found = find_tcp_socket(peer, ours, false);
    return found ? held_socket_owner(found->uid, found->inode) : std::nullopt;
}

std::optional<uid_t> socket_owner_by_proc(const tcp::endpoint& peer, const tcp::endpoint& ours) {
    const address peer_address = unmapped(peer.address());
    const address our_address = unmapped(ours.address());
    if (peer_address.is_v4() && our_address.is_v4()) {
        if (auto uid = owner_in_table("/proc/net/tcp", proc_end(peer_address, peer.port()),
                                      proc_end(our_address, ours.port()))) {
            return uid;
        }
    }
    // An IPv6 socket, or an IPv6 socket that reached an IPv4 address through a mapped one.
    return owner_in_table("/proc/net/tcp6", proc_end(as_v6(peer_address), peer.port()),
                          proc_end(as_v6(our_address), ours.port()));
}

std::optional<uid_t> socket_owner(const tcp::endpoint& peer, const tcp::endpoint& ours) {
    // Set once the diagnostics found a socket here: from then on a socket they do not find is
    // gone, and reading the whole of /proc/net/tcp for it (on the thread that serves every client,
    // for each of a flood of clients that close at once) would only find the same.
    static std::atomic<bool> diagnostics_answer{false};
    if (auto uid = socket_owner_by_diag(peer, ours)) {
        diagnostics_answer = true;
        return uid;
    }
    // Our own end of the connection is there for sure: finding it tells the diagnostics work.
    if (diagnostics_answer || socket_owner_by_diag(ours, peer)) {
        diagnostics_answer = true;
        return std::nullopt;
    }
    return socket_owner_by_proc(peer, ours);
}

bool from_this_machine(const address& peer, const address& ours) {
    const address a = unmapped(peer);
    // Only this machine reaches its loopback addresses, whichever of its addresses it comes from.
    return a.is_loopback() || unmapped(ours).is_loopback() || a == unmapped(ours);
}

peer_identity identify_peer(int descriptor) {
    const auto ends = ends_of(descriptor);
    if (!ends) {
        return {true, std::nullopt};
    }
    const tcp::endpoint& peer = ends->peer;
    const tcp::endpoint& ours = ends->own;
    if (from_this_machine(peer.address(), ours.address())) {
        return {true, socket_owner(peer, ours)};
    }
    // A program of this machine that chose another of its addresses to connect from is still in
    // the kernel's tables; a peer of another machine is not.
    if (auto uid = socket_owner(peer, ours)) {
        return {true, uid};
    }
    // Nor is one that closed its socket straight after sending: it comes from an address of this
    // machine all the same, and whose program it was is no longer known.
    if (is_own_address(peer.address())) {
        return {true, std::nullopt};
    }
    return {false, std::nullopt};
}

} // namespace QTX::io
