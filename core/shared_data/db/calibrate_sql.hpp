#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace QTX::veltra {

// The columns of the calibrate table, in the order of a node's calibrate values: bias and scale
// of each accelerometer, magnetometer and gyroscope axis.
inline constexpr std::array<std::string_view, 18> CalibrateFieldList = {
    "ax_bias", "ax_scale", "ay_bias", "ay_scale", "az_bias", "az_scale",
    "mx_bias", "mx_scale", "my_bias", "my_scale", "mz_bias", "mz_scale",
    "gx_bias", "gx_scale", "gy_bias", "gy_scale", "gz_bias", "gz_scale"};
// The gyroscope's six columns start here.
inline constexpr std::size_t kCalibrateGyroscopeFirst = 12;

// The statements of the calibration records, made once from fixed texts and the column names
// above; every value is a bound parameter.
struct calibrate_sql {
    // Binds: node key, gselect. The row a calibration lookup of the reader would find comes first.
    std::string select_key_here;
    std::string select_key_anywhere;
    // Binds: the fields' values, then the row key.
    std::string update_all;
    std::string update_gyroscope;
    // Binds: node key, the 18 values, gselect.
    std::string insert_here;
    std::string insert_anywhere;
    // Binds: gselect, node key.
    std::string read_here;
    std::string read_anywhere;

    static const calibrate_sql& get();
};

} // namespace QTX::veltra
