#pragma once

#include "foundation/data_configurable.hpp"
#include "foundation/zlib_ifstream.hpp"
#include "takes/common/take_stream_format.hpp"
#include "takes/common/take_stream_scan.hpp"
#include "takes/info/take_info.hpp"
#include "takes/stream/take_reader_base.hpp"

#include <array>
#include <memory>
#include <string>
#include <vector>

namespace QTX::veltra::take {

// Plays a take's stream back frame by frame. Everything read from the file is checked before it
// sizes a buffer or steers a read: a reader over a bad stream is simply not open, and a frame that
// cannot be read whole leaves the frame map as it was.
class reader : public reader_base {
public:
    // The requested mask only asks for derived channels: 0x8 `r` from `Lq`, 0x40 `lt` from `c`.
    reader(const info& record, unsigned int requested_mask);

    bool is_open() const override;
    std::uint64_t& num_sample() override { return record_.num_frame; }
    double& start_time() override { return record_.start_time; }
    double& end_time() override { return record_.end_time; }
    double& time_step() override { return time_step_; }
    bool read_frame(unsigned long index, frame_map& frame) override;
    bool close() override;
    bool make_data_map(frame_map& frame) override;
    bool set_rotation_order(math::euler<double>::RotationOrder order) override;

    // The Euler angles of the last derivation.
    const std::array<double, 3>& angles() const { return angles_; }
    // Why the stream could not be opened or the last read failed; empty while nothing failed.
    const std::string& error() const { return error_; }
    // Damage (a frame the take file counts that the stream cannot give, a failed check) is logged
    // once, unless the owner reports it with its own words.
    void log_damage_lines(bool on) { damage_logged_ = !on; }

private:
    void derive_channels(track::basic_data_node<double>& node);
    void log_damage(std::uint64_t frame, const std::string& cause);
    // Logs why the frame layout is refused; false.
    bool refuse_layout(const std::string& cause);

    info record_;
    unsigned int requested_mask_;
    // The stream's name in lines.
    std::filesystem::path path_;
    // The stream as it was reached in the take's held folder, kept open so that a restart reads
    // that very file again, and the name the system resolves to it.
    open_descriptor stream_file_;
    std::string opened_;
    bool damage_logged_ = false;
    std::string error_;
    math::euler<double>::RotationOrder order_ = math::euler<double>::xyz;
    std::array<double, 3> angles_{};
    double time_step_ = 0.0;
    track::data_configurable selector_;
    std::unique_ptr<compress::zlib_ifstream> file_;
    std::uint64_t next_ = 0;
    std::vector<float> buffer_;
    stream::header_fields fields_;
    std::vector<stream::node_record> records_;
    // The map's sample of each record, found anew for every frame.
    std::vector<track::basic_data_node<double>*> targets_;
};

} // namespace QTX::veltra::take
