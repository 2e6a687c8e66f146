#include "manager/net_service_group.hpp"

#include <boost/asio/dispatch.hpp>
#include <utility>

namespace QTX::veltra {

void net_service_group::add_service(std::shared_ptr<io::net_service> service) {
    if (service) {
        services.push_back(std::move(service));
    }
}

void net_service_group::stop() {
    for (const auto& service : services) {
        boost::asio::dispatch(io, [held = service] { held->stop(); });
    }
}

void net_service_group::clear() {
    services.clear();
}

} // namespace QTX::veltra
