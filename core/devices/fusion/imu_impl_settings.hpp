#pragma once

#include "devices/fusion/imu_impl_filter.hpp"
#include "devices/records/imu_types.hpp"

#include <cstdint>

// A node's orientation filter built from, and refreshed by, its device settings record.
namespace QTX::imu {

// The filter option bits of a settings record: filter_flags, or when that is 0 the bits derived
// from what the node streams (channel_flags) and which sensors it has (device_flags).
std::int32_t imu_settings_filter_flags(const imu_settings_t* settings);
// A fresh filter for one node.
void imu_state_copy_settings(imu_state_t* state, const imu_settings_t* settings);
// While running: the flags, gain and bias tracking threshold follow the settings; nothing else.
void imu_state_update_settings(imu_state_t* state, const imu_settings_t* settings);

} // namespace QTX::imu
