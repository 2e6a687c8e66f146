#include "foundation/path_time_text.hpp"
#include "manager/manager.hpp"
#include "net/wifi/wifi_scan.hpp"
#include "shared_data/shared_data.hpp"

#include <chrono>

// The networks around the unit: the Wi-Fi networks in range joined with the stored ones, and the
// other units that discovery found.
namespace QTX::veltra {

namespace {

constexpr const char* kScanTimeToLive = "wifi_scan_ttl";
constexpr int kDefaultScanTimeToLive = 300;
// A network that announces WPA or RSN security is listed with this type.
constexpr int kSecuredType = 2;

lua_wifi network_from(const zeroconf::wifi::scan_info& entry) {
    lua_wifi network;
    network.hwid = entry.hwid;
    network.essid = entry.essid;
    network.signal = entry.signal;
    network.channel = entry.channel;
    network.type = (entry.flags & zeroconf::wifi::scan_flag_secured) != 0
                       ? kSecuredType
                       : static_cast<int>(entry.flags & 1u);
    return network;
}

} // namespace

bool manager::command_set_wifi(const std::string& hwid, const std::string& essid,
                               const std::string& password) {
    return hub->store_wifi(hwid, essid, password);
}

bool manager::command_reset_wifi() {
    hub->erase_wifi();
    return true;
}

std::unique_ptr<lua_usertype_list<lua_wifi>> manager::command_wifi_list() {
    int time_to_live = kDefaultScanTimeToLive;
    if (!hub->read_system_value<int>(kScanTimeToLive, time_to_live)) {
        time_to_live = kDefaultScanTimeToLive;
    }
    const format::time_point now = utc_now();
    std::vector<lua_wifi> networks;
    {
        std::lock_guard lock(wifi_cache_mutex);
        if (now - wifi_cache_time < std::chrono::seconds(time_to_live)) {
            networks = wifi_cache;
        } else {
            // Stale: the networks of the scan below expire one time to live from now.
            wifi_cache_time = now;
            wifi_cache.clear();
        }
    }
    if (networks.empty()) {
        // A stop must not wait for a scan that does not end.
        for (const auto& entry : zeroconf::wifi::scan([this] { return !is_quitting(); })) {
            networks.push_back(network_from(entry));
        }
        if (networks.empty()) {
            return nullptr;
        }
        std::lock_guard lock(wifi_cache_mutex);
        wifi_cache = networks;
    }

    // The stored networks are joined anew on every listing, so a password stored since the scan
    // shows at once.
    std::vector<shared_data::wifi_network> asked;
    asked.reserve(networks.size());
    for (const lua_wifi& network : networks) {
        asked.push_back({network.hwid, network.essid});
    }
    std::vector<std::optional<shared_data::stored_wifi>> stored;
    hub->read_wifi_credentials(asked, stored);
    for (std::size_t i = 0; i < networks.size() && i < stored.size(); ++i) {
        if (stored[i]) {
            networks[i].has_password = stored[i]->has_password;
            networks[i].active = stored[i]->active;
        }
    }
    auto list = std::make_unique<lua_usertype_list<lua_wifi>>();
    list->items = std::move(networks);
    return list;
}

std::unique_ptr<lua_usertype_list<lua_zeroconf>> manager::command_zeroconf_list() {
    const shared_data::host_table hosts = hub->get_hostname_map();
    if (hosts.empty()) {
        return nullptr;
    }
    auto list = std::make_unique<lua_usertype_list<lua_zeroconf>>();
    list->items.reserve(hosts.size());
    for (const auto& [address, host] : hosts) {
        list->items.push_back({host.name, host.hostname, address.to_string(), host.port});
    }
    return list;
}

} // namespace QTX::veltra
