#pragma once

// Takes for the export benchmarks, written once with the product's own writer together with the
// configuration they were recorded with, and a hub whose data folder holds them and the export
// plug-ins of the build.

#include "configuration/configuration.hpp"
#include "shared_data/shared_data.hpp"
#include "takes/info/take_default.hpp"
#include "takes/info/take_info.hpp"
#include "takes/take_manager.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace QTX::bench {

// One configured node: its id and its parent's ("" for the top); it records `channels`.
struct take_node {
    std::string id;
    std::string parent;
    int channels = 0;
};

// Fills the values of node `index` (0-based, key index + 1) at one frame.
using take_filler =
    std::function<void(std::uint64_t frame, std::size_t index, track::basic_data_node<double>&)>;

// Writes the take (stream, information file, configuration) into the folder.
inline bool write_take(const std::filesystem::path& working, const std::vector<take_node>& nodes,
                       std::uint64_t frames, const take_filler& fill) {
    veltra::configuration tree;
    veltra::take::info record;
    record.working = working;
    record.stream_path = veltra::take::Default::StreamFileName;
    record.configuration_path = "configuration.vNode";
    record.info_path = "take.vTake";
    record.name = "bench";
    record.time_step = 0.01;
    record.num_node = nodes.size();
    record.num_frame = frames;
    record.flags = veltra::take::info::FlagCompressed;
    for (std::size_t n = 0; n < nodes.size(); ++n) {
        record.items.push_back({n + 1, nodes[n].id, nodes[n].id, "", nodes[n].channels, ""});
        record.channel_mask |= nodes[n].channels;
        veltra::configuration_node_value value;
        if (!tree.insert(nodes[n].id, value, nodes[n].parent)) {
            return false;
        }
    }
    std::filesystem::create_directories(working);
    auto writer = veltra::take::manager::make_writer(record);
    if (!writer || !writer->open()) {
        return false;
    }
    veltra::take::frame_map frame;
    for (std::uint64_t f = 0; f < frames; ++f) {
        for (std::size_t n = 0; n < nodes.size(); ++n) {
            auto& node = frame[n + 1];
            node.key = n + 1;
            node.active = true;
            node.flags = static_cast<std::uint32_t>(nodes[n].channels);
            fill(f, n, node);
        }
        if (!writer->write_frame(frame)) {
            return false;
        }
    }
    return writer->close() && record.save() &&
           tree.write(working / record.configuration_path, false);
}

// A hub on the data folder with the named export plug-in of the build loaded.
inline std::shared_ptr<veltra::shared_data> export_hub(const std::filesystem::path& folder,
                                                       const std::string& plugin) {
    std::filesystem::create_directories(folder / "plugin");
    std::filesystem::copy_file(std::filesystem::path(VELTRA_PLUGIN_OUTPUT_DIR) / (plugin + ".so"),
                               folder / "plugin" / (plugin + ".so"),
                               std::filesystem::copy_options::overwrite_existing);
    auto hub = std::make_shared<veltra::shared_data>(std::make_shared<veltra::configuration>());
    if (!hub->set_take_path(folder) || !hub->load_plugin(plugin)) {
        return nullptr;
    }
    return hub;
}

} // namespace QTX::bench
