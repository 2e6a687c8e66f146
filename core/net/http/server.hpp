#pragma once

#include "net/http/connection.hpp"
#include "net/http/connection_manager.hpp"
#include "net/http/request_handler.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <string>

namespace QTX::http::server {

// A small HTTP/1.x server: one request per connection, answered by the routes registered on
// it. All of it, routes included, runs on the thread that runs the I/O context.
class server : public std::enable_shared_from_this<server> {
public:
    // Listens on the address (an IPv6 or IPv4 text, empty for every IPv4 interface) and port.
    // Throws boost::system::system_error naming the step that failed.
    server(boost::asio::io_context& io_context, const std::string& address, unsigned short port,
           const std::string& server_name, const request_handler::resolver_type& resolver,
           const connection_limits& limits = {});
    server(const server&) = delete;
    server& operator=(const server&) = delete;

    // Runs the I/O context until it runs out of work.
    void run();
    // Waits for the next clients; the server must be held by a shared pointer.
    void start();
    void stop();

    // False when the method and extension already have a route, which then stays.
    bool add_handler(const std::string& method, const std::string& extension,
                     const request_handler::route_type& handler);
    // The names a request's Host and Origin may carry; set before start.
    void set_host_policy(io::host_policy policy);

    void handle_accept(const boost::system::error_code& ec);
    void handle_stop();

    // The port the acceptor is bound to (the one the system chose for port 0).
    unsigned short port() const;
    // Connections open now; read it on the I/O thread.
    std::size_t connection_count() const { return connection_manager_.size(); }

private:
    // Wakes the connections' sweep while there are connections; an idle server does not wake.
    void arm_sweep();
    void accept_waiting();
    void pause_accepting(const boost::system::error_code& ec);
    // Hands an accepted descriptor to a new connection.
    void admit(int fd);

    boost::asio::io_context& io_context_;
    boost::asio::ip::tcp::acceptor acceptor_;
    // Holds the next accept back while the process is out of descriptors or memory.
    boost::asio::steady_timer accept_pause_;
    connection_manager connection_manager_;
    boost::asio::steady_timer sweep_timer_;
    bool sweeping_ = false;
    boost::asio::ip::tcp protocol_ = boost::asio::ip::tcp::v4();
    request_handler request_handler_;
    connection_limits limits_;
};

} // namespace QTX::http::server
