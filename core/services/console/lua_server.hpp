#pragma once

#include "net/wire/net_service.hpp"
#include "net/wire/session.hpp"
#include "services/tcp/connection_gate.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <string>
#include <vector>

namespace QTX::veltra {

class lua_state;
class shared_data;

// The console service's listener: one Session per accepted connection, all over the manager's
// one Lua state, on the control services' loop (the core thread). A session leaves the list
// when its connection ends. The manager's own quit or restart, and the service's stop, interrupt a
// chunk that does not end by itself; a quit or restart that a client merely announces on the hub
// does not, or every later chunk of the shared state would fail until the next start.
template <typename Session> class lua_server final : public io::net_service {
public:
    lua_server(boost::asio::any_io_executor executor, std::shared_ptr<lua_state> lua,
               const std::string& address, unsigned short port,
               std::shared_ptr<shared_data> hub = nullptr);

    void start() override;
    void stop() override;
    void start_accept();

    boost::asio::ip::tcp::endpoint local_endpoint() const;
    // Service thread only.
    std::size_t size() const { return sessions_.size(); }
    // Set before start (the setting "service_connection_limit").
    void set_connection_limit(std::size_t limit) { gate_ = detail::connection_gate(limit); }

private:
    void handle_accept(const boost::system::error_code& error, boost::asio::ip::tcp::socket socket);
    void erase(const std::shared_ptr<io::base>& session);

    std::shared_ptr<lua_state> lua_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::steady_timer accept_pause_;
    detail::connection_gate gate_;
    std::vector<std::shared_ptr<io::base>> sessions_;
};

class session_console;
extern template class lua_server<session_console>;

} // namespace QTX::veltra
