#include "services/register_services.hpp"

#include "manager/service_maker.hpp"
#include "services/common/host_policy_settings.hpp"
#include "services/http/service_http.hpp"
#include "services/service_tcp_configurable.hpp"

namespace QTX::veltra {

namespace {

template <typename Server> service_maker data_service() {
    return {service_group::data, [](const service_site& site) -> std::shared_ptr<io::net_service> {
                return std::make_shared<Server>(site.executor, site.hub, site.address, site.port);
            }};
}

// The monitor's WebSocket answers the same names as the HTTP service, from the same settings.
service_maker monitor_service() {
    return {service_group::data, [](const service_site& site) -> std::shared_ptr<io::net_service> {
                auto server = std::make_shared<monitor_server>(site.executor, site.hub,
                                                               site.address, site.port);
                auto policy = std::make_shared<const io::host_policy>(
                    site.hub ? host_policy_from_settings(*site.hub) : io::host_policy());
                server->configure_session = [policy](io::base& session) {
                    if (auto* monitor = dynamic_cast<session_monitor*>(&session)) {
                        monitor->set_host_policy(policy);
                    }
                };
                return server;
            }};
}

// The console belongs to the control group and runs its chunks on the core thread, but its
// connections are served on a loop of their own: a command that waits on a unit for seconds
// holds the core thread, and a client that connects meanwhile must still be greeted within its
// time; on the data loop, reading a request of tens of MiB would hold up every data stream.
service_maker console_service() {
    return {service_group::control,
            [](const service_site& site) -> std::shared_ptr<io::net_service> {
                return std::make_shared<console_server>(site.connections_executor, site.lua,
                                                        site.address, site.port, site.hub,
                                                        site.executor);
            }};
}

service_maker http_maker() {
    return {service_group::control,
            [](const service_site& site) -> std::shared_ptr<io::net_service> {
                return std::make_shared<http_service>(site.executor, site.hub, site.lua,
                                                      site.address, site.port);
            }};
}

} // namespace

void register_services() {
    register_service_maker("monitor", monitor_service());
    register_service_maker("device_configurable", data_service<configurable_server>());
    register_service_maker("device_preview", data_service<preview_server>());
    register_service_maker("device_sensor", data_service<sensor_server>());
    register_service_maker("device_raw", data_service<raw_server>());
    register_service_maker("console", console_service());
    register_service_maker("http", http_maker());
}

} // namespace QTX::veltra
