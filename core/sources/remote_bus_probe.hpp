#pragma once

#include "net/wire/ip.hpp"

namespace QTX::veltra {

// Checks that a discovered unit answers the remote bus: greeting, raw channel request, connect
// with the unit's own description, close. Every step waits at most 100 ms; nothing is logged
// and no shared state changes.
bool connect_to_remote_bus(zeroconf::ip::service_info unit);

} // namespace QTX::veltra
