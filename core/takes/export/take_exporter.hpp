#pragma once

#include "configuration/configuration.hpp"
#include "configuration/configuration_node.hpp"
#include "foundation/hierarchy.hpp"
#include "foundation/time_point.hpp"
#include "takes/export/exporter_data.hpp"
#include "takes/info/take_info.hpp"
#include "takes/stream/take_reader_base.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

namespace QTX::veltra::take {

// Prepares a take for an export plug-in: its identity and timing, the export options, and its
// nodes arranged as the skeleton tree, written into the bound export input. The frames stay with
// the reader, which the plug-in reads itself. One engine serves one export.
class exporter {
public:
    // Export options: name=number items separated by "," or ";", no blanks; any text that does
    // not match as a whole gives no options. A name given twice keeps its first value.
    class param : public std::unordered_map<std::string, double> {
    public:
        param() = default;
        explicit param(const std::string& text);
    };

    using id_map = std::map<std::string, unsigned long, id_less_fn>;

    // The export input must outlive the engine.
    exporter(exporter_data& output, const param& parameters);

    // Empties the export input but for its times, timecode, stream flag and Euler setting.
    void clear();
    // Fills the export input from the take's record, skeleton and reader; every failure is
    // logged and gives false. Reads no frame: the reader's position stays where it was.
    bool apply(const info& record, const track::hierarchy& hierarchy, const id_map& ids,
               const configuration_node& default_node, const std::filesystem::path& output,
               bool stream, std::unique_ptr<reader_base>& reader);
    // Names one export node after its take channel.
    bool copy_channel_to_node(std::shared_ptr<exporter_data::node>& node, double& unused);

private:
    bool build_nodes(std::unique_ptr<reader_base>& reader);
    bool build_tree();
    bool order_nodes();

    info record_;
    track::hierarchy hierarchy_{track::LocalDirect};
    id_map ids_;
    std::filesystem::path output_;
    param parameters_;
    std::uint64_t num_frame_ = 0;
    double time_step_ = kDefaultTimeStep;
    exporter_data& data_;

    static constexpr double kDefaultTimeStep = 0.01;
};

// base + seconds (truncated to whole nanoseconds) as UTC "%FT%TZ" text with nine fraction digits.
std::string make_timestamp(const format::time_point& base, double seconds);

// Appends each vertex's node to node_order when the depth-first walk first reaches it.
struct node_order_visitor {
    exporter_data& data;
    void preorder(exporter_data::node_graph::vertex_descriptor v,
                  const exporter_data::node_graph& g) {
        data.node_order.push_back(g[v]);
    }
};

} // namespace QTX::veltra::take
