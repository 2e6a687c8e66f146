#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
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
// keep_waiting, when given, is asked every check_interval while the tool runs: once it answers
// false the tool is stopped with its whole process group and the scan gives nothing.
std::vector<scan_info> scan(const std::function<bool()>& keep_waiting = {});

namespace detail {

// How long a scan may take before the tool is stopped and the scan counts as failed.
inline constexpr std::chrono::milliseconds scan_time_limit{std::chrono::seconds{30}};

// How often a running scan asks whether to keep waiting.
inline constexpr std::chrono::milliseconds check_interval{100};

// scan() with its time limit given.
std::vector<scan_info> scan_within(std::chrono::milliseconds limit,
                                   const std::function<bool()>& keep_waiting = {});

// The records that the tool's output text describes.
std::vector<scan_info> parse_scan_output(std::string_view output);

} // namespace detail

} // namespace QTX::zeroconf::wifi
