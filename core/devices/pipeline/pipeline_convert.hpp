#pragma once
#include "devices/records/imu_types.hpp"
#include "foundation/data_node.hpp"

namespace QTX::veltra {

// Where each sensor's block (x bias, x scale, y bias, y scale, z bias, z scale) begins inside
// imu_settings_t::calibrate.
inline constexpr int kCalibrateAccelerometer = 0;
inline constexpr int kCalibrateMagnetometer = imu_calibrate_block;
inline constexpr int kCalibrateGyroscope = 2 * imu_calibrate_block;

// Converts a node sample's raw sensor counts (A, M, G, Temp) into calibrated values (a, m, g,
// temp) with the node's calibration blocks, by its hardware generation. Which channel bits the
// conversion sets also depends on the generation.
void pipeline_convert_raw(QTX::track::basic_data_node<double>* node,
                          const imu_settings_t* settings);

} // namespace QTX::veltra
