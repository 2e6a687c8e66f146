#pragma once

#include "foundation/frame_rate.hpp"

#include <optional>
#include <string>

namespace QTX::veltra {

// The connect clock: seconds since the sources connected, or since a timecode was set, read on
// the monotonic clock. Not locked; its owner guards it.
struct system_timestamp {
    // Frames per second of the timecode the clock is shown in (30000/1001, drop-frame).
    static constexpr double kTimecodeRate = 29.970029970029973;
    static constexpr double kPeriod = 0.01;

    utility::frame_rate rate{kPeriod};
    // Seconds added to the clock's own reading.
    double offset = 0;
    // The timecode text last set; empty when none.
    std::string timecode;

    // Reads the clock; the first reading after creation starts it.
    double get_elapsed();
    // The clock as a drop-frame timecode; empty while no timecode is set.
    std::string get_timecode();
};

// The seconds a timecode "HH:MM:SS:FF" (or drop-frame "HH:MM:SS;FF") names at 29.97 frames per
// second; none for any other text. Digits are not range-checked.
std::optional<double> parse_timecode(const std::string& text);

} // namespace QTX::veltra
