/*
 * Builds the host policy from two shared settings, each split into a list.
 */
#include "services/common/host_policy_settings.hpp"

#include "shared_data/shared_data.hpp"

namespace QTX::veltra {

io::host_policy host_policy_from_settings(shared_data& hub) {
    std::string origins;
    std::string hosts;
    hub.read_system_value<std::string>(kAllowOriginSetting, origins);
    hub.read_system_value<std::string>(kAllowHostSetting, hosts);
    // Hosts go first, the reverse of the reading order; swapped lists would still compile.
    return io::host_policy(io::host_policy::split_list(hosts),
                           io::host_policy::split_list(origins));
}

} // namespace QTX::veltra
