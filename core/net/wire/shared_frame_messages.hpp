#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace QTX::io::detail {

// The frame messages of one fan-out, shared by the sessions of one server: the first session
// that needs a layout (value slots, inactive nodes or not, message size, and the node keys where
// a protocol names them) encodes the frame, and every other session of that layout queues the
// same bytes. Message buffers come back for reuse once no write queue holds them. Used on the
// server's event-loop thread only.
class shared_frame_messages {
public:
    using message_ptr = std::shared_ptr<std::vector<char>>;

    // Buffers kept for reuse; beyond that a buffer lives as long as the queues that hold it.
    static constexpr std::size_t kMaxKept = 1024;

    // A new frame: the messages of the previous one are no longer offered.
    void next_frame();
    // The message made of the current frame for this layout; null when none was made yet.
    message_ptr find(const std::vector<unsigned long>& index, bool all, std::size_t size,
                     const std::vector<std::uint64_t>& nodes = {}) const;
    // Offers a message made of the current frame to the other sessions.
    void keep(const std::vector<unsigned long>& index, bool all, std::size_t size,
              message_ptr message, const std::vector<std::uint64_t>& nodes = {});
    // A buffer to encode into that no queue holds any more.
    message_ptr buffer();

    std::uint64_t frame() const { return frame_; }

private:
    struct entry {
        std::vector<unsigned long> index;
        bool all = false;
        std::size_t size = 0;
        std::vector<std::uint64_t> nodes;
        message_ptr message;
    };

    std::uint64_t frame_ = 0;
    std::vector<entry> entries_;
    std::size_t used_ = 0;
    std::vector<message_ptr> kept_;
    std::size_t next_kept_ = 0;
};

} // namespace QTX::io::detail
