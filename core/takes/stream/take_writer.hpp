#pragma once

#include "foundation/data_configurable.hpp"
#include "takes/common/take_stream_format.hpp"
#include "takes/info/take_info.hpp"
#include "takes/stream/take_file_stream.hpp"
#include "takes/stream/take_frame.hpp"

#include <cstdint>
#include <memory>
#include <vector>

namespace QTX::veltra::take {

// The writing side of a take, as the take manager holds it.
class writer_base {
public:
    virtual ~writer_base() = default;
    virtual bool open() = 0;
    virtual bool is_open() const = 0;
    virtual bool write_frame(const frame_map& frame) = 0;
    virtual bool close() = 0;
    virtual double elapsed() const = 0;
    virtual bool write_stream_header(const frame_map& frame, const unsigned long& frame_size) = 0;
    // The system's error number of the file write that failed (0 when none failed, or when the
    // failure was no system error).
    virtual int error() const { return 0; }
};

// Packs each frame into float32 values on the calling thread and hands the bytes to a file stream
// whose own thread compresses and writes them, keeping the take record up to date as it goes.
// The record must outlive the writer. Not locked: its owner serialises the calls.
class writer : public writer_base {
public:
    explicit writer(info& record);
    ~writer() override;
    writer(const writer&) = delete;
    writer& operator=(const writer&) = delete;

    // Creates the take folder and starts the stream; refuses to replace anything at the stream
    // path.
    bool open() override;
    // A stream is held (whether or not its thread still runs).
    bool is_open() const override;
    // The first frame also writes the header and node records and fixes the layout: every later
    // frame must have the same nodes with the same channels, or it is refused and nothing of it
    // is written, so the stream never changes frame size.
    bool write_frame(const frame_map& frame) override;
    // True when every frame handed over reached a finished, closed file (true when nothing was
    // open).
    bool close() override;
    double elapsed() const override;
    bool write_stream_header(const frame_map& frame, const unsigned long& frame_size) override;
    int error() const override;

private:
    // One recorded node: key, the channels each frame stores for it and the runs of adjacent
    // value slots they cover, [first_run, last_run) in runs_.
    struct layout_entry {
        std::uint64_t key;
        int item_mask;
        std::size_t first_run;
        std::size_t last_run;
    };
    struct slot_run {
        unsigned long first;
        unsigned long last;
    };

    const std::vector<unsigned long>& index_list(int item_mask);
    void record_layout(const frame_map& frame);
    bool write_first_frame(const frame_map& frame);
    // Packs the frame into frame_; false, with nothing written anywhere but frame_, when the
    // frame's nodes or channels differ from the recorded layout.
    bool pack(const frame_map& frame);
    // Hands the packed frame to the stream and counts it.
    bool write_packed(const frame_map& frame);

    info& record_;
    std::unique_ptr<file_stream> stream_;
    track::data_configurable selector_;
    std::uint64_t expected_frames_;
    std::vector<layout_entry> layout_;
    std::vector<slot_run> runs_;
    // The packed frame, reused from frame to frame.
    std::vector<float> frame_;
    // The layout refusal is logged once per recording.
    bool layout_refusal_logged_ = false;
    // The error number of a stream that failed, kept when the stream goes.
    int error_ = 0;
};

} // namespace QTX::veltra::take
