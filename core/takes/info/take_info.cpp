/*
 * Compares two take records field by field and carries the timing of one over to another.
 */
#include "takes/info/take_info.hpp"

namespace QTX::veltra::take {

// The configuration text and the channels' uuids count here although the saved document carries
// neither, so a record that has them differs from itself once saved and loaded.
bool info::operator==(const info& other) const {
    return version == other.version && uuid == other.uuid && name == other.name &&
           description == other.description && start == other.start && end == other.end &&
           start_time == other.start_time && end_time == other.end_time &&
           location == other.location && geomagnetic == other.geomagnetic &&
           time_step == other.time_step && num_node == other.num_node &&
           num_frame == other.num_frame && frame_stride == other.frame_stride &&
           channel_mask == other.channel_mask && flags == other.flags && working == other.working &&
           stream_path == other.stream_path && configuration_path == other.configuration_path &&
           configuration == other.configuration && items == other.items &&
           info_path == other.info_path;
}

// The time step, node count and frame stride stay this record's own.
void info::copy_time_from(const info& other) {
    num_frame = other.num_frame;
    start = other.start;
    end = other.end;
    start_time = other.start_time;
    end_time = other.end_time;
    timecode = other.timecode;
}

} // namespace QTX::veltra::take
