#include "foundation/log_line.hpp"
#include "manager/manager.hpp"
#include "manager/manager_lua_private.hpp"
#include "manager/service_maker.hpp"
#include "shared_data/shared_data.hpp"

#include <boost/system/system_error.hpp>
#include <exception>
#include <string>

namespace QTX::veltra {

namespace {
constexpr const char* kBindLocalSetting = "_bind_local_service";
constexpr const char* kLoopback = "127.0.0.1";
} // namespace

// Services exist only when a script asks for them; which run, and on which ports, is the
// script's choice alone.
std::unique_ptr<lua_service> manager::command_service(const std::string& name, int port) {
    ++services_asked;
    service_site site;
    if (int local = 0; hub->read_system_value<int>(kBindLocalSetting, local) && local > 0) {
        site.address = kLoopback;
    }
    const auto maker = find_service_maker(name);
    if (!maker || !maker->make) {
        service_failure = "no service is named " + command::quote_text(name);
        return nullptr;
    }
    auto& group = maker->group == service_group::control ? control : data;
    site.executor = group.get_executor();
    site.connections_executor = console_connections.get_executor();
    // Only the low 16 bits name a port; the record keeps the number as it was asked for.
    site.port = static_cast<unsigned short>(static_cast<unsigned>(port) & 0xffffu);
    site.hub = hub;
    site.lua = lua;
    std::shared_ptr<io::net_service> service;
    try {
        service = maker->make(site);
    } catch (const boost::system::system_error& e) {
        // The port is taken or not allowed: the script gets nil and decides.
        service_failure = command::quote_text(name) + " on port " + std::to_string(port) + ", " +
                          e.code().message();
        return nullptr;
    } catch (const std::exception& e) {
        service_failure = command::quote_text(name) + ", " + e.what();
        return nullptr;
    }
    if (!service) {
        service_failure = "service " + command::quote_text(name) + " could not be made";
        return nullptr;
    }
    service->start();
    group.add_service(service);
    // The quit stopped the services there were; one made after it (later in the chunk that
    // quit) would keep its loop, and so the run, going for ever. Checked after it is held, so a
    // quit from another thread either stops it with the rest or is seen here.
    if (is_quitting()) {
        group.stop(service);
    }
    return std::make_unique<lua_service>(lua_service{name, port});
}

bool manager::created_none_of_its_services() const {
    if (services_asked == 0 || control.size() + data.size() > 0 || is_quitting()) {
        return false;
    }
    log::log_line(QTX::log::log_entry::error, "failed to create any of the ", services_asked,
                  " services asked for, the last: ", service_failure);
    return true;
}

} // namespace QTX::veltra
