#pragma once

#include "net/wire/peer_user_policy.hpp"

namespace QTX::veltra {

class shared_data;

// The setting that lists further users (uids, blank- or comma-separated) whose programs on this
// machine may have the console and the HTTP service's Lua routes run chunks, besides the
// service's own user and root: a service that runs under a system account names its operators.
inline constexpr const char* kAllowUidSetting = "service_allow_uid";

// The policy that setting makes; read when a service is made. Entries that are no uid are left
// out, with a log line.
io::peer_user_policy peer_user_policy_from_settings(shared_data& hub);

} // namespace QTX::veltra
