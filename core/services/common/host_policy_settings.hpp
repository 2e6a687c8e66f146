#pragma once

#include "net/wire/host_policy.hpp"

namespace QTX::veltra {

class shared_data;

// The settings that widen what the HTTP and monitor services answer a browser: whole origins
// of other sites that may call them ("http://host:port"), and further names of the unit itself
// that a Host may carry (any port). Both lists are blank- or comma-separated.
inline constexpr const char* kAllowOriginSetting = "http_allow_origin";
inline constexpr const char* kAllowHostSetting = "http_allow_host";

// The policy those settings make; read when a service is made.
io::host_policy host_policy_from_settings(shared_data& hub);

} // namespace QTX::veltra
