/*
 * Builds the peer user policy from one shared setting and logs how many entries the parser
 * rejected.
 */
#include "services/common/peer_user_settings.hpp"

#include "foundation/log_line.hpp"
#include "shared_data/shared_data.hpp"

namespace QTX::veltra {

io::peer_user_policy peer_user_policy_from_settings(shared_data& hub) {
    std::string listed;
    hub.read_system_value<std::string>(kAllowUidSetting, listed);
    std::size_t rejected = 0;
    auto uids = io::peer_user_policy::parse_list(listed, &rejected);
    // One line reports the count for the whole list, and the policy is made regardless.
    if (rejected > 0) {
        log::log_error("\"", kAllowUidSetting, "\" holds ", rejected,
                       " entries that are no uid; they are left out");
    }
    return io::peer_user_policy(std::move(uids));
}

} // namespace QTX::veltra
