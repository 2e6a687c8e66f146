/*
 * Keeps the group's list of services under a lock that is held just long enough to add, copy, swap
 * or count, so stopping and releasing services happen outside it.
 */
#include "manager/net_service_group.hpp"

#include <boost/asio/dispatch.hpp>
#include <utility>

namespace QTX::veltra {

void net_service_group::add_service(std::shared_ptr<io::net_service> service) {
    if (service) {
        std::lock_guard lock(mutex);
        services.push_back(std::move(service));
    }
}

void net_service_group::stop() {
    std::vector<std::shared_ptr<io::net_service>> held;
    {
        std::lock_guard lock(mutex);
        held = services;
    }
    // Dispatched without the lock: from inside the loop the stop runs at once, and may log.
    for (auto& service : held) {
        stop(std::move(service));
    }
}

void net_service_group::stop(std::shared_ptr<io::net_service> service) {
    // The handler owns a reference, so a clear() before the loop reaches it does not destroy the
    // service.
    boost::asio::dispatch(io, [service = std::move(service)] { service->stop(); });
}

void net_service_group::clear() {
    // Declared outside the locked block, so the last references fall after the mutex is free
    // again.
    std::vector<std::shared_ptr<io::net_service>> dropped;
    {
        std::lock_guard lock(mutex);
        dropped.swap(services);
    }
}

std::size_t net_service_group::size() const {
    std::lock_guard lock(mutex);
    return services.size();
}

} // namespace QTX::veltra
