// Other units of the same kind on the local network: the DNS-SD browser, the host table it fills
// (keyed by IPv4 address) and the look-up of a unit's address by its host name.
#include "configuration/configuration_io.hpp"
#include "foundation/environment.hpp"
#include "foundation/log_limited.hpp"
#include "foundation/quote.hpp"
#include "shared_data/shared_constants.hpp"
#include "shared_data/shared_data.hpp"

#include <algorithm>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/lexical_cast.hpp>
#include <locale>
#include <optional>

namespace QTX::veltra {

namespace {

using boost::asio::ip::address_v4;

constexpr const char* kUseRemoteBus = "use_remote_bus";
constexpr const char* kPinnedHosts = "zeroconf_hostname";
constexpr const char* kLocalDomain = ".local";
constexpr int kDefaultRemoteBusPort = 32076;
constexpr std::string_view kTwoAddressesKind = "host names found at two addresses";

bool same_host_name(const std::string& a, const std::string& b) {
    return boost::algorithm::iequals(a, b, std::locale());
}

template <typename T> std::optional<T> whole_text_as(const std::string& text) {
    try {
        return boost::lexical_cast<T>(text);
    } catch (const boost::bad_lexical_cast&) {
        return std::nullopt;
    }
}

} // namespace

void shared_data::start_zeroconf() {
    std::string enabled;
    if (utility::environment::read(std::string(Environment::Var::EnableRemoteBus), enabled) &&
        enabled == "0") {
        return;
    }
    discovery_backend backend;
    {
        std::lock_guard lock(host_mutex);
        backend = discovery;
    }
    auto started = std::make_unique<zeroconf::discover>(
        std::string(Default::DataServiceType),
        [this](zeroconf::ip::service_info info) { zeroconf_discover_callback(std::move(info)); },
        backend.calls != nullptr ? *backend.calls : zeroconf::library_dns_sd(), backend.limits);
    // The previous browser stops (and joins its thread) as it is replaced.
    browser = std::move(started);

    std::string use;
    if (!read_system_nvp(kUseRemoteBus, use) || !whole_text_as<int>(use)) {
        write_system_nvp(kUseRemoteBus, "1");
    }
}

void shared_data::stop_zeroconf() {
    browser.reset();
}

void shared_data::zeroconf_discover_callback(zeroconf::ip::service_info info) {
    // A unit that went away stays in the table: it is a hint, and a unit that cannot be reached
    // is dropped by whoever fails to reach it.
    if (info.removed == 0) {
        insert_host_address(info.address, info);
    }
    if (zeroconf::ip::is_valid(info)) {
        discovery_signal(info);
    }
}

bool shared_data::insert_host_address(address_v4 address, zeroconf::ip::service_info info) {
    // The table is a hint only (the remote bus proves a unit's identity by its handshake), but
    // two units answering to one name make look-ups by name ambiguous: say so.
    std::optional<address_v4> other;
    std::optional<log::repeat_limiter::held_back> passed;
    const std::string name = info.hostname;
    bool inserted = false;
    {
        std::lock_guard lock(host_mutex);
        auto found = hosts.find(address);
        const bool renamed = found == hosts.end() || !same_host_name(found->second.hostname, name);
        if (found != hosts.end()) {
            if (renamed) {
                host_names.remove(found->second.hostname, address);
            }
            found->second = std::move(info);
        } else {
            hosts.emplace(address, std::move(info));
            inserted = true;
        }
        if (renamed) {
            host_names.add(name, address);
            other = host_names.other_address(name, address);
        }
        // Any device of the network can announce names, as often as it likes.
        if (other) {
            passed =
                host_log_limit.admit(kTwoAddressesKind, log::repeat_limiter::clock::now(), name);
        }
    }
    if (other && passed) {
        log::log_held_back(log::log_entry::warn, kTwoAddressesKind, *passed);
        log::log_line(log::log_entry::warn, "host name ", basic_quote<std::string>(name),
                      " found at two addresses, ", other->to_string(), " and ",
                      address.to_string());
    }
    return inserted;
}

bool shared_data::erase_host_address(address_v4 address) {
    std::string pinned;
    read_system_nvp(kPinnedHosts, pinned);
    const auto list = zeroconf::ip::make_address_list(pinned);
    if (std::find(list.begin(), list.end(), address) != list.end()) {
        return true;
    }
    std::lock_guard lock(host_mutex);
    const auto found = hosts.find(address);
    if (found == hosts.end()) {
        return false;
    }
    host_names.remove(found->second.hostname, address);
    hosts.erase(found);
    return true;
}

shared_data::host_table shared_data::get_hostname_map() const {
    std::lock_guard lock(host_mutex);
    return hosts;
}

address_v4 shared_data::get_host_address(const std::string& name, const std::string& port) {
    const auto networks = zeroconf::ip::get_local_networks();
    name_resolver resolve;
    {
        std::lock_guard lock(host_mutex);
        for (const auto& [address, entry] : hosts) {
            if (same_host_name(entry.hostname, name) &&
                !zeroconf::ip::get_address_on_network(address, networks).is_unspecified()) {
                return address;
            }
        }
        resolve = discovery.resolve_name;
    }
    std::string lookup = name;
    if (!lookup.ends_with(kLocalDomain)) {
        lookup += kLocalDomain;
    }
    const address_v4 resolved =
        resolve ? resolve(lookup, port) : zeroconf::ip::resolve_name(lookup, port);
    if (!resolved.is_unspecified()) {
        zeroconf::ip::service_info info;
        info.hostname = lookup;
        info.port = whole_text_as<int>(port).value_or(kDefaultRemoteBusPort);
        info.address = resolved;
        insert_host_address(resolved, std::move(info));
    }
    return resolved;
}

void shared_data::set_discovery_backend(discovery_backend backend) {
    std::lock_guard lock(host_mutex);
    discovery = std::move(backend);
}

} // namespace QTX::veltra
