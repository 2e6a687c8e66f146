#pragma once

// The input of an export: filled by the take export engine, read by the export plug-ins. The
// plug-ins are built on their own and link nothing of the system, so this header includes only
// the standard library, Boost's graph headers and the header-only Euler record.

#include "foundation/math_euler.hpp"

#include <array>
#include <boost/graph/adjacency_list.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace QTX::veltra {

struct exporter_data {
    // One exported node: a recorded node of the take, or the group node of key 0.
    struct node {
        std::uint64_t key = 0;
        // The take channel's id and name, or "ConfigurationGroup".
        std::string id;
        std::string name;
        // Per-channel data lists an exporter may fill for itself; the engine leaves them empty.
        std::array<std::vector<std::vector<double>>, 6> channel_data;
        // The take's time step, seconds.
        double time_step = 0;
        // The configured rotation (w, x, y, z).
        std::vector<double> orient;
        // The configured translation: the node's offset from its parent (x, y, z).
        std::vector<double> translate;
        // The configured pose (w, x, y, z).
        std::vector<double> pose_orient;
        // orient followed by the translation of the configured marker.
        std::vector<double> transform;
        int count = 1;
        // The skeleton's root mark: the first active node below the group that is no bus node;
        // the node whose translation an exporter writes as position channels.
        bool root = false;
        // Leave the node out of the export.
        bool skip = false;
    };

    // Parent-to-child edges; vertex 0 is the root. Vertices hold the same node objects as
    // node_map and node_order.
    using node_graph =
        boost::adjacency_list<boost::vecS, boost::vecS, boost::directedS, std::shared_ptr<node>,
                              boost::no_property, boost::no_property, boost::listS>;

    // The take folder.
    std::string take_path;
    std::string name;
    std::string description;
    std::map<unsigned long, std::shared_ptr<node>> node_map;
    node_graph node_tree;
    // The nodes in depth-first order from vertex 0; an entry may be null.
    std::vector<std::shared_ptr<node>> node_order;
    std::uint64_t num_frame = 0;
    // Seconds between frames.
    double time_step = 0;
    // time_step holds for every node (else each node's own does).
    bool has_time = true;
    // UTC "%FT%TZ" times of the take's first and last frame.
    std::string start;
    std::string end;
    std::string timecode;
    // The file to write.
    std::string output_path;
    // Option values by name; a name that was not given is absent.
    std::unordered_map<std::string, double> options;
    // A channel-stream export rather than a skeleton export.
    bool stream = false;
    // The Euler setting at export time; its order is the one the take reader derives angles in.
    math::euler<double> euler;
    // Filled by whoever starts the export: the export type's settings file and the scene file
    // (empty when there is none), each by a name that reaches the very file found and opened
    // ("/proc/self/fd/N"), open while the plug-in runs.
    std::string settings_path;
    std::string scene_path;
    // The file the export engine made at output_path for the plug-in to fill, by its device and
    // inode numbers: the plug-in opens output_path again without following a link, creating or
    // emptying anything, and writes only into this very file (someone who can write the folder
    // may have put another in its place). output_path then reaches the file through the folder
    // it was made in ("/proc/self/fd/N/NAME"), wherever that folder has been moved. Both 0 when
    // the plug-in makes the file itself.
    std::uint64_t output_device = 0;
    std::uint64_t output_inode = 0;
    // The take's frames (ascending) the reader leaves out, damaged ones: the reader hands out the
    // others, num_frame counts those, and a frame's time stays its index in the take times the
    // time step. New fields go last, so those before them stay where plug-ins built before them
    // look for them.
    std::vector<std::uint64_t> left_out;
};

} // namespace QTX::veltra
