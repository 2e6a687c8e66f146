#include "services/console/session_console.hpp"

#include "lua/lua_state.hpp"
#include "net/wire/message.hpp"
#include "net/wire/message_read.hpp"
#include "services/common/service.hpp"

#include <boost/asio/write.hpp>

namespace QTX::veltra {

session_console::session_console(std::unique_ptr<io::session> connection,
                                 std::shared_ptr<lua_state> lua)
    : base(std::move(connection)), lua_(std::move(lua)) {}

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

void session_console::read_request() {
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
    // An empty request runs nothing and gets no reply.
    if (size == 0) {
        read_request();
        return;
    }
    chunk_.append(session_->buffer().data(), size);
    const std::string reply = run_chunk();
    if (reply.empty()) {
        read_request();
        return;
    }
    // The chunk may have stopped this very session (a quit from the console).
    if (session_->is_stopped()) {
        return;
    }
    auto& buffer = session_->buffer();
    buffer.clear();
    io::detail::copy_message(reply.begin(), reply.end(), buffer);
    if (buffer.empty()) {
        // A reply too long for the length field cannot be sent.
        stop();
        return;
    }
    write_buffer(&session_console::handle_write_response);
    if (reply.front() == lua_state::status_incomplete) {
        chunk_.push_back('\n');
    } else {
        chunk_.clear();
    }
}

std::string session_console::run_chunk() {
    const detail::chunk_interrupt::scope watched(lua_->native(), lua_->interrupt());
    // Chunks from a client are text: a binary chunk could break the interpreter.
    return lua_->command_line(chunk_, kChunkName, lua_chunk_mode::text);
}

} // namespace QTX::veltra
