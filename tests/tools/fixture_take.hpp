#pragma once

// The fixture take of the test data: three nodes standing still for two seconds, then turning
// slowly about the vertical, ten seconds at 100 frames per second, with the sensor values a
// resting-but-turning suit would give (gravity and the magnetic reference seen from each node,
// gyroscope rates with a small bias, the raw counts behind them). Written with the product's own
// take writer by make_fixture_take; the tests read the committed copy back and compare it with
// sample() frame by frame.

#include "configuration/configuration.hpp"
#include "configuration/configuration_io.hpp"
#include "foundation/data_node.hpp"
#include "foundation/math_quaternion.hpp"
#include "foundation/time_point.hpp"
#include "takes/info/take_default.hpp"
#include "takes/info/take_info.hpp"
#include "takes/take_manager.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>

namespace fixture_take {

namespace fs = std::filesystem;
using node_t = QTX::track::basic_data_node<double>;
using QTX::veltra::take::frame_map;

inline constexpr std::size_t kNodes = 3;
inline constexpr std::uint64_t kFrames = 1000;
inline constexpr double kTimeStep = 0.01;
// Gq, Gdq, la, a, m, g, A, M, G, dt.
inline constexpr int kChannelMask = 0x17713;
inline constexpr std::array<const char*, kNodes> kIds{"Hips", "Chest", "Head"};
// The controller the take was recorded from; the playback configuration keeps its id.
inline constexpr const char* kBusId = "Suit";
// A take lists a channel for every configured node, the controller's own included: the hub
// registers it like any other, inactive and carrying no channels, so its record is empty.
inline constexpr std::uint64_t kBusKey = kNodes + 1;
inline constexpr std::size_t kChannels = kNodes + 1;
// The location the take was recorded at and its magnetic reference (x, y, z), gravity (0, 1, 0).
inline constexpr std::array<double, 3> kLocation{48.2082, 16.3738, 190};
inline constexpr std::array<double, 3> kMagnetic{QTX::veltra::Default::kReference[0],
                                                 QTX::veltra::Default::kReference[1],
                                                 QTX::veltra::Default::kReference[2]};
// A constant gyroscope offset per axis in degrees per second, the same on every node, so that
// a filter that learns biases has something to learn.
inline constexpr std::array<double, 3> kGyroscopeBias{0.3, -0.2, 0.1};
inline constexpr const char* kUuid = "6f1c2b7e-3d4a-4c8e-9b1f-2a5d7e9c0b13";
// Counts per unit of the raw channels: 2 g, 4900 uT and 2000 degrees per second full scale.
inline constexpr double kCountsPerG = 16384.0;
inline constexpr double kCountsPerMicroTesla = 6.6873;
inline constexpr double kCountsPerDegree = 16.384;

inline constexpr double kPi = 3.141592653589793;
inline constexpr double kDegrees = 180.0 / kPi;

// Deterministic noise in [-1, 1] for (node, frame, slot): the same every time it is asked.
inline double noise(std::size_t node, std::uint64_t frame, std::size_t slot) {
    std::uint64_t x = (frame * 0x9E3779B97F4A7C15ULL) ^ (node * 0xC2B2AE3D27D4EB4FULL) ^
                      (slot * 0x165667B19E3779F9ULL);
    x ^= x >> 33;
    x *= 0xFF51AFD7ED558CCDULL;
    x ^= x >> 33;
    return static_cast<double>(x >> 11) / static_cast<double>(1ULL << 52) - 1.0;
}

// The suit stands still this long before it moves, as a recording begins.
inline constexpr double kStillSeconds = 2.0;

// Node n stands still, then turns about the vertical (y) at 9 + 3n degrees per second and nods
// about its x axis by up to 10 degrees.
inline QTX::math::quaternion<double> orientation(std::size_t n, double t) {
    const double moving = std::fmax(0.0, t - kStillSeconds);
    const double heading =
        (30.0 * static_cast<double>(n) + (9.0 + 3.0 * static_cast<double>(n)) * moving) / kDegrees;
    const double nod =
        10.0 / kDegrees * std::sin(2 * kPi * moving / (5.0 + static_cast<double>(n)));
    const QTX::math::quaternion<double> yaw{std::cos(heading / 2), 0, std::sin(heading / 2), 0};
    const QTX::math::quaternion<double> pitch{std::cos(nod / 2), std::sin(nod / 2), 0, 0};
    return yaw * pitch;
}

inline void put(node_t& node, std::size_t slot, const QTX::math::vector<double>& v) {
    node.values[slot] = v.x;
    node.values[slot + 1] = v.y;
    node.values[slot + 2] = v.z;
}

inline void put(node_t& node, std::size_t slot, const QTX::math::quaternion<double>& q) {
    node.values[slot] = q.w;
    node.values[slot + 1] = q.x;
    node.values[slot + 2] = q.y;
    node.values[slot + 3] = q.z;
}

// The recorded sample of node n (0-based) at frame i; its key is n + 1.
inline node_t sample(std::size_t n, std::uint64_t i) {
    using QTX::math::conj;
    using QTX::math::rotate;
    using vec = QTX::math::vector<double>;
    const double t = static_cast<double>(i) * kTimeStep;
    const auto q = orientation(n, t);
    const auto previous = orientation(n, t - kTimeStep);
    const auto dq = conj(previous) * q;

    // The body rate that turns the previous orientation into this one over one frame.
    const double half = std::acos(std::fmin(1.0, std::fabs(dq.w)));
    const double sign = dq.w < 0 ? -1.0 : 1.0;
    const double scale = half > 1e-12 ? sign * 2 * half / std::sin(half) / kTimeStep : 0;
    const vec rate{dq.x * scale * kDegrees, dq.y * scale * kDegrees, dq.z * scale * kDegrees};

    const vec up = rotate(conj(q), vec{0, 1, 0});
    const vec field = rotate(conj(q), vec{kMagnetic[0], kMagnetic[1], kMagnetic[2]});
    const vec a{up.x + 0.002 * noise(n, i, 0), up.y + 0.002 * noise(n, i, 1),
                up.z + 0.002 * noise(n, i, 2)};
    const vec m{field.x + 0.2 * noise(n, i, 3), field.y + 0.2 * noise(n, i, 4),
                field.z + 0.2 * noise(n, i, 5)};
    const vec g{rate.x + kGyroscopeBias[0] + 0.05 * noise(n, i, 6),
                rate.y + kGyroscopeBias[1] + 0.05 * noise(n, i, 7),
                rate.z + kGyroscopeBias[2] + 0.05 * noise(n, i, 8)};
    const vec la{0.001 * noise(n, i, 9), 0.001 * noise(n, i, 10), 0.001 * noise(n, i, 11)};

    node_t node;
    node.key = n + 1;
    node.active = true;
    node.flags = kChannelMask;
    put(node, 0, q);
    put(node, 4, dq);
    put(node, 15, la);
    put(node, 28, a);
    put(node, 31, m);
    put(node, 34, g);
    put(node, 38,
        vec{std::round(a.x * kCountsPerG), std::round(a.y * kCountsPerG),
            std::round(a.z * kCountsPerG)});
    put(node, 41,
        vec{std::round(m.x * kCountsPerMicroTesla), std::round(m.y * kCountsPerMicroTesla),
            std::round(m.z * kCountsPerMicroTesla)});
    put(node, 44,
        vec{std::round(g.x * kCountsPerDegree), std::round(g.y * kCountsPerDegree),
            std::round(g.z * kCountsPerDegree)});
    node.values[48] = kTimeStep;
    return node;
}

// The controller's sample in every frame: it never reports.
inline node_t bus_sample() {
    node_t node;
    node.key = kBusKey;
    node.active = false;
    node.flags = 0;
    return node;
}

inline frame_map frame(std::uint64_t i) {
    frame_map f;
    for (std::size_t n = 0; n < kNodes; ++n) {
        f.emplace(n + 1, sample(n, i));
    }
    f.emplace(kBusKey, bus_sample());
    return f;
}

inline QTX::veltra::configuration_node make_node(const std::string& id, const std::string& source,
                                                 const std::string& parent,
                                                 const std::string& parent_id) {
    QTX::veltra::configuration_node node(id, id, source);
    node.parent = parent;
    node.parent_id = parent_id;
    node.geomagnetic.assign(QTX::veltra::Default::kReference.begin(),
                            QTX::veltra::Default::kReference.end());
    node.reset_calibration();
    return node;
}

// The controller and its three nodes (a chain Hips, Chest, Head) with the given sources; the
// node sources are the controller's followed by "/" and the node's sub-address.
inline bool write_configuration(const fs::path& path, const std::string& bus_source,
                                const std::array<std::string, kNodes>& sub_addresses) {
    QTX::veltra::configuration c;
    QTX::veltra::configuration_node_value value;
    if (!c.insert(kBusId, value, "")) {
        return false;
    }
    auto bus = make_node(kBusId, bus_source, "", "");
    bus.bus = true;
    value.set(bus);
    std::string parent_id;
    for (std::size_t n = 0; n < kNodes; ++n) {
        if (!c.insert(kIds[n], value, parent_id.empty() ? kBusId : parent_id)) {
            return false;
        }
        value.set(make_node(kIds[n], bus_source + "/" + sub_addresses[n], kBusId,
                            parent_id.empty() ? kBusId : parent_id));
        parent_id = kIds[n];
    }
    return c.write(path, false);
}

// The take folder: stream, information file and the configuration it was recorded with (a bus
// controller on the local interface, its nodes at sub-addresses 1 to 3).
inline bool write_take(const fs::path& folder) {
    QTX::veltra::take::info record;
    record.working = folder;
    record.stream_path = QTX::veltra::take::Default::StreamFileName;
    record.configuration_path = "configuration.vNode";
    record.info_path = "take.vTake";
    record.uuid = kUuid;
    record.name = "take0001";
    record.description = "fixture: three nodes still for 2 s, then turning slowly; 10 s at 100 Hz";
    record.start = QTX::format::systime_from_string("2024-05-01T10:00:00.000000000Z");
    record.end = QTX::format::systime_from_string("2024-05-01T10:00:10.000000000Z");
    record.timecode = "10:00:00;00";
    record.location = kLocation;
    record.geomagnetic = kMagnetic;
    record.time_step = kTimeStep;
    record.num_node = kChannels;
    record.num_frame = kFrames;
    record.channel_mask = kChannelMask;
    record.flags = QTX::veltra::take::info::FlagCompressed;
    for (std::size_t n = 0; n < kNodes; ++n) {
        record.items.push_back(
            {n + 1, kIds[n], kIds[n], "serial://0/" + std::to_string(n + 1), kChannelMask, ""});
    }
    record.items.push_back({kBusKey, kBusId, kBusId, "serial://0", 0, ""});

    auto writer = QTX::veltra::take::manager::make_writer(record);
    if (!writer || !writer->open()) {
        return false;
    }
    for (std::uint64_t i = 0; i < kFrames; ++i) {
        if (!writer->write_frame(frame(i))) {
            return false;
        }
    }
    if (!writer->close()) {
        return false;
    }
    return record.save() &&
           write_configuration(folder / record.configuration_path, "serial://0", {"1", "2", "3"});
}

} // namespace fixture_take
