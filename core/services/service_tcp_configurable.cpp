/*
 * Registers six TCP services by name while namespace-scope constants are initialised, so nothing
 * has to call into this code. Each entry pairs a service group with a factory, and a server is
 * built only when that factory is invoked with a site.
 */
#include "services/service_tcp_configurable.hpp"

#include "manager/service_maker.hpp"

namespace QTX::veltra {

namespace {

template <typename Server> service_maker data_service() {
    return {service_group::data, [](const service_site& site) -> std::shared_ptr<io::net_service> {
                return std::make_shared<Server>(site.executor, site.hub, site.address, site.port);
            }};
}

service_maker console_service() {
    // Unlike the data servers, the console joins the control group and also takes the Lua state,
    // so it cannot use the template above.
    return {service_group::control,
            [](const service_site& site) -> std::shared_ptr<io::net_service> {
                return std::make_shared<console_server>(site.executor, site.lua, site.address,
                                                        site.port, site.hub);
            }};
}

// Made known to the service command when the core is loaded.
[[maybe_unused]] const bool registered = [] {
    register_service_maker("monitor", data_service<monitor_server>());
    register_service_maker("device_configurable", data_service<configurable_server>());
    register_service_maker("device_preview", data_service<preview_server>());
    register_service_maker("device_sensor", data_service<sensor_server>());
    register_service_maker("device_raw", data_service<raw_server>());
    register_service_maker("console", console_service());
    return true;
}();

} // namespace

} // namespace QTX::veltra
