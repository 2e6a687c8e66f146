#include "foundation/log_line.hpp"
#include "foundation/ptree_parse.hpp"
#include "foundation/real_number.hpp"
#include "foundation/url_encode.hpp"
#include "manager/manager.hpp"
#include "manager/manager_fromstring.hpp"
#include "manager/manager_lua_private.hpp"
#include "net/http/http_request.hpp"
#include "shared_data/shared_data.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

// Where the unit is, from the coordinates typed in or from an address that a geocoding web
// service turns into coordinates.
namespace QTX::veltra {

namespace {

constexpr const char* kGeocodeSetting = "geocode";
// The built-in service, chosen when the system is built; without one only the service the
// setting names is asked.
#ifndef VELTRA_GEOCODE_HOST
#define VELTRA_GEOCODE_HOST ""
#endif
constexpr std::string_view kBuiltInHost = VELTRA_GEOCODE_HOST;
constexpr const char* kBuiltInPrefix = "https://" VELTRA_GEOCODE_HOST "/geocode/?q=";
constexpr int kLabelDecimals = 2;

// The coordinates the text holds: latitude, longitude and elevation, or the first two with an
// elevation of 0.
bool coordinates_of(const std::string& text, std::vector<double>& values) {
    if (string_to_list(text, values, 3)) {
        return true;
    }
    if (string_to_list(text, values, 2)) {
        values.push_back(0);
        return true;
    }
    return false;
}

// The services to ask, in order: the one the setting names, then the built-in one. Empty when
// neither is there: a typed address never leaves the unit for a service nobody chose.
std::vector<std::string> geocoding_services(shared_data& hub) {
    std::vector<std::string> prefixes;
    if (!kBuiltInHost.empty()) {
        prefixes.emplace_back(kBuiltInPrefix);
    }
    if (std::string configured;
        hub.read_system_value<std::string>(kGeocodeSetting, configured) && !configured.empty() &&
        std::find(prefixes.begin(), prefixes.end(), configured) == prefixes.end()) {
        prefixes.insert(prefixes.begin(), configured);
    }
    return prefixes;
}

// The answer of the first service that gives one; every request demands TLS.
std::string ask_geocoding_services(const std::string& text,
                                   const std::vector<std::string>& prefixes) {
    const std::string query = encode_url(text);
    std::string body;
    for (const std::string& prefix : prefixes) {
        if (http_request(prefix + query).apply(body, true) && !body.empty()) {
            break;
        }
    }
    return body;
}

} // namespace

bool manager::command_geocode_address(const std::string& text, const std::string& name) {
    {
        std::lock_guard lock(preference_mutex);
        preference.location.name = text;
        preference.location.address.clear();
    }
    if (std::vector<double> values; coordinates_of(text, values)) {
        std::string label = name;
        if (label.empty()) {
            format::real_number<double> number(kLabelDecimals);
            number.set_separator(", ");
            label = number.to_string(values);
        }
        if (command_location(values[0], values[1], values[2], text, label)) {
            return true;
        }
        // Out of range as coordinates: perhaps an address after all.
    }

    const std::vector<std::string> services = geocoding_services(*hub);
    if (services.empty()) {
        log::log_line(QTX::log::log_entry::error,
                      "no geocoding service is configured; the setting \"", kGeocodeSetting,
                      "\" names one (a prefix such as https://host/geocode/?q=)");
        return false;
    }
    const std::string body = ask_geocoding_services(text, services);
    if (body.empty()) {
        log::log_line(QTX::log::log_entry::error, "failed to read from remote geocode database");
        return false;
    }
    lua_location answer;
    if (!from_string(body, answer)) {
        return false;
    }
    bool changed = false;
    if (!hub->set_location(answer.latitude, answer.longitude, answer.elevation, answer.address,
                           answer.name, false, changed)) {
        return false;
    }
    const std::vector<double> where = hub->get_location();
    if (where.size() != 3) {
        return true;
    }
    return command_location(where[0], where[1], where[2], name.empty() ? answer.address : name,
                            name);
}

} // namespace QTX::veltra
