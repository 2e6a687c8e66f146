#include "net/http/connection.hpp"

#include "foundation/lower_case.hpp"
#include "net/http/connection_manager.hpp"
#include "net/http/request_handler.hpp"
#include "net/wire/abortive_close.hpp"
#include "net/wire/peer_left.hpp"
#include "net/wire/send_queue.hpp"
#include "net/wire/sock_diag.hpp"
#include "net/wire/socket_ends.hpp"

#include <algorithm>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <optional>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace QTX::http::server {

namespace {

// A connection whose reply is with the kernel waits for its client to close while the client
// takes the reply or sends more; it ends after this long with neither (or the reply's own limit,
// when shorter)...
constexpr std::chrono::milliseconds kLingerQuiet{5000};
// ...or this long after it began to wait or the client last took some of its reply, whatever
// else the client does: bytes it sends keep it no longer, a reply it is still taking is never cut.
constexpr std::chrono::milliseconds kLingerCap{30000};
// How many times within a quiet spell the connection looks whether its reply moved on.
constexpr int kLingerLooks = 4;
// A full server asks every replying connection whether it is behind at each newcomer; a flood of
// newcomers must not become a flood of lookups of the clients' sockets.
constexpr std::chrono::milliseconds kClientLookEvery{250};

reply::status_type status_of(request_parser::refusal_type why) {
    switch (why) {
    case request_parser::refusal_type::uri_too_long:
        return reply::uri_too_long;
    case request_parser::refusal_type::header_too_large:
        return reply::request_header_fields_too_large;
    case request_parser::refusal_type::content_too_large:
        return reply::payload_too_large;
    case request_parser::refusal_type::malformed:
        break;
    }
    return reply::bad_request;
}

} // namespace

connection::connection(boost::asio::io_context& io_context, connection_manager& manager,
                       request_handler& handler, const connection_limits& limits)
    : socket_(io_context), connection_manager_(manager), request_handler_(handler),
      limits_(limits) {}

connection::~connection() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void connection::take(int fd, boost::asio::ip::tcp protocol) noexcept {
    fd_ = fd;
    protocol_ = protocol;
}

bool connection::adopt() {
    if (fd_ < 0) {
        return true;
    }
    boost::system::error_code ec;
    socket_.assign(protocol_, fd_, ec);
    if (ec) {
        end();
        return false;
    }
    fd_ = -1;
    return true;
}

void connection::start() {
    progress(limits_.head_timeout);
    if (fd_ < 0) {
        read_more();
        return;
    }
    const ssize_t got = ::recv(fd_, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
    if (got > 0) {
        handle_read({}, static_cast<std::size_t>(got));
    } else if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        read_more();
    } else {
        // Closed before it asked anything, or failed.
        end();
    }
}

void connection::refuse(reply::status_type status) {
    refused_ = true;
    // The request it is refused for may be there already.
    unread_ = true;
    reply_ = reply::stock_reply(status, request_handler_.server_name());
    write_reply();
}

void connection::stop() {
    deadline_ = clock::time_point::max();
    if (fd_ >= 0) {
        const int fd = std::exchange(fd_, -1);
        if (::close(fd) != 0) {
            throw boost::system::system_error(
                boost::system::error_code(errno, boost::system::system_category()), "close");
        }
        return;
    }
    boost::system::error_code ec;
    socket_.close(ec);
    if (ec) {
        throw boost::system::system_error(ec, "close");
    }
}

void connection::reset_on_close() noexcept {
    if (is_open() && !(lingering_ && unsent() == 0)) {
        io::make_close_abortive(descriptor());
    }
}

void connection::read_more() {
    if (!adopt()) {
        return;
    }
    socket_.async_read_some(
        boost::asio::buffer(buffer_),
        [self = shared_from_this()](const boost::system::error_code& ec, std::size_t bytes) {
            self->handle_read(ec, bytes);
        });
}

void connection::handle_read(const boost::system::error_code& ec, std::size_t bytes) {
    // A read that was through before the connection ended (made at once when it was asked for,
    // its completion queued) may come after: an ended connection runs no route, and its server
    // may be gone.
    if (replying_ || ec == boost::asio::error::operation_aborted || !is_open()) {
        return;
    }
    if (ec) {
        end();
        return;
    }
    try {
        std::optional<bool> outcome;
        std::size_t used = 0;
        while (used < bytes && !outcome) {
            outcome = request_parser_.consume(request_, buffer_[used++]);
        }
        if (outcome) {
            // Bytes past the request, a full buffer that may have left more behind, or a request
            // refused before its end: the client may still have bytes on their way.
            unread_ = used < bytes || bytes == buffer_.size() || !*outcome;
            answer(*outcome);
            return;
        }
        // The body's time runs from its last byte; the head's from the accept.
        if (request_parser_.in_body()) {
            if (!reading_body_) {
                rate_.begin(clock::now());
            }
            reading_body_ = true;
            rate_.add(bytes, clock::now());
            progress(limits_.request_timeout);
        } else {
            heard_ = true;
            last_progress_ = clock::now();
        }
        read_more();
    } catch (...) {
        end();
    }
}

void connection::answer(bool complete) {
    const std::string& name = request_handler_.server_name();
    if (!complete) {
        reply_ = reply::stock_reply(status_of(request_parser_.refusal()), name);
    } else {
        request_.local_address = [this] {
            const auto ends = io::ends_of(descriptor());
            return ends ? ends->own.address() : boost::asio::ip::address();
        };
        request_.peer = [this] { return io::identify_peer(descriptor()); };
        request_.client_gone = [this] { return io::peer_left(descriptor()); };
        // A route that throws must not take the server's loop with it.
        try {
            request_handler_.handle_request(request_, reply_);
        } catch (...) {
            reply_ = reply::stock_reply(reply::internal_server_error, name);
        }
    }
    write_reply();
}

void connection::write_reply() {
    replying_ = true;
    // The connection closes after every reply; HTTP/1.1 clients are told so.
    const bool says_connection =
        std::any_of(reply_.headers.begin(), reply_.headers.end(), [](const header& h) {
            return veltra::equal_ignoring_case(h.name, "Connection");
        });
    if (!says_connection) {
        reply_.headers.push_back(header{"Connection", "close"});
    }
    progress(limits_.reply_timeout);
    rate_.begin(last_progress_);
    outgoing_ = reply_.to_buffers(reply_head_);
    if (send_now()) {
        handle_write({}, 0);
        return;
    }
    if (!adopt()) {
        return;
    }
    send_rest();
}

void connection::send_rest() {
    // A reply that cannot leave at once gives the client time to send more than its request
    // before the reply is through.
    unread_ = true;
    // The kernel takes a large reply's first megabytes without the client reading any, and wakes
    // the writer only once much of them is gone: writes that do not move say nothing of a client
    // reading at a sound rate, the fall of the kernel's queue does. The first look comes at the
    // next sweep, once the client's socket has taken what it takes unread: a client reading
    // nothing then shows no progress from its start on.
    if (!watching_) {
        watching_ = true;
        deadline_ = clock::now();
    }
    socket_.async_write_some(outgoing_, [self = shared_from_this()](
                                            const boost::system::error_code& ec,
                                            std::size_t bytes) { self->handle_sent(ec, bytes); });
}

void connection::handle_sent(const boost::system::error_code& ec, std::size_t bytes) {
    if (ec == boost::asio::error::operation_aborted || !is_open()) {
        return;
    }
    if (ec) {
        end();
        return;
    }
    if (!sent(bytes)) {
        send_rest();
        return;
    }
    handle_write({}, 0);
}

void connection::handle_write(const boost::system::error_code& ec, std::size_t) {
    if (ec == boost::asio::error::operation_aborted) {
        return;
    }
    if (!ec && reply_.file) {
        write_piece();
        return;
    }
    // A reply the kernel took whole is not the client's yet: closed now, its bytes would wait in
    // the kernel for as long as a client that reads nothing stays open, its place already given to
    // the next. It lingers instead, and is reset if the client takes none of it.
    if (!ec && (unread_ || unsent() > 0)) {
        linger();
        return;
    }
    if (!ec) {
        finish();
    }
    end();
}

bool connection::send_now() {
    std::array<iovec, 2> pieces{};
    for (std::size_t i = 0; i < outgoing_.size(); ++i) {
        pieces[i].iov_base = const_cast<void*>(outgoing_[i].data());
        pieces[i].iov_len = outgoing_[i].size();
    }
    msghdr message{};
    message.msg_iov = pieces.data();
    message.msg_iovlen = pieces.size();
    const ssize_t written = ::sendmsg(descriptor(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    // A failure shows again, and is handled, on the reactor's write.
    return sent(written > 0 ? static_cast<std::size_t>(written) : 0);
}

bool connection::sent(std::size_t bytes) {
    written_ += bytes;
    for (auto& buffer : outgoing_) {
        const std::size_t skip = std::min(bytes, buffer.size());
        buffer += skip;
        bytes -= skip;
    }
    return outgoing_[0].size() == 0 && outgoing_[1].size() == 0;
}

// The reply is out: the client is told so at once, before the descriptor closes.
void connection::finish() {
    ::shutdown(descriptor(), SHUT_RDWR);
}

void connection::write_piece() {
    if (reply_.file->done()) {
        reply_.file.reset();
        handle_write({}, 0);
        return;
    }
    if (!reply_.file->next(piece_)) {
        // The file shrank or broke while it was sent: the length said is no longer true.
        end();
        return;
    }
    if (!adopt()) {
        return;
    }
    outgoing_ = {boost::asio::buffer(piece_), boost::asio::const_buffer()};
    send_rest();
}

void connection::linger() {
    ::shutdown(descriptor(), SHUT_WR);
    lingering_ = true;
    last_progress_ = clock::now();
    linger_end_ = last_progress_ + kLingerCap;
    took(last_progress_);
    look_again();
    drain();
}

void connection::drain() {
    if (!adopt()) {
        return;
    }
    socket_.async_read_some(
        boost::asio::buffer(buffer_),
        [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
            if (ec == boost::asio::error::operation_aborted || !self->is_open()) {
                return;
            }
            // The client closed (or failed): nothing is left unread to reset the connection.
            if (ec) {
                self->end();
                return;
            }
            self->last_progress_ = clock::now();
            self->drain();
        });
}

std::size_t connection::unsent() {
    return io::kernel_send_queue(descriptor()).value_or(0);
}

std::optional<std::size_t> connection::client_unread() {
    if (client_ == client_place::elsewhere) {
        return 0;
    }
    const int fd = descriptor();
    const auto ends = io::ends_of(fd);
    // The client's socket: its own end is the client's.
    const auto found = ends ? io::find_tcp_socket(ends->peer, ends->own, false) : std::nullopt;
    if (found) {
        client_ = client_place::here;
        return found->unread;
    }
    // Not known here at the first look: the client is on another machine (or the diagnostics
    // cannot be had), and our own queue tells as before. Once found, a miss means the client's
    // socket is closing, which tells nothing of what it read.
    if (client_ == client_place::unknown) {
        client_ = client_place::elsewhere;
        return 0;
    }
    return std::nullopt;
}

// The reply leaves the kernel as the client takes it: a client still reading is never cut short,
// and one reading nothing moves neither its time nor its rate. On this machine the kernel moves a
// reply into the client's own socket whether its program reads or not, by steps that come late
// under load, and hands a trickle's reads back to us only once they add up to a whole segment:
// there only what the client's program read counts.
void connection::took(clock::time_point now) {
    client_looked_ = now;
    const auto unread = client_unread();
    if (!unread) {
        return;
    }
    const std::size_t taken = written_ - std::min(unsent() + *unread, written_);
    if (taken > taken_) {
        rate_.add(taken - taken_, now);
        taken_ = taken;
        last_progress_ = now;
        linger_end_ = std::max(linger_end_, now + kLingerCap);
    }
}

std::chrono::milliseconds connection::quiet() const {
    // Only a client that sent more than its request is held to the shorter wait: a reply the
    // kernel took whole is the client's to take as any other reply.
    return lingering_ && unread_ ? std::min(limits_.reply_timeout, kLingerQuiet)
                                 : limits_.reply_timeout;
}

void connection::look_again() {
    const auto end = lingering_ ? linger_end_ : clock::time_point::max();
    deadline_ = std::min({clock::now() + quiet() / kLingerLooks, last_progress_ + quiet(), end});
}

void connection::look() {
    const auto now = clock::now();
    took(now);
    if ((lingering_ && now >= linger_end_) || now - last_progress_ >= quiet()) {
        reset_on_close();
        end();
        return;
    }
    look_again();
}

bool connection::behind(clock::time_point now) {
    // A client whose request is still on its way is behind only once its head time is over: a
    // sound client just connected must not be closed unanswered for whoever connects next.
    if (!reading_body_ && !replying_) {
        return now >= deadline_;
    }
    if (lingering_) {
        // Its reply is with the kernel: behind once the client has taken all of it, or has taken
        // nothing of it for two looks.
        return unsent() == 0 || now - last_progress_ >= 2 * kLingerQuiet / kLingerLooks;
    }
    if (watching_) {
        // What the client took since the last look counts first; one that took nothing for two
        // windows is behind, whatever its socket took unread at the start.
        if (client_ != client_place::here || now - client_looked_ >= kClientLookEvery) {
            took(now);
        }
        if (now - last_progress_ >= 2 * transfer_rate::kWindow) {
            return true;
        }
    }
    return rate_.slower_than(kMinRate, kRateGrace, now);
}

void connection::progress(std::chrono::milliseconds after) {
    last_progress_ = clock::now();
    deadline_ = last_progress_ + after;
}

void connection::deadline_passed() {
    deadline_ = clock::time_point::max();
    if (!is_open()) {
        return;
    }
    if (lingering_ || watching_) {
        look();
        return;
    }
    if (replying_) {
        reset_on_close();
        end();
        return;
    }
    try {
        boost::system::error_code ignored;
        socket_.cancel(ignored);
        // The rest of the request may still come.
        unread_ = true;
        reply_ = reply::stock_reply(reply::request_timeout, request_handler_.server_name());
        write_reply();
    } catch (...) {
        end();
    }
}

void connection::end() noexcept {
    try {
        connection_manager_.stop(shared_from_this());
    } catch (...) {
        // The manager has let go of it already; the socket closes with the object.
    }
}

} // namespace QTX::http::server
