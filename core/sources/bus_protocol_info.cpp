/*
 * Extracts what a peer says about itself from its messages: the greeting's version, the details
 * sent on accepting a client, and the text of an error. The functions hand the text to the shared
 * message readers, check the element type, then pick entries out of the resulting map. Versions
 * become one comparable number: texts from 2.5 on are split into their parts, older ones are
 * mapped to a fixed step.
 */
#include "sources/bus_protocol.hpp"
#include "sources/bus_protocol_read.hpp"

#include <array>
#include <charconv>
#include <limits>
#include <optional>
#include <vector>

namespace QTX::veltra::bus_protocol {

namespace {

// Version texts before 2.5 are compared as whole strings, byte by byte, as units have always
// done it: "10.0" sorts before "2.0" and so counts as too old.
struct version_step {
    const char* from;
    std::uint64_t number;
};
constexpr std::array<version_step, 4> kFixedVersions{
    {{"2.0", 200000}, {"2.2", 200200}, {"2.3", 200300}, {"2.4", 200400}}};
constexpr const char* kNumberedFrom = "2.5";
constexpr std::uint64_t kNumberedBase = 200500;
// With minor at most 999 and patch at most 99, the lower part reaches at most 99999, so it never
// carries into the major's multiples of 100000.
constexpr std::uint32_t kMaxMinor = 999;
constexpr std::uint32_t kMaxPatch = 99;

// Unsigned decimal integers separated by dots, the whole text and nothing else.
std::optional<std::vector<std::uint32_t>> split_numbers(const std::string& text) {
    std::vector<std::uint32_t> numbers;
    const char* at = text.data();
    const char* const end = at + text.size();
    while (true) {
        std::uint32_t value = 0;
        const auto [next, error] = std::from_chars(at, end, value);
        // from_chars takes no sign or space and reports overflow; an empty part, as in 2..1 or
        // after a trailing dot, also ends here.
        if (error != std::errc() || next == at) {
            return std::nullopt;
        }
        numbers.push_back(value);
        if (next == end) {
            return numbers;
        }
        if (*next != '.') {
            return std::nullopt;
        }
        at = next + 1;
    }
}

std::uint64_t numbered_version(const std::string& text) {
    const auto numbers = split_numbers(text);
    if (!numbers || numbers->size() != 3 || (*numbers)[1] > kMaxMinor ||
        (*numbers)[2] > kMaxPatch) {
        // Text that isn't exactly three in-range numbers counts as 2.5.0: both 2.5 and 2.6.1-beta
        // give 200500, while 3.1.4 gives 300104.
        return kNumberedBase;
    }
    return std::uint64_t{(*numbers)[0]} * 100000 + std::uint64_t{(*numbers)[1]} * 100 +
           (*numbers)[2];
}

std::string entry_or_empty(const entries& values, const std::string& key) {
    const auto it = values.find(key);
    return it == values.end() ? std::string() : it->second;
}

} // namespace

bool parse_version(const std::string& text, std::uint64_t& version) {
    std::string type;
    entries values;
    if (!parse_message(text, type, values) || type != Element::Service) {
        return false;
    }
    const std::string v = entry_or_empty(values, Attribute::Version);
    if (v.empty()) {
        return false;
    }
    if (v >= kNumberedFrom) {
        version = numbered_version(v);
        return true;
    }
    // Highest step first, so the first match is the closest one below: 2.3.7 gives 200300, and
    // 2.10.3 gives 200000 because its text sorts before 2.2.
    for (auto step = kFixedVersions.rbegin(); step != kFixedVersions.rend(); ++step) {
        if (v >= step->from) {
            version = step->number;
            return true;
        }
    }
    // A version below 2.0, such as 1.9, sets the number to 0 and fails; the earlier failures leave
    // it untouched.
    version = 0;
    return false;
}

bool parse_connection_info(const std::string& text, connection_info& info) {
    std::string type;
    entries values;
    if (!parse_message(text, type, values) || type != Element::State) {
        return false;
    }
    info.hostname = entry_or_empty(values, Attribute::Hostname);
    info.serial_number = entry_or_empty(values, Attribute::SerialNumber);
    info.uuid = entry_or_empty(values, Attribute::Uuid);
    info.mask = entry_or_empty(values, Attribute::Mask);
    info.handshake = entry_or_empty(values, Attribute::Handshake);
    // Only the hostname is required; the other fields are empty when absent, and info is already
    // overwritten when this returns false.
    return !info.hostname.empty();
}

bool parse_error_message(const std::string& text, std::string& message) {
    entries values;
    if (is_json(text)) {
        message.clear();
        const bool match = state_match(text, State::Error, values);
        if (match) {
            message = entry_or_empty(values, Attribute::Message);
        }
        return match;
    }
    if (is_xml(text)) {
        message.clear();
        if (!state_match(text, State::Error, values)) {
            return false;
        }
        // The XML form carries the message as the element's text, not as an attribute.
        boost::property_tree::ptree tree;
        // state_match yields only the attributes, so the text is parsed a second time to reach the
        // element's own text.
        if (!detail::read_xml_tree(text, tree) || tree.empty()) {
            return false;
        }
        message = tree.get<std::string>(Element::State, std::string());
        return true;
    }
    return false;
}

} // namespace QTX::veltra::bus_protocol
