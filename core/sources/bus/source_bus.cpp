// The remote bus source: the slots of the source interface and the session with a remote unit
// (opening, identification, closing, shutdown).
#include "sources/bus/source_bus.hpp"

#include "foundation/log_limited.hpp"
#include "foundation/path_time_text.hpp"
#include "foundation/public.hpp"
#include "foundation/quote.hpp"
#include "foundation/real_number.hpp"
#include "foundation/uuid.hpp"
#include "net/wire/ip.hpp"
#include "net/wire/sdk_client.hpp"
#include "shared_data/shared_data.hpp"
#include "sources/bus/connect_failure.hpp"
#include "sources/bus_controller_range.hpp"
#include "sources/bus_handshake_key.hpp"

#include <boost/asio/error.hpp>
#include <charconv>
#include <chrono>

namespace QTX::veltra::source {

namespace {

namespace bp = bus_protocol;

constexpr const char* kBusType = "bus";
constexpr const char* kLoopback = "127.0.0.1";
constexpr const char* kLocationSuffix = ",'Host Location'";
constexpr std::uint64_t kLocationPrecision = 8;

// Remote versions that change what the session does.
constexpr std::uint64_t kTreeCommandVersion = 200300;
constexpr std::uint64_t kHandshakeVersion = 200500;
constexpr std::uint64_t kLastXmlVersion = 299999;

std::string version_text(std::uint64_t version) {
    if (version == 0) {
        return "unknown";
    }
    return std::to_string(version / 100000) + "." + std::to_string(version / 100 % 1000) + "." +
           std::to_string(version % 100);
}

// The whole text as an int; none for anything else.
bool parse_int(const std::string& text, int& out) {
    int value = 0;
    const char* end = text.data() + text.size();
    const auto [at, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || at != end) {
        return false;
    }
    out = value;
    return true;
}

// A challenge of its own for every connection, so that an answer recorded from one proves nothing
// on the next; empty when the system's random source fails (a unit that must prove itself is
// then refused).
std::string fresh_challenge() {
    utility::uuid value;
    std::string text;
    if (value.from_random()) {
        value.to_string(text);
    }
    return text;
}

// Names the unit the way the user gave it, with the address it was found at.
std::string unit_text(const std::string& uri, const boost::asio::ip::address_v4& address) {
    const std::string found = address.to_string();
    return uri.empty() || uri == found ? found : uri + " (" + found + ")";
}

void log_connect_failure(const std::string& unit, int port, const std::string& cause) {
    log::log_error("remote data source at ", unit, ", port ", port, ": ", cause);
}

std::string location_text(const std::vector<double>& location) {
    format::real_number<double> number(kLocationPrecision);
    std::string text;
    for (const double value : location) {
        if (!text.empty()) {
            text += ",";
        }
        text += number.to_string(value);
    }
    return text + kLocationSuffix;
}

} // namespace

bus::bus(std::shared_ptr<shared_data> hub)
    : hub_(std::move(hub)), forwarder_(std::make_shared<state_forwarder>()) {}

bus::~bus() {
    close_source();
}

int bus::get_plugin_api_version() const {
    return plugin::ApiVersion;
}

std::string bus::get_plugin_name() const {
    return kBusType;
}

bool bus::is_realtime_source() const {
    return true;
}

bool bus::is_accelerometer_source() const {
    return false;
}

bool bus::is_bus_source() const {
    return true;
}

std::uint64_t bus::get_hardware_version() const {
    return hardware_version_;
}

double bus::compute_gselect(double r) {
    return bus_controller_range(hardware_version_, r);
}

double bus::compute_time_step(double) {
    return time_step_;
}

bool bus::update_settings(const imu_settings_t&) {
    return false;
}

bool bus::flush_stream() {
    return false;
}

bool bus::write_eeprom(std::vector<configuration_node>&, std::vector<imu_eeprom_t>&) {
    return false;
}

bool bus::get_channel_list(std::vector<std::string>& names) const {
    names.clear();
    for (const auto& node : nodes_) {
        names.push_back(node.name);
    }
    return !names.empty();
}

std::string bus::error_string() const {
    return {};
}

std::string bus::command(bp::Command which, const bp::entries& values) const {
    return bp::construct_command(which, json_, values);
}

bool bus::read_message(std::string& message) {
    return client_ && client_->read(message);
}

bool bus::write_message(const std::string& message) {
    return client_ && client_->write(message);
}

bool bus::send_command(std::string& message) {
    if (write_message(message)) {
        return read_message(message);
    }
    // A unit that took no data gets no wait for an answer. One that hung up may have sent its
    // error before it went (a unit refusing every client does not read the command): that is
    // read, at once, since the link has ended; the call fails under the read's outcome.
    const bool gone = client_ && client_->last_error() != boost::asio::error::timed_out;
    if (!gone || !read_message(message)) {
        message.clear();
    }
    return false;
}

void bus::log_error_state(const std::string& answer) {
    std::string message;
    if (bp::parse_error_message(answer, message) && !message.empty()) {
        log::log_limited(log_limit_, log::log_entry::error, "remote data source: error states",
                         address_, message);
    }
}

bool bus::connect_to_source(const std::string& uri,
                            const std::unordered_map<std::string, int>& options) {
    int port = kDefaultPort;
    if (const auto found = options.find(kPortOption);
        found != options.end() && found->second >= 0) {
        port = found->second;
    }
    boost::asio::ip::address_v4 address;
    if (uri.empty()) {
        address = boost::asio::ip::make_address_v4(kLoopback);
    } else if (zeroconf::ip::is_address(uri)) {
        address = zeroconf::ip::make_address(uri);
        if (zeroconf::ip::get_address_on_network(address).is_unspecified()) {
            log_connect_failure(uri, port, "no route to host (no local network reaches it)");
            return false;
        }
    } else if (hub_) {
        address = hub_->get_host_address(uri, std::to_string(port));
    }
    if (address.is_unspecified()) {
        log_connect_failure(uri, port, "host not found");
        return false;
    }
    if (!connect(address, port, true)) {
        log_connect_failure(unit_text(uri, address), port, failure_);
        if (hub_) {
            hub_->erase_host_address(address);
        }
        return false;
    }
    return true;
}

bool bus::connect(const boost::asio::ip::address_v4& address, int port, bool log_errors) {
    trees_.clear();
    failure_.clear();
    if (!open_session(address, port)) {
        failure_ = connection_failure(client_->last_error(), kConnectTimeout);
        client_.reset();
        close_source();
        return false;
    }
    if (!read_greeting()) {
        failure_ = greeting_failure(client_->last_error(), kSessionTimeout);
        close_source();
        return false;
    }
    if (!identify(address, port, log_errors) || !read_device_information(log_errors)) {
        return false;
    }
    const std::uint64_t version = forwarder_->version();
    if (trees_.empty() && version >= kTreeCommandVersion && !read_tree_document(log_errors)) {
        return false;
    }
    if (trees_.empty()) {
        fetch_tree_document();
    }
    apply_local_definition();
    if (version < kHandshakeVersion) {
        // Older units cannot prove who they are; they are still served, but never silently.
        log::log_line(log::log_entry::warn, "remote data source ", basic_quote<std::string>(name_),
                      " at ", address_, " accepted without verification, version ",
                      version_text(version));
    }
    return true;
}

bool bus::open_session(const boost::asio::ip::address_v4& address, int port) {
    // A state listener left from an earlier session must not feed this one.
    listener_.disconnect();
    forwarder_ = std::make_shared<state_forwarder>();
    json_ = false;
    client_ = std::make_unique<io::sdk_client>();
    client_->read_timeout = kConnectTimeout;
    client_->write_timeout = kConnectTimeout;
    client_->connect_timeout = kConnectTimeout;
    client_->max_message_size = static_cast<std::uint32_t>(bp::kMaxDocumentSize);
    if (!client_->connect(address.to_string(), std::to_string(port))) {
        return false;
    }
    client_->read_timeout = kSessionTimeout;
    client_->write_timeout = kSessionTimeout;
    return true;
}

bool bus::read_greeting() {
    std::string greeting;
    if (!read_message(greeting)) {
        // A unit that greets late is still served; one whose greeting was cut or that hung up is
        // not, as nothing it sends can be read as a message any more.
        return client_->readable();
    }
    std::uint64_t version = 0;
    bp::parse_version(greeting, version);
    forwarder_->set_version(version);
    write_message(bp::raw_request());
    // Every unit that got the request streams its raw channels when no mask is set: as 16-bit
    // words before 2.4, as floats after. Both layouts need the slots the request selects.
    const bool selected =
        shared_data::xml_configurable_to_active(bp::raw_request(), raw_configurable_);
    raw_applied_ = selected && version <= kLastRawVersion;
    json_ = version > kLastXmlVersion;
    return true;
}

bool bus::identify(const boost::asio::ip::address_v4& address, int port, bool log_errors) {
    bp::entries values;
    if (hub_) {
        if (const auto location = hub_->get_location(); location.size() == 3) {
            values[bp::Attribute::Location] = location_text(location);
        }
    }
    // The unit answers whatever it is sent.
    const std::string challenge = fresh_challenge();
    if (!challenge.empty()) {
        values[bp::Attribute::Handshake] = challenge;
    }
    values[bp::Attribute::Timestamp] = to_string(utc_now());
    values[bp::Attribute::Version] = Public::Version;
    std::string answer = command(bp::Command::connect, values);
    if (!send_command(answer) || !bp::state_match(answer, bp::State::Connected)) {
        failure_ =
            request_failure(bp::Command::connect, client_->last_error(), kSessionTimeout, answer);
        if (log_errors) {
            log_error_state(answer);
        }
        close_source();
        return false;
    }
    bp::connection_info info;
    bp::parse_connection_info(answer, info);
    name_ = info.hostname.empty() ? address.to_string() : info.hostname;
    uuid_ = info.uuid;
    parse_int(info.mask, remote_mask_);
    if (forwarder_->version() >= kHandshakeVersion) {
        const auto key = hub_ ? bp::read_handshake_key(*hub_) : bp::default_handshake_key();
        if (!bp::verify_handshake(key, uuid_, challenge, info.handshake)) {
            failure_ = info.handshake.empty() ? "handshake failed (the unit gave no answer to it)"
                                              : "handshake failed";
            if (log_errors) {
                log::log_error("failed to verify remote data source");
            }
            close_source();
            return false;
        }
    }
    address_ = address.to_string();
    port_ = port;
    return true;
}

bool bus::exchange_document(bp::Command which, const bp::entries& values, std::string& document,
                            bool log_errors) {
    std::string answer;
    const bool answered =
        write_message(command(which, values)) && read_message(document) && read_message(answer);
    if (answered && bp::state_match(answer, bp::State::Connected)) {
        return true;
    }
    if (answered) {
        failure_ = request_failure(which, {}, kSessionTimeout, answer);
    } else if (std::string message; bp::parse_error_message(document, message)) {
        failure_ = request_failure(which, {}, kSessionTimeout, document);
    } else {
        failure_ = request_failure(which, client_->last_error(), kSessionTimeout, document);
    }
    if (log_errors) {
        // A unit that refuses may send its error in place of the document.
        log_error_state(answered ? answer : document);
    }
    close_source();
    return false;
}

bool bus::close_source() {
    bool closed = false;
    if (client_) {
        if (!client_->last_error()) {
            std::string answer = command(bp::Command::close, {});
            if (!send_command(answer) || !bp::state_match(answer, bp::State::Closed)) {
                log_error_state(answer);
            }
        }
        boost::system::error_code shutdown_error;
        boost::system::error_code close_error;
        client_->socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, shutdown_error);
        client_->socket().close(close_error);
        client_.reset();
        name_.clear();
        address_.clear();
        port_ = 0;
        nodes_.clear();
        bus_id_.clear();
        bus_name_.clear();
        closed = !shutdown_error && !close_error;
    }
    listener_.disconnect();
    // A change still on its way to the old queue lands where nobody reads it.
    forwarder_->clear();
    forwarder_ = std::make_shared<state_forwarder>();
    json_ = false;
    trees_.clear();
    return closed;
}

bool bus::remote_shutdown() {
    if (!client_) {
        return false;
    }
    std::string answer = command(bp::Command::shutdown, {});
    if (send_command(answer) && bp::state_match(answer, bp::State::Shutdown)) {
        return true;
    }
    log_error_state(answer);
    close_source();
    return false;
}

} // namespace QTX::veltra::source
