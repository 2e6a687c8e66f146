/*
 * Runs the opening and closing of a remote bus session as a chain in which the first failed step
 * returns false, with one string carrying each command out and its answer back.
 */
#include "sources/remote_bus_probe.hpp"

#include "net/wire/sdk_client.hpp"
#include "sources/bus_protocol.hpp"

#include <chrono>

namespace QTX::veltra {

namespace {

constexpr std::chrono::milliseconds kProbeTimeout{100};
// Units from this version on are spoken to in JSON.
constexpr std::uint64_t kLastXmlVersion = 299999;

// Writes the message and reads the answer into the same string.
bool exchange(io::sdk_client& client, std::string& message) {
    return client.write(message) && client.read(message);
}

} // namespace

bool connect_to_remote_bus(zeroconf::ip::service_info unit) {
    io::sdk_client client;
    client.read_timeout = kProbeTimeout;
    client.write_timeout = kProbeTimeout;
    if (!client.connect(unit.address.to_string(), std::to_string(unit.port))) {
        return false;
    }
    std::string greeting;
    if (!client.read(greeting)) {
        return false;
    }
    std::uint64_t version = 0;
    // Decides the format of both commands: 299999 still gets XML and 300000 gets JSON. A greeting
    // without a readable version falls back to XML instead of failing the probe.
    const bool json = bus_protocol::parse_version(greeting, version) && version > kLastXmlVersion;
    if (!client.write(bus_protocol::raw_request())) {
        return false;
    }
    std::string message = bus_protocol::construct_command(bus_protocol::Command::connect, json, {});
    bus_protocol::connection_info info;
    if (!exchange(client, message) || !bus_protocol::parse_connection_info(message, info)) {
        return false;
    }
    message = bus_protocol::construct_command(bus_protocol::Command::close, json, {});
    // The answer to close only has to arrive; its content is not examined.
    return exchange(client, message);
}

} // namespace QTX::veltra
