#pragma once

#include "net/wire/peer_owner.hpp"

#include <string_view>
#include <sys/types.h>
#include <vector>

namespace QTX::io {

// Which peers may have the service run their requests (Lua) as its own user. A peer from another
// machine passes: whoever opened the services to the network chose that. A peer from this machine
// passes when its socket belongs to the service's own user, to root, or to a listed user; one
// whose owner is unknown does not.
class peer_user_policy {
public:
    // The service's own user and root only.
    peer_user_policy();
    explicit peer_user_policy(std::vector<uid_t> listed);

    bool allows(const peer_identity& peer) const;

    // The uids of a setting's list (blank- or comma-separated decimal numbers); entries that are
    // no uid are left out and counted in `rejected` when given.
    static std::vector<uid_t> parse_list(std::string_view text, std::size_t* rejected = nullptr);

private:
    std::vector<uid_t> allowed_;
};

} // namespace QTX::io
