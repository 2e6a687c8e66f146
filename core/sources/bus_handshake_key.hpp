#pragma once

#include "sources/bus_protocol.hpp"

namespace QTX::veltra {
class shared_data;
}

namespace QTX::veltra::bus_protocol {

// The settings that hold the handshake pair; each half missing or empty is the built-in one.
inline const std::string HandshakePhraseSetting = "remote_bus_handshake_phrase";
inline const std::string HandshakeConstantSetting = "remote_bus_handshake_constant";

handshake_key read_handshake_key(shared_data& hub);

} // namespace QTX::veltra::bus_protocol
