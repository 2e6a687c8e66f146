#pragma once

#include "net/wire/net_service.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>
#include <string>

namespace QTX::veltra {

class lua_state;
class shared_data;

// The group whose event loop serves a service: control runs on the core thread (with Lua), data
// on the data thread.
enum class service_group { control, data };

// What the service command hands a maker: the group's executor, where to listen, and the
// objects a service may serve.
struct service_site {
    boost::asio::any_io_executor executor;
    // A loop on a thread of its own, for the connections of a control service that must be
    // served while a command holds the core thread, and apart from the data streams (the
    // console reads its requests and greets its clients there).
    boost::asio::any_io_executor connections_executor;
    std::string address;
    unsigned short port = 0;
    std::shared_ptr<shared_data> hub;
    std::shared_ptr<lua_state> lua;
};

// How the services of the layer above the manager make themselves known to the service command
// (services/register_services.cpp, called when the core starts): a maker builds a listening, not
// yet started service, or throws when it cannot listen.
struct service_maker {
    service_group group = service_group::data;
    std::function<std::shared_ptr<io::net_service>(const service_site&)> make;
};

// Registers the maker of a service name (names compare exactly); a later registration of the
// same name replaces the earlier one.
void register_service_maker(const std::string& name, service_maker maker);
// The maker of a name, or none.
std::shared_ptr<const service_maker> find_service_maker(const std::string& name);

} // namespace QTX::veltra
