#pragma once

#include "net/wire/session.hpp"

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace QTX::veltra::detail {

// The copies of hub frames one server posts to its event loop. A copy is handed out as a
// shared pointer and comes back here when the last holder lets go, so a steady stream of frames
// reuses the same map nodes instead of allocating every node of every frame. Frames may be
// emitted on several reader threads at once: the free list has a lock, held only to take or
// give back one map.
class frame_copies : public std::enable_shared_from_this<frame_copies> {
public:
    // Maps kept for reuse; a burst beyond that allocates and frees as it goes.
    static constexpr std::size_t kMaxKept = 64;

    std::shared_ptr<const io::frame_map> copy(const io::frame_map& frame);

private:
    void give_back(io::frame_map* frame);

    std::mutex mutex_;
    std::vector<std::unique_ptr<io::frame_map>> free_;
};

} // namespace QTX::veltra::detail
