#pragma once

#include "net/wire/net_service.hpp"
#include "net/wire/peer_user_policy.hpp"
#include "net/wire/session.hpp"
#include "services/common/held_back_lines.hpp"
#include "services/tcp/connection_gate.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace QTX::veltra {

class lua_state;
class shared_data;

// The console service's listener: one Session per accepted connection, all over the manager's
// one Lua state. The listener and its connections are served on the loop of the executor it is
// built on (in the service, the console's own loop, on a thread of its own); chunks run on the
// Lua executor (the core thread in the service), so a command that holds the core thread keeps no
// client from being accepted and greeted, and reading a large request holds up no data stream.
// While the service serves it keeps the Lua executor's loop running, as a listener on that loop
// would. A session leaves the list when its connection ends. The manager's own quit or restart, and
// the service's stop, interrupt a chunk that does not end by itself; a quit or restart that a
// client merely announces on the hub does not, or every later chunk of the shared state would fail
// until the next start. A program of this machine is served only when it runs as the service's own
// user, root or a user the setting "service_allow_uid" lists: the console runs whatever it is sent
// as the service's user. When the service is full, the connection that has waited longest for a
// request, of which nothing has come, gives way to a new one.
template <typename Session> class lua_server final : public io::net_service {
public:
    // Without a Lua executor the chunks run on `executor`'s loop too.
    lua_server(boost::asio::any_io_executor executor, std::shared_ptr<lua_state> lua,
               const std::string& address, unsigned short port,
               std::shared_ptr<shared_data> hub = nullptr,
               boost::asio::any_io_executor lua_executor = {});

    // Both may be called on any thread; the work itself is done on the service's loop.
    void start() override;
    void stop() override;
    void start_accept();

    boost::asio::ip::tcp::endpoint local_endpoint() const;
    // Service thread only.
    std::size_t size() const { return sessions_.size(); }
    // Set before start (the setting "service_connection_limit").
    void set_connection_limit(std::size_t limit) { gate_ = detail::connection_gate(limit); }
    // A request that stopped coming, or a reply (the description included) the client has not
    // taken, for this long ends the connection with a reset: neither holds a place, a reply's
    // memory or the kernel's queues for a client that stopped taking part. An idle connection,
    // that took every reply and sends nothing, keeps its place. Set before start.
    static constexpr std::chrono::seconds kStallTimeout{10};
    void set_stall_timeout(std::chrono::milliseconds timeout) { stall_timeout_ = timeout; }

private:
    // On the service's loop.
    void stop_serving();
    void handle_accept(const boost::system::error_code& error, boost::asio::ip::tcp::socket socket);
    void erase(const std::shared_ptr<io::base>& session);
    // The peer is one the console serves; logs the refusal of one it does not.
    bool serves(boost::asio::ip::tcp::socket& socket);
    // Ends the session idle longest; false when none is idle.
    bool make_room();
    // Ends the sessions whose request or reply stalled, then waits for the next look.
    void end_stalled();
    void arm_stall_check();

    // A session holds its place among the connections until it stops (not until its last
    // handler has run), so the place of one that gave way is free at once.
    struct held_session {
        std::shared_ptr<Session> session;
        std::shared_ptr<void> place;
    };

    std::shared_ptr<lua_state> lua_;
    boost::asio::any_io_executor lua_executor_;
    // Work counted on the Lua executor's loop from start until the service stops: the core
    // loop ends when nothing waits on it, and the console's connections wait on another.
    boost::asio::any_io_executor lua_work_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::steady_timer accept_pause_;
    boost::asio::steady_timer stall_check_;
    std::chrono::milliseconds stall_timeout_ = kStallTimeout;
    // The looks at the sockets of clients on this machine: what their programs read of a reply.
    io::tcp_socket_looks socket_looks_;
    std::vector<std::shared_ptr<Session>> stalled_;
    detail::connection_gate gate_;
    io::peer_user_policy users_;
    std::vector<held_session> sessions_;
    // The lines peers cause, of the server and its sessions alike: all on the service's loop, so
    // one limiter per server needs no lock. A flood at several services is still a line a second
    // per service and kind.
    std::shared_ptr<held_back_lines> log_limit_;
};

class session_console;
extern template class lua_server<session_console>;

} // namespace QTX::veltra
