#pragma once

#include "services/console/lua_server.hpp"
#include "services/console/session_console.hpp"
#include "services/monitor/session_monitor.hpp"
#include "services/tcp/session_configurable.hpp"
#include "services/tcp/tcp_server.hpp"

namespace QTX::veltra {

// The TCP services a start-up script can ask for by name, and the group each one joins.
using monitor_server = tcp_server<session_monitor>;
using configurable_server = tcp_server<session_configurable<Service::configurable>>;
using preview_server = tcp_server<session_configurable<Service::preview>>;
using sensor_server = tcp_server<session_configurable<Service::sensor>>;
using raw_server = tcp_server<session_configurable<Service::raw>>;
using console_server = lua_server<session_console>;

} // namespace QTX::veltra
