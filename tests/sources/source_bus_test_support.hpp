#pragma once

// The remote bus source against the remote-unit emulator: a hub that holds a session id (the
// handshake's challenge), a source connected to an emulator, and test access to the members no
// session of the emulator reaches.

#include "sources/bus/source_bus.hpp"
#include "sources/remote_unit_emulator.hpp"
#include "sources/source_test_support.hpp"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace QTX::veltra::source {

struct bus_test_access {
    static void set_nodes(bus& source, std::vector<configuration_node> nodes) {
        source.nodes_ = std::move(nodes);
    }
    // A block layout of these channels: 16-bit words or floats.
    static void set_block(bus& source, int channels, bool words) {
        source.raw_configurable_.set_enabled(channels);
        source.raw_applied_ = words;
        source.remote_mask_ = 0;
    }
    static std::size_t queued(const bus& source) { return source.forwarder_->size(); }
    static const std::string& name(const bus& source) { return source.name_; }
    static const std::string& uuid(const bus& source) { return source.uuid_; }
};

} // namespace QTX::veltra::source

namespace source_bus_test {

using namespace std::chrono_literals;
using QTX::veltra::configuration_node;
using QTX::veltra::source::bus;
using QTX::veltra::source::bus_test_access;
using remote_unit_test::emulated_node;
using remote_unit_test::emulator_options;
using remote_unit_test::received_message;
using remote_unit_test::remote_unit_emulator;
using source_test::log_capture;
using source_test::node_t;

inline constexpr const char* kSessionUuid = "7c1d2e3f-4a5b-4c6d-8e9f-a0b1c2d3e4f5";
inline constexpr const char* kUnitUuid = "5a0c8e2e-6f3b-4c1d-9a7e-2b4d6f8a0c1e";

inline std::shared_ptr<QTX::veltra::shared_data> make_session_hub() {
    auto hub = source_test::make_hub();
    hub->write_system_nvp("_session_uuid", kSessionUuid);
    return hub;
}

// Options of a unit that speaks the version and proves itself with the hub's handshake pair.
inline emulator_options unit_options(const std::shared_ptr<QTX::veltra::shared_data>& hub,
                                     const std::string& version = "4.2.0") {
    emulator_options options;
    options.version = version;
    options.hub = hub;
    return options;
}

inline std::unordered_map<std::string, int> port_of(const remote_unit_emulator& unit) {
    return {{"port", unit.port()}};
}

// A port on 127.0.0.1 that nobody listens on for as long as this lives: bound, never listening,
// so a connection to it is refused. A port merely given back could be taken by another test
// program running alongside before the connection is tried.
class refusing_port {
public:
    refusing_port() : socket_(context_) {
        socket_.open(boost::asio::ip::tcp::v4());
        socket_.bind({boost::asio::ip::make_address_v4("127.0.0.1"), 0});
    }
    int port() const { return socket_.local_endpoint().port(); }

private:
    boost::asio::io_context context_;
    boost::asio::ip::tcp::socket socket_;
};

inline bool connect(bus& source, const remote_unit_emulator& unit) {
    return source.connect_to_source("127.0.0.1", port_of(unit));
}

// The commands the unit received with this name, in arrival order.
inline std::vector<received_message> commands(const remote_unit_emulator& unit,
                                              const std::string& name) {
    std::vector<received_message> found;
    for (auto& message : unit.received()) {
        if (message.type == "command" && message.name == name) {
            found.push_back(std::move(message));
        }
    }
    return found;
}

inline bool logged(const std::vector<log_capture::line>& lines, const std::string& text) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const auto& line) { return line.text.find(text) != std::string::npos; });
}

} // namespace source_bus_test
