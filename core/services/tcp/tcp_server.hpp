#pragma once

#include "net/wire/net_service.hpp"
#include "net/wire/session.hpp"
#include "net/wire/shared_frame_messages.hpp"
#include "net/wire/sock_diag.hpp"
#include "services/common/held_back_lines.hpp"
#include "services/tcp/connection_gate.hpp"
#include "services/tcp/frame_copies.hpp"

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/signals2/connection.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace QTX::veltra {

class shared_data;
struct state_change;

// What every TCP server of the data group does whatever its sessions speak: listen, keep the
// sessions that finished their handshake in a broadcast list, and fan the hub's frames, channel
// changes and state changes out to them by each session's mode word.
//
// The hub's slots run on the threads that emit (source readers, the core thread); they only copy
// and post. Everything else runs on the service's event loop, which alone touches the list, the
// listener handles, the timers and the stored channel map, so the server has no lock. Slots and
// posted work reach the server through a weak pointer: neither keeps a stopped server alive.
class tcp_server_base : public io::net_service {
public:
    using frame_map = io::frame_map;

    // Time without frames after which the next frame compares the channel map again.
    static constexpr std::chrono::seconds kFrameGap{1};
    static constexpr const char* kFrameQueueSetting = "stream_frame_queue";
    // A session whose client took nothing of what waits for it for this long has a client that
    // stopped reading (for a client on this machine: its own socket read nothing): it is ended,
    // so it neither keeps its place nor its unsent bytes in the kernel.
    static constexpr std::chrono::seconds kStallTimeout{10};
    // A client is behind, and may give way to a newcomer when the server is full, once what
    // waits for it has not been taken for this long (at least two looks of the stall check).
    // A connection still in its handshake after as long gives way as well; short of that,
    // handshakes are bounded by the service's connection limit and their own time.
    static constexpr std::chrono::milliseconds kBehindTime{1000};
    // How often the clients that hold the most they may hold unread are looked at, so their
    // frames come again soon after they have read below the mark. A look takes up to
    // kLookSlice of them in turn: hundreds of clients that never read would otherwise cost a
    // round trip each every period, a good part of a core and a burst that holds the frames.
    static constexpr std::chrono::milliseconds kFullLookPeriod{20};
    // Clients the stall check looks at in one turn of the loop: it goes through the rest in
    // later turns, so frames pass between its pieces rather than wait for a whole look.
    static constexpr std::size_t kLookSlice = 32;
    // What a stream socket may hold unsent (the kernel reports twice this, its bookkeeping
    // included). A client needs a few frames in flight, not the megabytes the kernel would
    // grow the buffer to for a client that stopped reading.
    static constexpr int kSendBufferBytes = 128 << 10;
    // Frames the loop may be behind the hub. A loop that falls further behind (too many
    // clients for one core) skips to the newest frames, so what waits on it stays bounded and
    // a new connection is accepted after a few fan-outs, not after the whole backlog.
    static constexpr std::uint64_t kMaxFramesBehind = 16;

    ~tcp_server_base() override;

    void start() override;
    void stop() override;

    // A session whose handshake is complete joins the broadcast list (its on-start callback).
    void insert(std::shared_ptr<io::base> session);
    // A stopped session leaves the list (its on-stop callback).
    void erase(std::shared_ptr<io::base> session);
    // A session that is not in the list yet but must end when the server stops (a handshake in
    // progress, or the protocol session a sniffing session handed its connection to). It gets
    // the server's write limit and counts as in its handshake until it joins.
    void track(const std::shared_ptr<io::base>& session);

    // Slots of the hub's signals, on the emitting thread.
    void listener_callback(const frame_map& frame);
    void state_listener_callback(const state_change& change);

    // Fan-outs, on the service thread.
    void write_frame(std::shared_ptr<const frame_map> frame);
    void write_state(std::shared_ptr<const state_change> change);

    void insert_listener();
    void insert_state_listener();

    boost::asio::ip::tcp::endpoint local_endpoint() const;
    // Service thread only.
    std::size_t size() const { return sessions.size(); }
    // Connections open, handshakes included.
    std::size_t connections() const { return gate.open(); }
    // Set before start (the settings "service_connection_limit" and "stream_frame_queue").
    void set_connection_limit(std::size_t limit) { gate = detail::connection_gate(limit); }
    void set_write_limit(const io::write_limit& limit) { write_limit = limit; }
    // Set before start; tests shorten it.
    void set_stall_timeout(std::chrono::milliseconds timeout) { stall_timeout = timeout; }
    // Whether the sockets of clients on this machine are looked at (what they read); without,
    // every client is judged by our own queue, as one on another machine. Set before start; a
    // benchmark weighs what the looks cost.
    void set_client_looks(bool on) { client_looks = on; }
    const std::vector<std::shared_ptr<io::base>>& joined() const { return sessions; }
    bool has_frame_listener() const { return frame_connection.connected(); }
    bool has_state_listener() const { return state_connection.connected(); }

    // Called with every session the server makes, before it starts; set before start.
    std::function<void(io::base&)> configure_session;

protected:
    tcp_server_base(boost::asio::any_io_executor executor, std::shared_ptr<shared_data> hub,
                    const std::string& address, unsigned short port);

    // A new protocol session over an accepted connection, not started.
    virtual std::shared_ptr<io::base> make_session(std::unique_ptr<io::session> connection) = 0;

    std::weak_ptr<tcp_server_base> weak_self();

    const std::shared_ptr<shared_data> hub;
    // The frame messages this server's sessions share within one fan-out.
    std::shared_ptr<io::detail::shared_frame_messages> frame_messages =
        std::make_shared<io::detail::shared_frame_messages>();

private:
    void start_accept();
    void handle_accept(const boost::system::error_code& error, boost::asio::ip::tcp::socket socket);
    // Accepts again after a pause, once accepting failed for want of descriptors or memory.
    void pause_accept(std::chrono::milliseconds delay);
    // A place for a newcomer when the server is full: the session behind longest is ended.
    // False when no session is behind: the newcomer is refused.
    bool make_room();
    std::chrono::milliseconds stall_check_period() const;
    std::chrono::milliseconds behind_time() const;
    // Ends the sessions whose writes have stalled, a slice of them per turn of the loop, then
    // waits for the next look.
    void end_stalled();
    void end_stalled_slice();
    void arm_stall_check();
    // Reads the sockets of those of `among` whose clients are on this machine, and tells each
    // session what its client has read by now: one netlink round trip each, over the kept
    // socket.
    void look_at_clients(std::span<const std::shared_ptr<io::base>> among,
                         std::chrono::steady_clock::time_point now);
    // Looks again soon at the clients that hold the most they may hold unread, while any does.
    void arm_full_look();
    void look_at_full();
    // Takes a session out of the live list; the last one out disconnects both listeners.
    void remove(const std::shared_ptr<io::base>& session);
    void disconnect_listeners();
    void check_channel_map(const frame_map& frame);
    void arm_frame_gap();

    boost::signals2::connection frame_connection;
    boost::signals2::connection state_connection;
    boost::asio::ip::tcp::acceptor acceptor;
    boost::asio::steady_timer accept_pause;
    boost::asio::steady_timer frame_gap;
    boost::asio::steady_timer stall_check;
    boost::asio::steady_timer full_look;
    bool full_look_armed = false;
    std::chrono::milliseconds stall_timeout = kStallTimeout;
    bool client_looks = true;
    // Frames the hub handed over so far; each posted fan-out knows its own number.
    std::atomic<std::uint64_t> frames_posted{0};
    std::vector<std::shared_ptr<io::base>> sessions;
    bool first_frame_seen = false;
    std::map<std::uint64_t, io::channel_info> channel_map;

    std::shared_ptr<detail::frame_copies> frame_copies = std::make_shared<detail::frame_copies>();
    // The list each fan-out walks, so sessions may leave while it runs; reused frame to frame.
    std::vector<std::shared_ptr<io::base>> fan_out;
    std::vector<std::weak_ptr<io::base>> tracked;
    // Sessions in their handshake, oldest first; ended or joined ones are dropped lazily.
    std::deque<std::weak_ptr<io::base>> handshaking;
    // The peer of the connection being accepted, as accept gave it: a newcomer that reset
    // before it is refused still has a name in the log.
    boost::asio::ip::tcp::endpoint accepted_peer;
    // The looks at clients' sockets: one netlink socket of this loop. The stall check's sessions
    // and where it is in them; the sessions of a look made at once (a full server's candidates,
    // the clients that hold the most unread). Both kept from look to look.
    io::tcp_socket_looks socket_looks;
    std::vector<std::shared_ptr<io::base>> stall_pass;
    std::size_t stall_pass_at = 0;
    std::vector<std::shared_ptr<io::base>> looking;
    // Where the next look at full clients starts among them.
    std::size_t full_look_from = 0;
    detail::connection_gate gate;
    io::write_limit write_limit;
    // The lines clients cause (connections ended to make room or for stalled writes); used on
    // the loop only, so a limiter per server needs no lock.
    std::shared_ptr<held_back_lines> log_limit;
    bool stopped = false;
};

// The server of one data service: every accepted connection becomes a Session, handed the
// connection and the hub, and started.
template <typename Session> class tcp_server final : public tcp_server_base {
public:
    tcp_server(boost::asio::any_io_executor executor, std::shared_ptr<shared_data> data,
               const std::string& address, unsigned short port)
        : tcp_server_base(std::move(executor), std::move(data), address, port) {}

private:
    std::shared_ptr<io::base> make_session(std::unique_ptr<io::session> connection) override {
        auto session = std::make_shared<Session>(std::move(connection), hub);
        if constexpr (requires { session->share_frame_messages(frame_messages); }) {
            session->share_frame_messages(frame_messages);
        }
        if constexpr (requires { session->on_handoff; }) {
            session->on_handoff = [weak = weak_self()](const std::shared_ptr<io::base>& next) {
                if (const auto server = weak.lock()) {
                    server->track(next);
                }
            };
        }
        return session;
    }
};

} // namespace QTX::veltra
