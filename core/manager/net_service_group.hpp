#pragma once

#include "net/wire/net_service.hpp"

#include <boost/asio/io_context.hpp>
#include <memory>
#include <mutex>
#include <vector>

namespace QTX::veltra {

// An event loop whose waiting handlers can be dropped before it is destroyed. What one loop's
// handlers hold may live on another (a stop queued on the core loop holds the console, whose
// sockets are on its connections' loop, and the console counts work on the core loop), so each
// loop of a set drops what waits on it before any of them is destroyed.
class service_loop : public boost::asio::io_context {
public:
    // Destroys every handler still waiting, unrun; the loop runs nothing more. No thread may be
    // running it.
    void drop_waiting() { shutdown(); }
};

// Network services that share one event loop and one thread. The loop runs without a work guard:
// it returns as soon as no service has anything pending. A host's quit may stop the group on its
// own thread while the core thread adds services or winds the group down, so the list is locked.
class net_service_group {
public:
    net_service_group() = default;
    net_service_group(const net_service_group&) = delete;
    net_service_group& operator=(const net_service_group&) = delete;

    // Services are built on this executor so that their sockets and timers belong to the loop.
    boost::asio::io_context::executor_type get_executor() { return io.get_executor(); }
    boost::asio::io_context& context() { return io; }

    // Holds a started service.
    void add_service(std::shared_ptr<io::net_service> service);
    // Has every held service stopped on the group's own thread: at once when called from inside
    // the loop, queued otherwise. Each queued stop holds its own reference to its service.
    void stop();
    // Has this one service stopped on the group's own thread, as stop() does.
    void stop(std::shared_ptr<io::net_service> service);
    // Drops the group's references to its services.
    void clear();
    // Drops the handlers still waiting on the loop (service_loop::drop_waiting).
    void drop_waiting() { io.drop_waiting(); }
    std::size_t size() const;

private:
    service_loop io;
    mutable std::mutex mutex;
    std::vector<std::shared_ptr<io::net_service>> services;
};

} // namespace QTX::veltra
