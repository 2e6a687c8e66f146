#include "net/http/connection.hpp"

#include "foundation/lower_case.hpp"
#include "net/http/connection_manager.hpp"
#include "net/http/request_handler.hpp"

#include <algorithm>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <optional>

namespace QTX::http::server {

namespace {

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

void connection::start() {
    arm_deadline(limits_.head_timeout);
    read_more();
}

void connection::refuse(reply::status_type status) {
    reply_ = reply::stock_reply(status, request_handler_.server_name());
    write_reply();
}

void connection::stop() {
    deadline_ = clock::time_point::max();
    boost::system::error_code ec;
    socket_.close(ec);
    if (ec) {
        throw boost::system::system_error(ec, "close");
    }
}

void connection::read_more() {
    socket_.async_read_some(
        boost::asio::buffer(buffer_),
        [self = shared_from_this()](const boost::system::error_code& ec, std::size_t bytes) {
            self->handle_read(ec, bytes);
        });
}

void connection::handle_read(const boost::system::error_code& ec, std::size_t bytes) {
    if (replying_ || ec == boost::asio::error::operation_aborted) {
        return;
    }
    if (ec) {
        end();
        return;
    }
    try {
        std::optional<bool> outcome;
        for (std::size_t i = 0; i < bytes && !outcome; ++i) {
            outcome = request_parser_.consume(request_, buffer_[i]);
        }
        if (outcome) {
            answer(*outcome);
            return;
        }
        // The head is complete: the body gets its own time, and the connection is no longer one
        // that an endless head could be.
        if (!reading_body_ && request_parser_.in_body()) {
            reading_body_ = true;
            head_complete();
            arm_deadline(limits_.request_timeout);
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
            boost::system::error_code ec;
            return socket_.local_endpoint(ec).address();
        };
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
    head_complete();
    // The connection closes after every reply; HTTP/1.1 clients are told so.
    const bool says_connection =
        std::any_of(reply_.headers.begin(), reply_.headers.end(), [](const header& h) {
            return veltra::equal_ignoring_case(h.name, "Connection");
        });
    if (!says_connection) {
        reply_.headers.push_back(header{"Connection", "close"});
    }
    arm_deadline(limits_.reply_timeout);
    boost::asio::async_write(
        socket_, reply_.to_buffers(reply_head_),
        [self = shared_from_this()](const boost::system::error_code& ec, std::size_t bytes) {
            self->handle_write(ec, bytes);
        });
}

void connection::handle_write(const boost::system::error_code& ec, std::size_t) {
    if (ec == boost::asio::error::operation_aborted) {
        return;
    }
    if (!ec && reply_.file) {
        write_piece();
        return;
    }
    if (!ec) {
        boost::system::error_code ignored;
        socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    }
    end();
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
    // A client that takes no piece for the reply time is closed.
    arm_deadline(limits_.reply_timeout);
    boost::asio::async_write(
        socket_, boost::asio::buffer(piece_),
        [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
            self->handle_write_piece(ec);
        });
}

void connection::handle_write_piece(const boost::system::error_code& ec) {
    if (ec == boost::asio::error::operation_aborted) {
        return;
    }
    if (ec) {
        end();
        return;
    }
    write_piece();
}

void connection::arm_deadline(std::chrono::milliseconds after) {
    deadline_ = clock::now() + after;
}

void connection::deadline_passed() {
    deadline_ = clock::time_point::max();
    if (!socket_.is_open()) {
        return;
    }
    if (replying_) {
        end();
        return;
    }
    try {
        boost::system::error_code ignored;
        socket_.cancel(ignored);
        reply_ = reply::stock_reply(reply::request_timeout, request_handler_.server_name());
        write_reply();
    } catch (...) {
        end();
    }
}

void connection::head_complete() {
    if (head_key_ != 0) {
        connection_manager_.head_complete(*this);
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
