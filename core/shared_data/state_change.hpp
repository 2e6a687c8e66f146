#pragma once

#include <array>
#include <chrono>
#include <string>
#include <string_view>

namespace QTX::veltra {

// One event of the system's state: what happened, when (UTC), and an optional argument. Every
// listener that keeps it takes a copy.
struct state_change {
    enum Code : int {
        Unknown = 0,
        Configure = 1,
        Connect = 2,
        Read = 3,
        Take = 4,
        Quit = 5,
        Restart = 6,
        Shutdown = 7,
        BatteryLow = 8,
        BatteryEmpty = 9,
        TakeStartRemote = 10,
        TakeStopRemote = 11,
        SetPose = 12,
        SetPoseMarker = 13,
        // The codes below have no name on the wire.
        Export = 14,
        User = 15,
        Timecode = 16,
    };

    explicit state_change(Code c);
    state_change(Code c, std::string t);

    Code code;
    std::chrono::system_clock::time_point timestamp;
    std::string text;
};

namespace detail {

// The names by which the device data services write the codes 0 to 13.
inline constexpr std::array<std::string_view, 14> StateChangeName{
    "Unknown",    "Configure",    "Connect",         "Read",
    "Take",       "Quit",         "Restart",         "Shutdown",
    "BatteryLow", "BatteryEmpty", "TakeStartRemote", "TakeStopRemote",
    "SetPose",    "SetPoseMarker"};

} // namespace detail

} // namespace QTX::veltra
