#include "net/http/server.hpp"

#include "foundation/close_on_exec.hpp"
#include "net/wire/accept_retry.hpp"

#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

namespace QTX::http::server {

namespace {

constexpr int listen_backlog = 4096;
// Connections taken from the backlog before other handlers get their turn.
constexpr int accept_batch = 64;

void throw_on(const boost::system::error_code& ec, const char* step) {
    if (ec) {
        throw boost::system::system_error(ec, step);
    }
}

// IPv6 first (a "%" suffix names the scope), then IPv4; empty is the IPv4 wildcard.
boost::asio::ip::address parse_address(const std::string& text) {
    if (text.empty()) {
        return boost::asio::ip::address_v4::any();
    }
    boost::system::error_code ec;
    const auto v6 = boost::asio::ip::make_address_v6(text, ec);
    if (!ec) {
        return v6;
    }
    const auto v4 = boost::asio::ip::make_address_v4(text, ec);
    throw_on(ec, "address");
    return v4;
}

} // namespace

server::server(boost::asio::io_context& io_context, const std::string& address, unsigned short port,
               const std::string& server_name, const request_handler::resolver_type& resolver,
               const connection_limits& limits)
    : io_context_(io_context), acceptor_(io_context), accept_pause_(io_context),
      sweep_timer_(io_context), request_handler_(resolver, server_name), limits_(limits) {
    const boost::asio::ip::tcp::endpoint endpoint(parse_address(address), port);
    protocol_ = endpoint.protocol();
    boost::system::error_code ec;
    acceptor_.open(endpoint.protocol(), ec);
    throw_on(ec, "open");
    QTX::veltra::close_on_exec(acceptor_.native_handle());
    acceptor_.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true), ec);
    throw_on(ec, "set_option");
    acceptor_.bind(endpoint, ec);
    throw_on(ec, "bind");
    acceptor_.listen(listen_backlog, ec);
    throw_on(ec, "listen");
    // The backlog is drained until it is empty; an accept must then fail rather than block.
    acceptor_.non_blocking(true, ec);
    throw_on(ec, "non_blocking");
}

void server::run() {
    io_context_.run();
}

void server::start() {
    acceptor_.async_wait(boost::asio::ip::tcp::acceptor::wait_read,
                         [self = shared_from_this()](const boost::system::error_code& ec) {
                             self->handle_accept(ec);
                         });
}

void server::stop() {
    handle_stop();
}

bool server::add_handler(const std::string& method, const std::string& extension,
                         const request_handler::route_type& handler) {
    return request_handler_.add_route(method, extension, handler);
}

void server::set_host_policy(io::host_policy policy) {
    request_handler_.set_host_policy(std::move(policy));
}

void server::handle_accept(const boost::system::error_code& ec) {
    if (!acceptor_.is_open()) {
        return;
    }
    if (ec) {
        pause_accepting(ec);
        return;
    }
    accept_waiting();
}

// The listener's readiness is reported once per change: every connection waiting is taken
// before the next wait. Each is accepted non-blocking, so a client whose request is already
// there is answered without ever being registered with the reactor.
void server::accept_waiting() {
    for (int taken = 0; taken < accept_batch; ++taken) {
        const int fd =
            ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            const int error = errno;
            if (error == EAGAIN || error == EWOULDBLOCK) {
                start();
                return;
            }
            if (error == EINTR || error == ECONNABORTED) {
                continue;
            }
            pause_accepting(boost::system::error_code(error, boost::system::system_category()));
            return;
        }
        admit(fd);
    }
    boost::asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
        if (self->acceptor_.is_open()) {
            self->accept_waiting();
        }
    });
}

void server::pause_accepting(const boost::system::error_code& ec) {
    const auto delay = io::accept_retry_delay(ec);
    if (delay.count() == 0) {
        // The failure concerned one connection; the others are still waiting.
        boost::asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
            if (self->acceptor_.is_open()) {
                self->accept_waiting();
            }
        });
        return;
    }
    accept_pause_.expires_after(delay);
    accept_pause_.async_wait([self = shared_from_this()](const boost::system::error_code& e) {
        if (!e && self->acceptor_.is_open()) {
            self->accept_waiting();
        }
    });
}

void server::admit(int fd) {
    connection_ptr c;
    try {
        c = std::make_shared<connection>(io_context_, connection_manager_, request_handler_,
                                         limits_);
    } catch (...) {
        ::close(fd);
        return;
    }
    c->take(fd, protocol_);
    try {
        // A connection that is behind gives way to a new client, so no kind of stalled client
        // keeps others out; one moving at a sound rate never does, and the newcomer is refused.
        // A refused one makes room only for the next refusal: were the newcomer let in in its
        // place, every other newcomer of a flood would be let in past the limit.
        if (connection_manager_.admitted() >= limits_.max_connections) {
            connection_manager_.close_one_behind();
        }
        if (connection_manager_.admitted() >= limits_.max_connections) {
            connection_manager_.refuse(c, reply::service_unavailable);
        } else {
            connection_manager_.start(c);
        }
        arm_sweep();
    } catch (...) {
        // Nothing may leave a completion handler; this client is dropped. Held but never
        // started, it would keep its descriptor with no deadline to end it.
        try {
            connection_manager_.stop(c);
        } catch (...) {
            // Its descriptor closes with the object.
        }
    }
}

void server::arm_sweep() {
    if (sweeping_ || connection_manager_.size() == 0) {
        return;
    }
    sweeping_ = true;
    sweep_timer_.expires_after(connection_manager::sweep_period(limits_));
    sweep_timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        self->sweeping_ = false;
        if (!ec && self->acceptor_.is_open()) {
            self->connection_manager_.sweep();
            self->arm_sweep();
        }
    });
}

void server::handle_stop() {
    boost::system::error_code ec;
    accept_pause_.cancel();
    sweep_timer_.cancel();
    acceptor_.close(ec);
    // A listener that fails to close must not keep the connections open.
    connection_manager_.stop_all();
    throw_on(ec, "close");
}

unsigned short server::port() const {
    boost::system::error_code ec;
    return acceptor_.local_endpoint(ec).port();
}

} // namespace QTX::http::server
