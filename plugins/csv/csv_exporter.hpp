#pragma once

#include "common/exporter_slots.hpp"
#include "shared_data/plugin/exporter_base.hpp"
#include "takes/export/exporter_data.hpp"

#include <memory>
#include <string>

namespace QTX::veltra::exporter {

// Writes a take as a text table: a header line naming the columns, then one line per frame.
// The skeleton layout holds a translation and a rotation triple per node, the channel-stream
// layout every channel value the take holds per node.
class csv final : public plugin::implementation<exporter::base> {
public:
    VELTRA_EXPORTER_SLOTS;

    // Per selected node its translation (c) and its rotation (r, in degrees).
    bool write_angle(const exporter_data& data, std::unique_ptr<take::reader_base>& reader);
    // Per selected node every value of every channel its first frame holds.
    bool write_stream(const exporter_data& data, std::unique_ptr<take::reader_base>& reader);
};

} // namespace QTX::veltra::exporter
