#pragma once

// Takes on disk for the tests of the take passes, written by the product's own writer: a take
// folder in a date folder of a take root, with its stream, information file and configuration.

#include "configuration/configuration.hpp"
#include "foundation/ended_process.hpp"
#include "foundation/whole_file.hpp"
#include "foundation/zlib_ifstream.hpp"
#include "hub_fixture.hpp"
#include "takes/info/take_default.hpp"
#include "takes/take_manager.hpp"
#include "test_plugins.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace hub_test {

struct fixture_node {
    std::uint64_t key;
    const char* id;
    std::uint32_t channels;
    // Sets the node's values of one frame.
    std::function<void(std::uint64_t frame, node_t& node)> fill;
};

inline QTX::veltra::take::info write_take_files(const std::filesystem::path& root,
                                                const std::vector<fixture_node>& nodes,
                                                std::uint64_t frames, int flags = 0) {
    namespace take = QTX::veltra::take;
    take::info info;
    info.working = root / "take" / "2024-05-01" / "take0007";
    info.name = "take0007";
    info.uuid = "0b5e7c3a-9a54-4b8e-8f61-0d3c2b1a9e70";
    info.stream_path = take::Default::StreamFileName;
    info.configuration_path = take::Default::ConfigurationFileName;
    info.info_path = take::Default::TakeFileName;
    info.time_step = 0.01;
    info.flags = flags;
    QTX::veltra::configuration tree;
    for (const auto& n : nodes) {
        QTX::veltra::configuration_node node(n.id, n.id, "file://none");
        node.key = n.key;
        QTX::veltra::configuration_node_value slot;
        tree.insert(n.id, slot, "");
        slot.set(node);
        take::info::channel channel;
        channel.key = n.key;
        channel.id = n.id;
        channel.name = n.id;
        channel.source = "file://none";
        info.items.push_back(channel);
        info.channel_mask |= static_cast<int>(n.channels);
    }
    tree.write_string(info.configuration, false, false);
    {
        auto writer = take::manager::make_writer(info);
        if (!writer->open()) {
            return {};
        }
        take::frame_map frame;
        for (std::uint64_t i = 0; i < frames; ++i) {
            for (const auto& n : nodes) {
                node_t node;
                node.key = n.key;
                node.active = true;
                node.flags = n.channels;
                n.fill(i, node);
                frame[n.key] = node;
            }
            if (!writer->write_frame(frame)) {
                return {};
            }
        }
        if (!writer->close()) {
            return {};
        }
    }
    if (!info.save() ||
        !QTX::veltra::string_to_file(info.working / info.configuration_path, info.configuration)) {
        return {};
    }
    return info;
}

// The fixture take of the test data (gzip, 1000 frames, three nodes below a controller) copied
// into the data folder's take tree; its information file.
inline std::filesystem::path copy_fixture_take(const std::filesystem::path& data) {
    const std::filesystem::path folder = data / "take" / "2024-05-01" / "0001";
    std::filesystem::create_directories(folder);
    std::filesystem::copy(std::filesystem::path(VELTRA_TEST_DATA_DIR) / "takes" / "fixture", folder,
                          std::filesystem::copy_options::recursive);
    return folder / QTX::veltra::take::Default::TakeFileName;
}

using test_support::ended_process;

// The names in a folder that a writer's temporary files have (".NAME.tmp-PID-N").
inline std::vector<std::string> temporary_names(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with('.') && name.find(".tmp-") != std::string::npos) {
            names.push_back(name);
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

inline std::string file_bytes(const std::filesystem::path& file) {
    std::string text;
    QTX::veltra::file_to_string(file, text);
    return text;
}

// A gzip stream file's contents as a plain stream holds them: the gzip trailer's last word is
// the plain size.
inline std::string plain_stream(const std::filesystem::path& stream) {
    const std::string packed = file_bytes(stream);
    std::uint32_t size = 0;
    std::memcpy(&size, packed.data() + packed.size() - 4, sizeof(size));
    std::string plain(size, '\0');
    QTX::compress::zlib_ifstream in(stream.string(), std::ios_base::in | std::ios_base::binary);
    EXPECT_TRUE(in.read(plain.data(), size));
    return plain;
}

// The recorder plug-in (it writes down what an export handed it) in the data folder's plug-in
// folder, registered with the hub.
inline void install_recorder(shared_data& hub, const std::filesystem::path& data) {
    std::filesystem::create_directories(data / "plugin");
    std::filesystem::copy_file(kBuilt / "takeout_recorder.so",
                               data / "plugin" / "takeout_recorder.so");
    hub.load_plugin("");
}

// The recorder's lines as name → value.
inline std::map<std::string, std::string> recorded(const std::filesystem::path& file) {
    std::map<std::string, std::string> out;
    std::istringstream lines(file_bytes(file));
    std::string line;
    while (std::getline(lines, line)) {
        const auto equals = line.find('=');
        if (equals != std::string::npos) {
            out[line.substr(0, equals)] = line.substr(equals + 1);
        }
    }
    return out;
}

} // namespace hub_test
