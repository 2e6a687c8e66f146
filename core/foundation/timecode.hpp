#pragma once

#include <cstdint>
#include <string>

namespace QTX::utility {

// The SMPTE time code of a frame counter. A plain record: its producer sets the fields.
template <typename T> struct timecode {
    // 1 is the first frame of the day; 0 stands for the last frame of the previous day.
    std::uint64_t frame = 0;
    bool drop_frame = false;
    // Integer frames per second (30 for 29.97 material).
    std::uint64_t nominal_rate = 30;
    // True frames per second (30000/1001 for 29.97 material).
    T rate = 30;

    // "hh:mm:ss:ff", or "hh:mm:ss;ff" when counting drop-frame. Empty for a rate that gives no
    // whole frame per day (zero, negative, not finite or absurdly high).
    std::string to_string() const;
};

extern template struct timecode<double>;

} // namespace QTX::utility
