#include "services/console/session_console.hpp"

#include "lua/lua_state.hpp"
#include "net/wire/message.hpp"
#include "net/wire/message_read.hpp"
#include "services/common/endpoint_text.hpp"
#include "services/common/service.hpp"

#include <boost/asio/post.hpp>
#include <utility>

namespace QTX::veltra {

session_console::session_console(std::unique_ptr<io::session> connection,
                                 std::shared_ptr<lua_state> lua,
                                 boost::asio::any_io_executor lua_executor,
                                 std::shared_ptr<held_back_lines> log_limit)
    : base(std::move(connection)), lua_(std::move(lua)), lua_executor_(std::move(lua_executor)),
      log_limit_(std::move(log_limit)) {}

session_console::~session_console() = default;

void session_console::start() {
    if (!session_) {
        return;
    }
    write_reply(Service::description::type_to_xml(Service::console));
}

void session_console::stop() {
    // Before the socket closes: whoever sees the connection end finds its chunk given up.
    open_.reset();
    base::stop();
}

void session_console::all_sent() {
    if (session_ && !session_->is_stopped()) {
        read_request();
    }
}

bool session_console::idle() const {
    if (!waiting_ || !session_ || session_->is_stopped()) {
        return false;
    }
    // Bytes the loop has not turned to yet are a request on its way too.
    boost::system::error_code ignored;
    return session_->socket().available(ignored) == 0;
}

void session_console::read_request() {
    waiting_ = true;
    request_.wait(session_->socket().native_handle(), std::chrono::steady_clock::now());
    session_->socket().async_wait(
        boost::asio::ip::tcp::socket::wait_read,
        [self = std::static_pointer_cast<session_console>(shared_from_this())](
            const boost::system::error_code& error) {
            self->waiting_ = false;
            if (error || self->session_->is_stopped()) {
                self->stop();
                return;
            }
            self->read_message();
        });
}

bool session_console::request_stalled(std::chrono::steady_clock::time_point now,
                                      std::chrono::steady_clock::duration limit) {
    return connected() && request_.stalled(session_->socket().native_handle(), now, limit);
}

void session_console::read_message() {
    io::detail::async_read_message(
        session_->socket(), incoming_, kMaxRequestSize,
        [self = std::static_pointer_cast<session_console>(shared_from_this())](
            const boost::system::error_code& error, std::size_t size) {
            self->handle_read_body(error, size);
        });
}

void session_console::handle_read_body(const boost::system::error_code& error, std::size_t size) {
    request_.done();
    if (error || session_->is_stopped()) {
        stop();
        return;
    }
    idle_since_ = std::chrono::steady_clock::now();
    // An empty request runs nothing and gets no reply.
    if (size == 0) {
        read_request();
        return;
    }
    if (!chunk_.adopt(std::move(incoming_), kMaxRequestSize)) {
        refuse_long_chunk();
        return;
    }
    if (chunk_.size() > kAlwaysParsedSize && chunk_.surely_incomplete()) {
        answer(frame(std::string(1, lua_state::status_incomplete) + "[string \"" + kChunkName +
                     "\"]: the chunk is not complete yet near <eof>\n"));
        return;
    }
    run_chunk();
}

session_console::framed_reply session_console::frame(const std::string& reply) {
    if (reply.empty()) {
        return {};
    }
    return {true, io::detail::make_message(reply.begin(), reply.end())};
}

void session_console::answer(framed_reply reply) {
    // The chunk may have stopped this very session (a quit from the console), or the service
    // stopped while the chunk waited for the core thread.
    if (!connected()) {
        return;
    }
    if (!reply.made) {
        read_request();
        return;
    }
    const bool incomplete = !reply.message.empty() &&
                            reply.message[io::kMessageHeaderSize] == lua_state::status_incomplete;
    if (!write_framed(std::move(reply.message))) {
        return;
    }
    if (incomplete) {
        chunk_.end_line();
    } else {
        chunk_.clear();
    }
}

bool session_console::write_reply(const std::string& reply) {
    return write_framed(io::detail::make_message(reply.begin(), reply.end()));
}

bool session_console::write_framed(std::vector<char> message) {
    if (message.empty()) {
        // A reply too long for the length field cannot be sent.
        stop();
        return false;
    }
    // The server's stall check sees whether the client takes it.
    return async_write_message(std::move(message));
}

void session_console::refuse_long_chunk() {
    const std::string peer = endpoint_text(remote_endpoint());
    log_limit_->line(log::log_entry::warn, "console: chunks refused as too long", peer,
                     "console: a chunk continued past ", kMaxRequestSize, " bytes from ", peer,
                     " was refused; the connection is closed");
    chunk_.clear();
    if (write_reply(std::string(1, lua_state::status_error) + "the chunk is longer than " +
                    std::to_string(kMaxRequestSize) + " bytes; the connection is closed\n")) {
        stop_when_sent();
    }
}

void session_console::run_chunk() {
    // The job touches nothing of the session but what it was handed, and does not keep it: a
    // session lives and ends on its own loop only. One whose connection has ended by the chunk's
    // turn (the service stopped) has nobody to answer, so its chunk does not run. The chunk itself
    // is handed over, not copied, and comes back with the reply, to be continued when it is
    // incomplete: a request waiting for the core thread is held once. The session reads nothing
    // more until the reply is sent.
    std::weak_ptr<session_console> weak =
        std::static_pointer_cast<session_console>(shared_from_this());
    auto run = [weak, open = std::weak_ptr<const bool>(open_), lua = lua_,
                chunk = std::exchange(chunk_, {}),
                back = session_->socket().get_executor()]() mutable {
        if (open.expired()) {
            return;
        }
        std::string reply;
        {
            const detail::chunk_interrupt::scope watched(lua->native(), lua->interrupt());
            // Chunks from a client are text: a binary chunk could break the interpreter.
            reply = lua->command_line(chunk.text(), kChunkName, lua_chunk_mode::text);
        }
        boost::asio::post(back, [weak, framed = frame(reply), chunk = std::move(chunk)]() mutable {
            if (const auto self = weak.lock()) {
                self->chunk_ = std::move(chunk);
                self->answer(std::move(framed));
            }
        });
    };
    boost::asio::post(lua_executor_, std::move(run));
}

} // namespace QTX::veltra
