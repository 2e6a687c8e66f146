/*
 * Turns the head of a recorded stream into a take record when no information file supplies one.
 * The public overloads differ in how the stream is opened and whether the caller gets the cause;
 * they meet in one loader. It reads the header and node records, settles a usable time step, then
 * gives each channel the id, name and source of the configuration node paired with it. The record
 * is built in a local object and assigned at the end, so a refused stream leaves the caller's
 * record as it was.
 */
#include "configuration/configuration.hpp"
#include "foundation/log_line.hpp"
#include "foundation/quote.hpp"
#include "foundation/uuid.hpp"
#include "foundation/zlib_ifstream.hpp"
#include "takes/common/take_stream_format.hpp"
#include "takes/common/take_stream_scan.hpp"
#include "takes/info/take_default.hpp"
#include "takes/info/take_held_files.hpp"
#include "takes/info/take_info.hpp"

#include <cmath>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

namespace fs = std::filesystem;

namespace QTX::veltra::take {

namespace {

constexpr std::int64_t kNanosecondsPerSecond = 1'000'000'000;
constexpr std::int64_t kNanosecondsPerMicrosecond = 1000;

// Gives empty text when from_buffer refuses the bytes; the loader tests for that to fall back on
// the node's uuid.
std::string uuid_text(const std::uint8_t* bytes) {
    utility::uuid value;
    std::string text;
    if (value.from_buffer(reinterpret_cast<const char*>(bytes))) {
        value.to_string(text);
    }
    return text;
}

// The configured node each stream record belongs to: the node carrying the record's key, or,
// for a record no node claims by key, the node at the same place in id order when the counts
// agree and that node's key belongs to no other record.
std::vector<const configuration_node*> pair_nodes(const std::vector<stream::node_record>& records,
                                                  const std::vector<configuration_node>& nodes) {
    std::unordered_map<std::uint64_t, const configuration_node*> by_key;
    for (const configuration_node& node : nodes) {
        // A node with key 0 claims no record by key and can be paired by place alone. Of nodes
        // sharing a key, emplace keeps the first.
        if (node.key != 0) {
            by_key.emplace(node.key, &node);
        }
    }
    std::unordered_set<std::uint64_t> record_keys;
    for (const stream::node_record& r : records) {
        record_keys.insert(r.key);
    }
    std::vector<const configuration_node*> paired(records.size(), nullptr);
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (const auto found = by_key.find(records[i].key); found != by_key.end()) {
            // Example: records with keys 7, 9 and nodes with keys 7, 4 pair the first by key and
            // the second by place, as no record has key 4. With nodes 9, 4 the record 7 stays
            // unpaired, because the node at its place belongs to record 9.
            paired[i] = found->second;
        } else if (nodes.size() == records.size() && !record_keys.contains(nodes[i].key)) {
            paired[i] = &nodes[i];
        }
    }
    return paired;
}

// The finite test refuses infinity as well as NaN.
bool usable_time_step(double seconds) {
    return std::isfinite(seconds) && seconds > 0.0;
}

} // namespace

// The largest usable step among the active nodes: steps of 0.01 and 0.005 give 0.01. A result of
// 0.0 means that no active node has one.
double configured_time_step(const veltra::configuration& nodes) {
    double largest = 0.0;
    for (const auto& [id, value] : nodes.get_list()) {
        const configuration_node node = value.get();
        if (node.active && usable_time_step(node.time_step) && node.time_step > largest) {
            largest = node.time_step;
        }
    }
    return largest;
}

// The given step wins whenever it is usable. When neither source has one the result is 0.0 without
// a log line, and the caller must refuse it.
double time_step_or_configured(const std::string& file, double given,
                               const veltra::configuration& nodes) {
    if (usable_time_step(given)) {
        return given;
    }
    const double configured = configured_time_step(nodes);
    if (configured > 0.0) {
        log::log_line(log::log_entry::warn, file, " gives the time step ", given,
                      ", which is no positive number; the take's configuration gives ", configured,
                      " s, which is taken instead");
    }
    return configured;
}

bool info::load_stream(const fs::path& path, const std::shared_ptr<veltra::configuration>& nodes) {
    std::string error;
    return load_stream(path, nodes, error);
}

bool info::load_stream(const fs::path& path, const std::shared_ptr<veltra::configuration>& nodes,
                       std::string& error) {
    return load_stream_named(path.string(), path, nodes, error);
}

// The bytes come from the held descriptor; path only names the stream in messages and fills
// working and stream_path.
bool info::load_stream(const open_descriptor& stream, const fs::path& path,
                       const std::shared_ptr<veltra::configuration>& nodes, std::string& error) {
    return load_stream_named(descriptor_name(stream), path, nodes, error);
}

// Each error is worded to follow the stream's name, as record_from_stream joins them: "its stream
// NAME has no readable head: ...".
bool info::load_stream_named(const std::string& opened, const fs::path& path,
                             const std::shared_ptr<veltra::configuration>& nodes,
                             std::string& error) {
    if (!nodes) {
        error = "has no configuration to name its nodes";
        return false;
    }
    compress::zlib_ifstream in(opened, std::ios_base::in | std::ios_base::binary);
    stream::header_fields fields;
    std::vector<stream::node_record> records;
    if (!in.is_open()) {
        error = "cannot be read: " + in.error();
        return false;
    }
    if (!stream::read_head(in, fields, records, error)) {
        error = "has no readable head: " + error;
        return false;
    }
    in.close();
    std::ostringstream stream_name;
    stream_name << "take stream " << basic_quote(path);
    const double step =
        time_step_or_configured(stream_name.str(), static_cast<double>(fields.time_step), *nodes);
    if (step <= 0.0) {
        std::ostringstream text;
        text << "gives the time step " << fields.time_step
             << ", which is no positive number, and its configuration gives none";
        error = text.str();
        return false;
    }

    info fresh;
    fresh.version = static_cast<std::uint64_t>(static_cast<std::int64_t>(fields.version));
    fresh.uuid = uuid_text(fields.uuid);
    fresh.name = fresh.uuid;
    // A start that no time point can hold (a damaged header) is left at the epoch.
    std::int64_t start_ns = 0;
    // Both steps are checked, and the sum is tried only on a product that fits. 2 s and 500 us
    // give 2,000,000,000 + 500,000 = 2,000,500,000 ns.
    if (!__builtin_mul_overflow(fields.start_sec, kNanosecondsPerSecond, &start_ns) &&
        !__builtin_add_overflow(
            start_ns, std::int64_t{fields.start_usec} * kNanosecondsPerMicrosecond, &start_ns)) {
        fresh.start = format::time_point(std::chrono::nanoseconds(start_ns));
    }
    for (std::size_t i = 0; i < 3; ++i) {
        fresh.location[i] = static_cast<double>(fields.location[i]);
        fresh.geomagnetic[i] = static_cast<double>(fields.geomagnetic[i]);
    }
    fresh.time_step = step;
    fresh.num_node = fields.num_node;
    fresh.frame_stride = fields.frame_stride;
    // The head's own count; recover_take follows with count_stream_frames, which replaces it by
    // the frames scanned.
    fresh.num_frame = fields.num_frame;
    fresh.channel_mask = fields.channel_mask;
    fresh.flags = fields.flags;
    fresh.configuration_path = Default::ConfigurationFileName;
    fresh.info_path = Default::TakeFileName;

    // Filled completely before pairing, since pair_nodes returns pointers into this vector;
    // growing it afterwards would leave them dangling.
    std::vector<configuration_node> configured;
    for (const auto& [id, value] : nodes->get_list()) {
        configured.push_back(value.get());
    }
    const auto paired = pair_nodes(records, configured);
    fresh.items.reserve(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        channel c;
        c.key = records[i].key;
        c.channel_mask = static_cast<int>(records[i].channel_mask);
        c.uuid = uuid_text(records[i].uuid);
        // An unpaired record still becomes a channel, with just its key, mask and uuid.
        if (const configuration_node* node = paired[i]) {
            c.id = node->id;
            c.name = node->name;
            c.source = node->source;
            if (c.uuid.empty()) {
                c.uuid = node->uuid;
            }
        }
        fresh.items.push_back(std::move(c));
    }

    *this = std::move(fresh);
    // Set after the assignment, which would otherwise overwrite both. A bare file name has no
    // parent, so working keeps its default.
    if (path.has_parent_path()) {
        working = path.parent_path();
    }
    if (path.has_filename()) {
        stream_path = path.filename();
    }
    return true;
}

} // namespace QTX::veltra::take
