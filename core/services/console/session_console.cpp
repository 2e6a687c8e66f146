#include "services/console/session_console.hpp"

#include "lua/lua_state.hpp"
#include "net/wire/message.hpp"
#include "net/wire/message_read.hpp"
#include "services/common/endpoint_text.hpp"
#include "services/common/service.hpp"

#include <boost/asio/write.hpp>

namespace QTX::veltra {

session_console::session_console(std::unique_ptr<io::session> connection,
                                 std::shared_ptr<lua_state> lua,
                                 std::shared_ptr<held_back_lines> log_limit)
    : base(std::move(connection)), lua_(std::move(lua)), log_limit_(std::move(log_limit)) {}

session_console::~session_console() = default;

void session_console::start() {
    if (!session_) {
        return;
    }
    const auto text = Service::description::type_to_xml(Service::console);
    io::detail::copy_message(text.begin(), text.end(), session_->buffer());
    write_buffer(&session_console::handle_write_handshake);
}

void session_console::write_buffer(
    void (session_console::*handler)(const boost::system::error_code&)) {
    boost::asio::async_write(session_->socket(), boost::asio::buffer(session_->buffer()),
                             [self = std::static_pointer_cast<session_console>(shared_from_this()),
                              handler](const boost::system::error_code& error, std::size_t) {
                                 ((*self).*handler)(error);
                             });
}

void session_console::handle_write_handshake(const boost::system::error_code& error) {
    if (error) {
        stop();
        return;
    }
    read_request();
}

void session_console::handle_write_response(const boost::system::error_code& error) {
    handle_write_handshake(error);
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

void session_console::read_message() {
    io::detail::async_read_message(
        session_->socket(), session_->buffer(), kMaxRequestSize,
        [self = std::static_pointer_cast<session_console>(shared_from_this())](
            const boost::system::error_code& error, std::size_t size) {
            self->handle_read_body(error, size);
        });
}

void session_console::handle_read_body(const boost::system::error_code& error, std::size_t size) {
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
    if (!chunk_.append(std::string_view(session_->buffer().data(), size), kMaxRequestSize)) {
        refuse_long_chunk();
        return;
    }
    const bool waits_for_more = chunk_.size() > kAlwaysParsedSize && chunk_.surely_incomplete();
    const std::string reply = waits_for_more ? std::string(1, lua_state::status_incomplete) +
                                                   "[string \"" + kChunkName +
                                                   "\"]: the chunk is not complete yet near <eof>\n"
                                             : run_chunk();
    if (reply.empty()) {
        read_request();
        return;
    }
    // The chunk may have stopped this very session (a quit from the console).
    if (session_->is_stopped()) {
        return;
    }
    write_reply(reply, &session_console::handle_write_response);
    if (reply.front() == lua_state::status_incomplete) {
        chunk_.end_line();
    } else {
        chunk_.clear();
    }
}

void session_console::write_reply(
    const std::string& reply, void (session_console::*handler)(const boost::system::error_code&)) {
    auto& buffer = session_->buffer();
    buffer.clear();
    io::detail::copy_message(reply.begin(), reply.end(), buffer);
    if (buffer.empty()) {
        // A reply too long for the length field cannot be sent.
        stop();
        return;
    }
    write_buffer(handler);
}

void session_console::refuse_long_chunk() {
    const std::string peer = endpoint_text(remote_endpoint());
    log_limit_->line(log::log_entry::warn, "console: chunks refused as too long", peer,
                     "console: a chunk continued past ", kMaxRequestSize, " bytes from ", peer,
                     " was refused; the connection is closed");
    chunk_.clear();
    write_reply(std::string(1, lua_state::status_error) + "the chunk is longer than " +
                    std::to_string(kMaxRequestSize) + " bytes; the connection is closed\n",
                &session_console::handle_write_last);
}

void session_console::handle_write_last(const boost::system::error_code&) {
    stop();
}

std::string session_console::run_chunk() {
    const detail::chunk_interrupt::scope watched(lua_->native(), lua_->interrupt());
    // Chunks from a client are text: a binary chunk could break the interpreter.
    return lua_->command_line(chunk_.text(), kChunkName, lua_chunk_mode::text);
}

} // namespace QTX::veltra
