/*
 * Judges a peer by its socket owner's uid, against a list that is filled at construction and not
 * changed by the code here afterwards.
 */
#include "net/wire/peer_user_policy.hpp"

#include "net/wire/host_policy.hpp"

#include <algorithm>
#include <charconv>
#include <unistd.h>

namespace QTX::io {

peer_user_policy::peer_user_policy() : peer_user_policy(std::vector<uid_t>{}) {}

peer_user_policy::peer_user_policy(std::vector<uid_t> listed) : allowed_(std::move(listed)) {
    allowed_.push_back(::geteuid());
    allowed_.push_back(0);
}

bool peer_user_policy::allows(const peer_identity& peer) const {
    if (!peer.local) {
        return true;
    }
    // The test for a known uid comes first, as reading an empty one would be undefined.
    return peer.uid && std::find(allowed_.begin(), allowed_.end(), *peer.uid) != allowed_.end();
}

std::vector<uid_t> peer_user_policy::parse_list(std::string_view text, std::size_t* rejected) {
    std::vector<uid_t> out;
    for (const auto& entry : host_policy::split_list(text)) {
        uid_t uid = 0;
        const auto* end = entry.data() + entry.size();
        // Text such as "100x" stops at the x, short of the end, and is rejected; so is a number
        // too large for uid_t.
        const auto [at, error] = std::from_chars(entry.data(), end, uid);
        // (uid_t)-1 means "no user" to the system calls that take one.
        if (error == std::errc() && at == end && uid != static_cast<uid_t>(-1)) {
            out.push_back(uid);
        } else if (rejected != nullptr) {
            // Adds to the caller's count without resetting it.
            ++*rejected;
        }
    }
    return out;
}

} // namespace QTX::io
