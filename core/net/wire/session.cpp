#include "net/wire/session.hpp"

#include "net/wire/abortive_close.hpp"
#include "net/wire/send_queue.hpp"

#include <algorithm>
#include <boost/asio/write.hpp>
#include <span>

namespace QTX::io {

session::session(boost::asio::ip::tcp::socket socket, callback on_start, callback on_stop)
    : socket_(std::move(socket)), on_start_(std::move(on_start)), on_stop_(std::move(on_stop)) {
    boost::system::error_code ignored;
    peer_ = socket_.remote_endpoint(ignored);
}

void session::reset_on_close() {
    if (stopped_ || reset_on_close_) {
        return;
    }
    reset_on_close_ = true;
    make_close_abortive(socket_.native_handle());
}

void session::start(std::shared_ptr<base> self) {
    if (on_start_) {
        on_start_(std::move(self));
    }
}

void session::stop(std::shared_ptr<base> self) {
    if (stopped_) {
        return;
    }
    stopped_ = true;
    boost::system::error_code ignored;
    socket_.close(ignored);
    place_.reset();
    if (on_stop_) {
        on_stop_(std::move(self));
    }
}

namespace {
constexpr std::size_t kInitialQueueCapacity = 8;
}

base::base(std::unique_ptr<session> session)
    : session_(std::move(session)), queue_(kInitialQueueCapacity) {
    if (session_ && session_->socket().is_open()) {
        boost::system::error_code ignored;
        session_->socket().set_option(boost::asio::ip::tcp::no_delay(true), ignored);
    }
}

base::~base() = default;

void base::stop() {
    if (session_) {
        session_->stop(shared_from_this());
    }
}

void base::end_with_reset() {
    if (session_) {
        session_->reset_on_close();
    }
    stop();
}

bool base::write_frame(const frame_map&) {
    return false;
}

bool base::write_list(const channel_map&, const std::vector<char>&) {
    return false;
}

bool base::write_state(int, const std::chrono::system_clock::time_point&) {
    return false;
}

bool base::async_write_message(std::vector<char> message, bool droppable) {
    return push_message(queued_message(std::move(message), droppable));
}

bool base::async_write_message(std::shared_ptr<const std::vector<char>> message, bool droppable) {
    return push_message(queued_message(std::move(message), droppable));
}

bool base::push_message(queued_message message) {
    if (!session_ || session_->is_stopped()) {
        return false;
    }
    if (message.droppable() && client_full_) {
        // Dropped as any frame that finds no room; a newer one goes once the client has read.
        return true;
    }
    if (message.droppable()) {
        make_room_for_frame(message.size());
    }
    // What is in flight is not counted against the bounds: any single message may be sent.
    const auto waiting_bytes = queued_bytes_ - in_flight_bytes_ + message.size();
    const auto waiting_messages = queue_.size() - in_flight_;
    if (in_flight_ > 0 &&
        (waiting_bytes > limit_.max_bytes || waiting_messages >= limit_.max_messages)) {
        end_with_reset();
        return false;
    }
    if (message.droppable()) {
        ++waiting_frames_;
        waiting_frame_bytes_ += message.size();
    }
    if (queue_.full()) {
        queue_.set_capacity(queue_.capacity() * 2);
    }
    queued_bytes_ += message.size();
    queue_.push_back(std::move(message));
    if (in_flight_ == 0) {
        async_write_message();
    }
    return true;
}

void base::make_room_for_frame(std::size_t size) {
    auto oldest = queue_.begin() + static_cast<std::ptrdiff_t>(in_flight_);
    while (waiting_frames_ > 0 && (waiting_frames_ >= limit_.frame_messages ||
                                   waiting_frame_bytes_ + size > limit_.frame_bytes)) {
        oldest = std::find_if(oldest, queue_.end(),
                              [](const queued_message& m) { return m.droppable(); });
        const auto dropped = oldest->size();
        queued_bytes_ -= dropped;
        waiting_frame_bytes_ -= dropped;
        --waiting_frames_;
        oldest = queue_.erase(oldest);
    }
}

// Everything waiting leaves in one write (up to a bound), so a client that fell behind costs one
// system call per turn of the loop, not one per message.
void base::async_write_message() {
    if (queue_.empty() || !session_ || in_flight_ > 0) {
        return;
    }
    gather_.clear();
    const auto count = std::min(queue_.size(), kMaxGathered);
    for (std::size_t i = 0; i < count; ++i) {
        const auto& message = queue_[i];
        gather_.push_back(message.buffer());
        in_flight_bytes_ += message.size();
        if (message.droppable()) {
            --waiting_frames_;
            waiting_frame_bytes_ -= message.size();
        }
    }
    in_flight_ = count;
    // A view, not the vector: the write keeps a copy of its buffer sequence, and a copied
    // vector would cost every client an allocation per frame. The list stays as it is until
    // the write ends, since no other write starts before.
    boost::asio::async_write(
        session_->socket(), std::span<const boost::asio::const_buffer>(gather_),
        [this](const boost::system::error_code& error, std::size_t) { return next_piece(error); },
        [self = shared_from_this()](const boost::system::error_code& error, std::size_t) {
            self->on_write(error);
        });
}

// The write's handler holds the session, so the condition may use it. It is asked before the
// first piece and after every piece the kernel took; a client that stopped reading leaves it
// unasked while the write waits.
std::size_t base::next_piece(const boost::system::error_code& error) {
    last_progress_ = std::chrono::steady_clock::now();
    return error ? 0 : boost::asio::detail::default_max_transfer_size;
}

void base::note_drain(std::chrono::steady_clock::time_point now) {
    const auto queued = in_flight_ > 0 && session_
                            ? kernel_send_queue(session_->socket().native_handle())
                            : std::nullopt;
    if (queued && kernel_queued_ && *queued < *kernel_queued_) {
        last_progress_ = now;
    }
    kernel_queued_ = queued;
}

const base::client_socket* base::wants_look(std::chrono::steady_clock::time_point now) {
    if (client_ == client_place::elsewhere || !connected()) {
        return nullptr;
    }
    // Nothing went out since the last look and nothing waited then: the client has read all.
    if (in_flight_ == 0 && client_unread_ == 0 && last_progress_ <= last_look_) {
        client_read_at_ = now;
        return nullptr;
    }
    if (!client_socket_) {
        boost::system::error_code error;
        const auto client = session_->socket().remote_endpoint(error);
        const auto ours = error ? client : session_->socket().local_endpoint(error);
        if (error) {
            return nullptr;
        }
        // The kernel files the client's socket under its own family, ends unmapped.
        client_socket_ = client_socket{{unmapped(client.address()), client.port()},
                                       {unmapped(ours.address()), ours.port()}};
    }
    return &*client_socket_;
}

void base::note_client(std::chrono::steady_clock::time_point now, const tcp_socket_facts* found) {
    last_look_ = now;
    if (!found) {
        // Not known here at the first look: the client is on another machine (or the
        // diagnostics cannot be had), and our own queue tells as before. Once found, a miss
        // means the client's socket is closing; the write fails soon.
        if (client_ == client_place::unknown) {
            client_ = client_place::elsewhere;
        }
        return;
    }
    client_ = client_place::here;
    // Without the received count (an old kernel), a fall of the unread bytes shows reading.
    const std::uint64_t read =
        found->received && *found->received >= found->unread ? *found->received - found->unread : 0;
    const bool reading = found->unread == 0 ||
                         (found->received ? read > client_read_ : found->unread < client_unread_);
    if (reading) {
        client_read_at_ = now;
    }
    client_read_ = read;
    client_unread_ = found->unread;
    client_full_ = found->unread >= kMostUnreadByClient;
}

void base::note_no_look() {
    client_ = client_place::unknown;
    client_unread_ = 0;
    client_full_ = false;
}

void base::look_at_client(tcp_socket_looks& looks, std::chrono::steady_clock::time_point now) {
    const auto* client = wants_look(now);
    if (client == nullptr) {
        return;
    }
    const auto found = looks.find(client->own, client->other, true);
    if (found || looks.answered()) {
        note_client(now, found ? &*found : nullptr);
    } else {
        note_no_look();
    }
}

std::optional<std::chrono::steady_clock::time_point> base::behind_since() const {
    if (client_ == client_place::here) {
        return client_unread_ > 0 ? std::optional(client_read_at_) : std::nullopt;
    }
    return in_flight_ > 0 ? std::optional(last_progress_) : std::nullopt;
}

void base::on_write(const boost::system::error_code& error) {
    if (error) {
        stop();
        return;
    }
    last_progress_ = std::chrono::steady_clock::now();
    queued_bytes_ -= in_flight_bytes_;
    queue_.erase_begin(in_flight_);
    in_flight_ = 0;
    in_flight_bytes_ = 0;
    if (!queue_.empty()) {
        async_write_message();
    } else if (stop_when_sent_) {
        stop();
    } else {
        all_sent();
    }
}

boost::asio::ip::tcp::endpoint base::remote_endpoint() const {
    return connected() ? session_->peer() : boost::asio::ip::tcp::endpoint();
}

void base::shutdown_socket() {
    // A close that resets needs no shutdown first, which would queue an end behind what the
    // client left unread.
    if (session_ && session_->socket().is_open() && !session_->resets_on_close()) {
        boost::system::error_code ignored;
        session_->socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    }
}

void base::stop_when_sent() {
    if (queue_.empty()) {
        stop();
    } else {
        stop_when_sent_ = true;
    }
}

} // namespace QTX::io
