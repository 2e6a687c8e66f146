#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace QTX::zeroconf::wifi {

// One access point that the wireless interface can see.
struct scan_info {
    std::string hwid;
    std::string essid;
    // Value 2: the network asks for WPA or RSN security. No other bit is set by the scan.
    std::uint32_t flags = 0;
    std::int32_t signal = 0;
    std::int32_t channel = 0;

    bool operator==(const scan_info&) const = default;
};

inline constexpr std::uint32_t scan_flag_secured = 2;

// Runs the wireless tool's scan of "wlan0" through sudo (never prompting for a password) and
// lists the infrastructure networks it reports, in its order. Any failure gives an empty list.
std::vector<scan_info> scan();

namespace detail {

// How long a scan may take before the tool is stopped and the scan counts as failed.
inline constexpr std::chrono::milliseconds scan_time_limit{std::chrono::seconds{30}};

// scan() with its time limit given.
std::vector<scan_info> scan_within(std::chrono::milliseconds limit);

// The records that the tool's output text describes.
std::vector<scan_info> parse_scan_output(std::string_view output);

} // namespace detail

} // namespace QTX::zeroconf::wifi
