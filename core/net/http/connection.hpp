#pragma once

#include "net/http/reply.hpp"
#include "net/http/request.hpp"
#include "net/http/request_parser.hpp"
#include "net/http/transfer_rate.hpp"

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

namespace QTX::http::server {

class connection_manager;
class request_handler;

// Bounds of a server's connections, so that neither many clients nor slow ones hold the
// server's memory or sockets for ever.
struct connection_limits {
    // Connections open at once. One more closes a connection that is behind (its head unfinished
    // when its head time is over, its body or reply moving slower than a minimum rate, or its
    // reply taken and the client not closing), so that neither endless heads, bodies that never
    // end, clients that do not take their reply nor clients that never close keep others out; a
    // transfer at a sound rate is never ended for a newcomer, nor a client still within its head
    // time, and the newcomer is refused with 503 when nobody is behind. One that has sent nothing
    // goes only when no other is part-way through its head.
    std::size_t max_connections = 256;
    // From the accept until the request's head is complete; then the client gets 408.
    std::chrono::milliseconds head_timeout{5000};
    // The longest the body may come without a byte of it; then the client gets 408.
    std::chrono::milliseconds request_timeout{10000};
    // The longest the client may take none of its reply; it is then closed.
    std::chrono::milliseconds reply_timeout{10000};
};

// One client: reads one request, answers it and closes.
class connection : public std::enable_shared_from_this<connection> {
public:
    static constexpr std::size_t buffer_size = 8192;
    using clock = std::chrono::steady_clock;

    connection(boost::asio::io_context& io_context, connection_manager& manager,
               request_handler& handler, const connection_limits& limits = {});
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;
    ~connection();

    // Takes an accepted, non-blocking descriptor. The connection serves it with plain system
    // calls while the request is already there and the reply leaves at once, and hands it to
    // the reactor only when it must wait: most requests then cost neither its registration nor
    // a switch to blocking mode and back.
    void take(int fd, boost::asio::ip::tcp protocol) noexcept;

    // When the client last moved its request or its reply on (the accept counts as a move).
    clock::time_point last_progress() const { return last_progress_; }
    // Nothing of its request has come yet.
    bool silent() const { return !heard_ && !replying_; }
    // Part of its head came, not all of it.
    bool in_head() const { return heard_ && !reading_body_ && !replying_; }
    // Slow enough to give way to a newcomer when the server is full: its head unfinished at its
    // head time, its body or reply moving slower than kMinRate (after kRateGrace), or its reply
    // wholly with the kernel and the client neither taking it nor closing.
    bool behind(clock::time_point now);
    static constexpr std::size_t kMinRate = 512;
    static constexpr std::chrono::seconds kRateGrace{2};

    void start();
    // Answers with a stock reply without reading the request.
    void refuse(reply::status_type status);
    // It was only answered with a refusal: it holds no place among the clients let in.
    bool refused() const { return refused_; }
    // Throws boost::system::system_error ("close") when closing fails.
    void stop();
    // Makes the coming close a reset, for a connection ended for being behind: the kernel then
    // drops at once what it holds of a reply the client stopped taking, instead of keeping it for
    // as long as the client stays open. A client that took its whole reply keeps the orderly
    // close.
    void reset_on_close() noexcept;

    void handle_read(const boost::system::error_code& ec, std::size_t bytes);
    void handle_write(const boost::system::error_code& ec, std::size_t bytes);

    // When the connection's current step (head, body or reply) runs out of time; the manager's
    // sweep calls deadline_passed once it has.
    clock::time_point deadline() const { return deadline_; }
    // A client still sending its request gets 408; one that does not take its reply is closed.
    void deadline_passed();

private:
    // The descriptor goes to the reactor for the waits to come; false when that failed (the
    // connection has ended).
    bool adopt();
    bool is_open() const { return fd_ >= 0 || socket_.is_open(); }
    // The descriptor wherever it is held now; -1 once closed.
    int descriptor() { return fd_ >= 0 ? fd_ : socket_.native_handle(); }
    void read_more();
    // Sends what it can of the reply at once, without the reactor; true when all of it left.
    bool send_now();
    // Hands what is left of `outgoing_` to the reactor, a write at a time.
    void send_rest();
    void handle_sent(const boost::system::error_code& ec, std::size_t bytes);
    // Drops the bytes that went out from the front of `outgoing_`; true when none is left.
    bool sent(std::size_t bytes);
    void finish();
    void answer(bool complete);
    void write_reply();
    // Sends the next piece of the reply's file; ends the connection once all went out.
    void write_piece();
    // Closes the sending side and drops what the client still sends until it closes too.
    void linger();
    void drain();
    // The reply's bytes the kernel still holds, sent or not yet taken by the client.
    std::size_t unsent();
    // Counts what the client took of the reply since the last look as progress and into the rate.
    void took(clock::time_point now);
    // Bytes of the reply that wait unread in the client's own socket: none for a client on
    // another machine; nothing known when its socket cannot be found any more.
    std::optional<std::size_t> client_unread();
    // While the reply leaves or lingers: ends the connection after a quiet spell (or, lingering,
    // at the cap), or looks again.
    void look();
    void look_again();
    // How long the client may take none of its reply.
    std::chrono::milliseconds quiet() const;
    // The client moved on: the current step gets `after` from now.
    void progress(std::chrono::milliseconds after);
    void end() noexcept;

    boost::asio::ip::tcp::socket socket_;
    // The accepted descriptor until the reactor holds it in socket_.
    int fd_ = -1;
    boost::asio::ip::tcp protocol_ = boost::asio::ip::tcp::v4();
    connection_manager& connection_manager_;
    request_handler& request_handler_;
    std::array<char, buffer_size> buffer_;
    request request_;
    request_parser request_parser_;
    reply reply_;
    // The reply's status line and headers while they are written.
    std::string reply_head_;
    // The piece of the reply's file on its way; reused piece after piece.
    std::vector<char> piece_;
    // What is still to be written of the reply's head and content, or of the current piece.
    std::array<boost::asio::const_buffer, 2> outgoing_{};
    clock::time_point deadline_ = clock::time_point::max();
    connection_limits limits_;
    // Set once a reply is on its way: later reads and the request deadline do nothing.
    bool replying_ = false;
    // Some byte of the request came.
    bool heard_ = false;
    bool reading_body_ = false;
    bool refused_ = false;
    // The client may have sent, or may still send while its reply is on its way, bytes that were
    // never read: closing then would reset the connection and throw away the end of the reply.
    bool unread_ = false;
    // Closing the sending side is done; the connection waits for the client to close.
    bool lingering_ = false;
    clock::time_point last_progress_{};
    // The body's rate, or the reply's by what the client took of it: the kernel may hold megabytes
    // of it, so bytes it accepted say nothing of the client.
    transfer_rate rate_;
    clock::time_point linger_end_{};
    // The reply's bytes handed to the kernel, and those of them the client took as last seen.
    std::size_t written_ = 0;
    std::size_t taken_ = 0;
    // The reply could not leave at once: the connection looks at what the client takes of it.
    bool watching_ = false;
    // Whether the client's socket is on this machine, found by the first look at it.
    enum class client_place { unknown, here, elsewhere };
    client_place client_ = client_place::unknown;
    clock::time_point client_looked_{};
};

using connection_ptr = std::shared_ptr<connection>;

} // namespace QTX::http::server
