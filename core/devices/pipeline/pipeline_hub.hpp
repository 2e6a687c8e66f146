#pragma once
#include "foundation/data_node.hpp"

#include <cstdint>
#include <map>
#include <string>

namespace QTX::veltra {

// One published frame: node key to node sample.
using pipeline_frame = std::map<std::uint64_t, QTX::track::basic_data_node<double>>;

// What the per-frame pipeline needs of the shared data hub. The hub lives in a higher layer and
// implements this; tests use a recording fake.
class pipeline_hub {
public:
    virtual ~pipeline_hub() = default;

    // Seconds on the hub's connect clock.
    virtual double get_connect_time() = 0;
    // The value of a system setting; false when it is not set.
    virtual bool read_system_nvp(const std::string& name, std::string& value) = 0;
    // Publishes one frame; false when it is empty or holds a node the hub does not know.
    virtual bool set_all(std::uint64_t source_key, std::uint64_t frame_counter,
                         pipeline_frame& frame) = 0;
};

} // namespace QTX::veltra
