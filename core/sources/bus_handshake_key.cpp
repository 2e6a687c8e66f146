/*
 * Builds the handshake pair from stored settings: it starts from the built-in pair and replaces
 * each half separately, so a configured phrase can go with the built-in constant.
 */
#include "sources/bus_handshake_key.hpp"

#include "shared_data/shared_data.hpp"

namespace QTX::veltra::bus_protocol {

handshake_key read_handshake_key(shared_data& hub) {
    handshake_key key = default_handshake_key();
    std::string text;
    if (hub.read_system_value<std::string>(HandshakePhraseSetting, text) && !text.empty()) {
        key.phrase = text;
    }
    text.clear();
    if (hub.read_system_value<std::string>(HandshakeConstantSetting, text) && !text.empty()) {
        key.constant = text;
    }
    return key;
}

} // namespace QTX::veltra::bus_protocol
