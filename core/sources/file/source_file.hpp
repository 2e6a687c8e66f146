#pragma once

#include "foundation/frame_rate.hpp"
#include "shared_data/plugin/source_base.hpp"
#include "sources/source_slots.hpp"
#include "takes/stream/take_frame.hpp"
#include "takes/stream/take_reader_base.hpp"

#include <cstdint>
#include <memory>

namespace QTX::veltra {
class shared_data;
}

namespace QTX::veltra::source {

// Plays a recorded take back as a live source. The address's uri names the take's information
// file, found on the hub's search path; by default frames come paced at the node's sample period
// and the take loops for ever. Used by one reader thread at a time; no locks of its own.
class file : public plugin::implementation<base> {
public:
    // Address options, as flags.
    static constexpr std::uint32_t kRaw = 0x1;
    static constexpr std::uint32_t kSensor = 0x2;
    static constexpr std::uint32_t kOutput = 0x4;
    static constexpr std::uint32_t kBus = 0x8;
    static constexpr std::uint32_t kAccel = 0x10;
    static constexpr std::uint32_t kRealtime = 0x20;
    static constexpr std::uint32_t kLoop = 0x40;
    static constexpr std::uint32_t kDefaultFlags = kRealtime | kLoop;

    explicit file(std::shared_ptr<shared_data> hub);
    ~file() override;
    file(const file&) = delete;
    file& operator=(const file&) = delete;

    VELTRA_SOURCE_SLOTS;

    // Paces real-time playback after each frame; always true.
    bool frame_finish();

private:
    std::shared_ptr<shared_data> hub_;
    std::unique_ptr<take::reader_base> reader_;
    take::frame_map frame_;
    std::uint64_t frame_index_ = 0;
    // The channels the reader was opened for.
    std::uint32_t mask_ = 0;
    std::uint32_t flags_ = kDefaultFlags;
    double period_ = 0;
    utility::frame_rate pacer_;
};

} // namespace QTX::veltra::source
