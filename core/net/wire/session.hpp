#pragma once

#include "foundation/data_node.hpp"
#include "net/wire/channel_info.hpp"
#include "net/wire/sock_diag.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/circular_buffer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace QTX::io {

class base;

using frame_map = std::map<std::uint64_t, QTX::track::basic_data_node<double>>;
using channel_map = std::map<std::uint64_t, channel_info>;

// One accepted connection. It outlives protocol changes: a sniffing protocol reads the opening
// bytes, then hands the same session on to the protocol that speaks the rest.
class session {
public:
    using callback = std::function<void(std::shared_ptr<base>)>;

    session(boost::asio::ip::tcp::socket socket, callback on_start, callback on_stop);
    session(const session&) = delete;
    session& operator=(const session&) = delete;

    boost::asio::ip::tcp::socket& socket() { return socket_; }
    const boost::asio::ip::tcp::socket& socket() const { return socket_; }
    std::vector<char>& buffer() { return buffer_; }
    const std::vector<char>& buffer() const { return buffer_; }

    // The protocol is ready for broadcasts.
    void start(std::shared_ptr<base> self);
    // Closes the socket (pending operations end with operation_aborted), gives the connection's
    // place back, then tells the server. Only the first call does anything, so a session leaves
    // its server's list once. The place goes with the socket, not with the object, which lives
    // on until its aborted handlers have run: a server that ends a connection to make room can
    // admit the newcomer at once.
    void stop(std::shared_ptr<base> self);
    bool is_stopped() const { return stopped_; }
    // Makes the coming close abortive (make_close_abortive).
    void reset_on_close();
    bool resets_on_close() const { return reset_on_close_; }
    // The peer's address and port as the connection was accepted: still known once the peer
    // reset; unspecified when the socket had no peer by then.
    const boost::asio::ip::tcp::endpoint& peer() const { return peer_; }

    // Keeps what the server counts this connection by (its place among the server's
    // connections) for as long as the connection is open.
    void hold(std::shared_ptr<void> place) { place_ = std::move(place); }

private:
    boost::asio::ip::tcp::socket socket_;
    callback on_start_;
    callback on_stop_;
    std::vector<char> buffer_;
    std::shared_ptr<void> place_;
    boost::asio::ip::tcp::endpoint peer_;
    bool stopped_ = false;
    bool reset_on_close_ = false;
};

// A ready-framed message waiting to be sent: bytes of this session's own, or bytes encoded once
// and shared by every session of a broadcast. A droppable one (a frame) may give way to a newer.
class queued_message {
public:
    queued_message() = default;
    queued_message(std::vector<char> bytes, bool droppable)
        : owned_(std::move(bytes)), droppable_(droppable) {}
    queued_message(std::shared_ptr<const std::vector<char>> bytes, bool droppable)
        : shared_(std::move(bytes)), droppable_(droppable) {}

    const std::vector<char>& bytes() const { return shared_ ? *shared_ : owned_; }
    std::size_t size() const { return bytes().size(); }
    bool droppable() const { return droppable_; }
    boost::asio::const_buffer buffer() const { return boost::asio::buffer(bytes()); }

private:
    std::vector<char> owned_;
    std::shared_ptr<const std::vector<char>> shared_;
    bool droppable_ = false;
};

// How much may wait behind the write in flight. Frames past the frame bound make room by
// dropping the oldest frame waiting, so a slow client gets the newest frames, never old ones;
// any message that would pass the hard bound stops the session, so a client that stops reading
// cannot grow the process without end.
struct write_limit {
    // Frames waiting; the services take it from the setting "stream_frame_queue".
    static constexpr std::size_t kDefaultFrameMessages = 4;

    std::size_t frame_bytes = std::size_t{4} << 20;
    std::size_t frame_messages = kDefaultFrameMessages;
    std::size_t max_bytes = std::size_t{16} << 20;
    std::size_t max_messages = 1024;
};

// The streaming protocol object over one session. Every call runs on the thread of the server's
// I/O loop; nothing here locks.
class base : public std::enable_shared_from_this<base> {
public:
    // Bits of the mode word. The servers read the five low bits before each broadcast; the rest
    // are the protocol's own options taken from the client's request.
    enum mode_bits : int {
        mode_frame = 0x1,
        mode_state = 0x2,
        mode_list = 0x4,
        mode_list_xml = 0x8,
        mode_list_json = 0x10,
        mode_binary = 0x10000,
        mode_inactive = 0x20000,
    };

    // What a client on this machine may hold unread in its own socket before it is sent no new
    // frames: its kernel may let the receive buffer grow to megabytes, so a client that reads a
    // byte now and then would otherwise hold, for as long as it lives, everything the stream
    // brings. Frames come again once it has read below this (a look at its socket tells; the
    // server looks at such a client often).
    static constexpr std::uint32_t kMostUnreadByClient = 256u << 10;

    explicit base(std::unique_ptr<session> session);
    base(const base&) = delete;
    base& operator=(const base&) = delete;
    virtual ~base() = 0;

    virtual void start() {}
    virtual void stop();
    // Ends a session whose client is behind (it stopped reading, or gives way to a newcomer):
    // stops it with an abortive close, so nothing it left unread stays queued in the kernel.
    void end_with_reset();
    // False: the session takes no more, and the server drops it from its list.
    virtual bool write_frame(const frame_map& frame);
    virtual bool write_list(const channel_map& channels, const std::vector<char>& text);
    virtual bool write_state(int code, const std::chrono::system_clock::time_point& time);
    virtual int get_mode() const { return mode_; }

    // Queues a ready-framed message; one write is in flight at a time (it takes every message
    // waiting) and messages leave in the order queued. A droppable message (a frame) that finds the
    // frame bound reached takes the place of the oldest frame waiting. False when the message was
    // not queued because the session has ended or has just been stopped for passing the hard bound.
    bool async_write_message(std::vector<char> message, bool droppable = false);
    bool async_write_message(std::shared_ptr<const std::vector<char>> message,
                             bool droppable = false);
    // Starts sending the queued messages when no write is in flight.
    void async_write_message();

    void set_write_limit(const write_limit& limit) { limit_ = limit; }
    // Messages that leave in one write at most.
    static constexpr std::size_t kMaxGathered = 64;

    // Bytes and messages queued, those in flight included.
    std::size_t queued_bytes() const { return queued_bytes_; }
    std::size_t queued_messages() const { return queue_.size(); }
    // Frames waiting behind the write in flight.
    std::size_t waiting_frames() const { return waiting_frames_; }

    // When this session's writes last made progress: bytes taken by the kernel, or a write
    // begun; the session's making before any write. A session with nothing to send keeps the
    // time of its last write.
    std::chrono::steady_clock::time_point last_progress() const { return last_progress_; }
    // Since when what waits for the client has not been taken; none while nothing waits. For a
    // client on this machine whose socket the kernel's diagnostics find, "taken" means read by
    // the client from its own socket, whatever its kernel buffers absorb; for another, taken by
    // our kernel (a write in flight that made no progress). As of the last `note_drain` and
    // `note_client`.
    std::optional<std::chrono::steady_clock::time_point> behind_since() const;
    // True when what waits for the client has not been taken for `limit`: it stopped reading.
    bool write_stalled(std::chrono::steady_clock::time_point now,
                       std::chrono::steady_clock::duration limit) const {
        const auto since = behind_since();
        return since && now - *since >= limit;
    }
    // A request the client began to send has not moved on for `limit`: the server ends the
    // session as one whose writes stalled. Only a protocol that reads requests one at a time can
    // tell (io::request_progress); a client idle between requests is not stalled.
    virtual bool request_stalled(std::chrono::steady_clock::time_point /*now*/,
                                 std::chrono::steady_clock::duration /*limit*/) {
        return false;
    }
    // Looks at what our kernel took since the last look; the server's stall check calls it
    // about once a second (no look costs anything per frame). A fall of the bytes the kernel
    // still holds for the client counts as progress of the write in flight: a slow reader opens
    // its window in steps and the kernel takes new bytes only once a good part of the send buffer
    // has drained, so between two pieces taken a client that keeps reading may wait far longer
    // than the stall bound.
    void note_drain(std::chrono::steady_clock::time_point now);

    // The ends of the client's own socket, as the kernel's diagnostics file it: its own end
    // (the client's) and its other end (ours).
    struct client_socket {
        boost::asio::ip::tcp::endpoint own;
        boost::asio::ip::tcp::endpoint other;
    };
    // The client's socket when a look at it would tell something: the client may be on this
    // machine (its socket was found, or not looked for yet) and may have something unread.
    // None when the session needs no look now; a client that had nothing waiting and was sent
    // nothing since the last look counts as having read all, as of `now`.
    const client_socket* wants_look(std::chrono::steady_clock::time_point now);
    // What a look found of the client's socket (null: not found). For a client on this machine
    // the server looks at its socket, since its receive buffer may grow for as long as it does
    // not read, so our queue draining would not show it reading.
    void note_client(std::chrono::steady_clock::time_point now, const tcp_socket_facts* found);
    // The look could not be had: until one can, our own queue tells what the client took, as
    // for a client elsewhere, rather than a look that grows old while the client reads on.
    void note_no_look();
    // Looks at the client's socket through `looks` when wants_look asks for it, and notes what
    // the look found (note_client, or note_no_look when the diagnostics could not be had).
    void look_at_client(tcp_socket_looks& looks, std::chrono::steady_clock::time_point now);
    // The client's socket held kMostUnreadByClient unread at the last look: frames are dropped.
    bool client_full() const { return client_full_; }
    // The connection is open: neither stopped nor handed on to another protocol.
    bool connected() const { return session_ && !session_->is_stopped(); }
    // The client's address and port; empty once the connection is closed.
    boost::asio::ip::tcp::endpoint remote_endpoint() const;

protected:
    // Ends the session once every queued message has been sent (after a closing message).
    void stop_when_sent();
    // Every queued message has been sent: a protocol that answers one request at a time reads
    // the next one only now, so a client that does not take its replies holds one at most.
    virtual void all_sent() {}
    // Shuts the socket down both ways when it is still open, so the peer sees the end at once.
    void shutdown_socket();

    std::unique_ptr<session> session_;
    int mode_ = 0;

private:
    bool push_message(queued_message message);
    // Drops the oldest waiting frames until one more of `size` bytes fits the frame bound.
    void make_room_for_frame(std::size_t size);
    void on_write(const boost::system::error_code& error);
    // Asks the write for the next piece; called before each piece, so each call marks progress.
    std::size_t next_piece(const boost::system::error_code& error);

    boost::circular_buffer<queued_message> queue_;
    std::size_t queued_bytes_ = 0;
    // The front messages the write in flight sends, and their bytes.
    std::size_t in_flight_ = 0;
    std::size_t in_flight_bytes_ = 0;
    std::vector<boost::asio::const_buffer> gather_;
    std::size_t waiting_frames_ = 0;
    std::size_t waiting_frame_bytes_ = 0;
    write_limit limit_;
    bool stop_when_sent_ = false;
    std::chrono::steady_clock::time_point last_progress_ = std::chrono::steady_clock::now();
    // The kernel's unsent and unacknowledged bytes at the last look; none before the first.
    std::optional<std::size_t> kernel_queued_;

    enum class client_place { unknown, here, elsewhere };
    client_place client_ = client_place::unknown;
    // Read at the first look; none when the socket's ends could not be had.
    std::optional<client_socket> client_socket_;
    std::chrono::steady_clock::time_point last_look_{};
    // What the client's socket had read and held unread at the last look, and when it was last
    // seen reading (or holding nothing unread).
    std::uint64_t client_read_ = 0;
    std::uint32_t client_unread_ = 0;
    bool client_full_ = false;
    std::chrono::steady_clock::time_point client_read_at_ = std::chrono::steady_clock::now();
};

} // namespace QTX::io
