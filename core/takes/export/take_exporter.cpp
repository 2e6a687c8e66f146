/*
 * Turns a take's record, skeleton and reader into the input an export plug-in works from. apply
 * copies its arguments, checks that every take channel is in the configuration, fills in identity
 * and times, and then runs three steps that depend on each other: build_nodes makes one node per
 * data key, build_tree copies the skeleton's shape and attaches those nodes to it, and order_nodes
 * lists them depth first. The node map, the tree and the ordered list share the same node objects.
 * The options are parsed from text when a param is built and are copied in last.
 */
#include "takes/export/take_exporter.hpp"

#include "foundation/log_line.hpp"
#include "foundation/path_time_text.hpp"
#include "foundation/quote.hpp"
#include "foundation/traverse_depth_first.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace QTX::veltra::take {

namespace {

constexpr const char* kGroupName = "ConfigurationGroup";

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The length of the real number at the start of text (sign, digits, fraction, exponent), 0 when
// there is none.
std::size_t number_length(std::string_view text) {
    std::size_t i = 0;
    const auto digits = [&] {
        const std::size_t start = i;
        while (i < text.size() && is_digit(text[i])) {
            ++i;
        }
        return i - start;
    };
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        ++i;
    }
    std::size_t mantissa = digits();
    if (i < text.size() && text[i] == '.') {
        ++i;
        mantissa += digits();
    }
    if (mantissa == 0) {
        return 0;
    }
    // An exponent mark without digits is not part of the number: "1.5e+" gives length 3, and the
    // "e+" left over then makes param reject the whole text.
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        const std::size_t mark = i++;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
            ++i;
        }
        if (digits() == 0) {
            i = mark;
        }
    }
    return i;
}

std::vector<double> quaternion_values(const math::quaternion<double>& q) {
    return {q.w, q.x, q.y, q.z};
}

std::vector<double> vector_values(const math::vector<double>& v) {
    return {v.x, v.y, v.z};
}

} // namespace

// Items are collected in a list first and become options only once the whole text has matched, so
// a fault near the end leaves the map empty: "a=1,b" gives nothing, not a=1. Names hold letters
// and underscores only, and a separator at the very end is also a mismatch.
exporter::param::param(const std::string& text) {
    std::vector<std::pair<std::string, double>> items;
    std::string_view rest(text);
    while (!rest.empty()) {
        std::size_t n = 0;
        while (n < rest.size() && is_name_char(rest[n])) {
            ++n;
        }
        if (n == 0 || n == rest.size() || rest[n] != '=') {
            return;
        }
        const std::string name(rest.substr(0, n));
        rest.remove_prefix(n + 1);
        const std::size_t length = number_length(rest);
        std::string_view number = rest.substr(0, length);
        if (length == 0) {
            return;
        }
        // std::from_chars accepts a minus sign but no plus sign, so the plus is dropped.
        // number_length has already required a digit or a point after it, so no second sign can
        // follow.
        if (number.front() == '+') {
            number.remove_prefix(1);
        }
        double value = 0;
        const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
        // A number that has the right form but does not fit a double, such as 1e999, ends here and
        // gives no options.
        if (ec != std::errc() || end != number.data() + number.size()) {
            return;
        }
        items.emplace_back(name, value);
        rest.remove_prefix(length);
        if (!rest.empty()) {
            if ((rest.front() != ',' && rest.front() != ';') || rest.size() == 1) {
                return;
            }
            rest.remove_prefix(1);
        }
    }
    // emplace does nothing when the name is already present, which is what keeps the first value
    // of a repeated name.
    for (auto& [name, value] : items) {
        emplace(std::move(name), value);
    }
}

std::string make_timestamp(const format::time_point& base, double seconds) {
    // Seconds that no time point can hold add nothing rather than wrap.
    constexpr double kLimit = 9.0e9;
    const double offset = std::isfinite(seconds) && std::abs(seconds) < kLimit ? seconds : 0.0;
    // The limit keeps the product below 9.0e18, within the roughly 9.22e18 a signed 64-bit integer
    // can hold. The cast drops the fraction toward zero.
    const auto ns = static_cast<std::int64_t>(offset * 1e9);
    return format::systime_to_string(base + std::chrono::nanoseconds(ns));
}

exporter::exporter(exporter_data& output, const param& parameters)
    : parameters_(parameters), data_(output) {}

// The settings and scene paths, the output file's device and inode numbers and the left-out frames
// also keep their values; apply does not set them either.
void exporter::clear() {
    num_frame_ = 0;
    time_step_ = kDefaultTimeStep;
    data_.take_path.clear();
    data_.name.clear();
    data_.description.clear();
    data_.output_path.clear();
    data_.num_frame = 0;
    data_.time_step = 0.0;
    data_.has_time = true;
    data_.node_map.clear();
    data_.node_tree.clear();
    data_.node_order.clear();
    data_.options.clear();
}

// Looks the node's key up among the record's channels and takes the first match. A channel with an
// empty id counts as the group and gets the group name for both id and name. Key 0 succeeds even
// without a channel, while any other unmatched key gives false and leaves the node unchanged.
bool exporter::copy_channel_to_node(std::shared_ptr<exporter_data::node>& node, double&) {
    for (const auto& channel : record_.items) {
        if (channel.key == node->key) {
            node->id = channel.id.empty() ? kGroupName : channel.id;
            node->name = channel.id.empty() ? kGroupName : channel.name;
            node->time_step = record_.time_step;
            return true;
        }
    }
    if (node->key != 0) {
        return false;
    }
    node->id = kGroupName;
    node->name = kGroupName;
    node->time_step = record_.time_step;
    return true;
}

bool exporter::apply(const info& record, const track::hierarchy& hierarchy, const id_map& ids,
                     const configuration_node&, const std::filesystem::path& output, bool stream,
                     std::unique_ptr<reader_base>& reader) {
    record_ = record;
    hierarchy_ = hierarchy;
    ids_ = ids;
    output_ = output;

    // The loop goes on after a miss so that every missing channel is logged, not just the first.
    bool all_found = true;
    for (const auto& channel : record_.items) {
        if (ids_.find(channel.id) == ids_.end()) {
            log::log_line(log::log_entry::error,
                          "failed to find take channel id in current configuration, ",
                          basic_quote<std::string>(channel.id));
            all_found = false;
        }
    }
    if (!all_found || !reader) {
        clear();
        return false;
    }

    num_frame_ = reader->num_sample();
    time_step_ = record_.time_step;
    reader->set_rotation_order(data_.euler.order);

    data_.take_path = to_string(record_.working);
    data_.name = record_.name;
    data_.description = record_.description;
    data_.num_frame = num_frame_;
    data_.time_step = time_step_;
    data_.has_time = true;
    data_.output_path = to_string(output_);
    data_.node_map.clear();
    data_.node_tree.clear();
    data_.node_order.clear();
    data_.options.clear();
    data_.stream = stream;
    data_.timecode = record_.timecode;
    // The record's start is the wall time of the first frame; the reader's frame times may be
    // readings of the connection's clock, so only their difference is an offset into the take.
    data_.start = make_timestamp(record_.start, 0.0);
    data_.end = make_timestamp(record_.start, reader->end_time() - reader->start_time());

    // Each call stands before "&& ok", so a later step still runs and logs its own errors after an
    // earlier one failed. The order matters: the tree needs the node map, and the ordered list
    // needs the tree. A failure here returns false without clearing what has been filled in.
    bool ok = build_nodes(reader);
    ok = build_tree() && ok;
    ok = order_nodes() && ok;
    data_.options.insert(parameters_.begin(), parameters_.end());
    return ok;
}

// A reader that gives no data map adds no nodes and is not reported here. The count check in
// build_tree then fails if the skeleton has vertices, and order_nodes fails if it has none.
bool exporter::build_nodes(std::unique_ptr<reader_base>& reader) {
    frame_map frame;
    if (!reader->make_data_map(frame)) {
        return true;
    }
    bool ok = true;
    const auto add = [&](std::uint64_t key) {
        auto node = std::make_shared<exporter_data::node>();
        node->key = key;
        double unused = 0;
        if (!copy_channel_to_node(node, unused)) {
            log::log_error("missing take channel definition for channel data");
            ok = false;
        }
        // A node without a channel is still added, so the later count check is not thrown off by
        // it. If the frame also holds key 0, emplace keeps the group node added first.
        data_.node_map.emplace(key, std::move(node));
    };
    add(0);
    for (const auto& [key, sample] : frame) {
        add(key);
    }
    return ok;
}

// All vertices are added before any edge, so a vertex number means the same node in the skeleton
// and in the copy. The counts must then agree: a take with data keys 1 and 2 has three nodes with
// the group, and needs a skeleton of three vertices.
bool exporter::build_tree() {
    const auto& dag = hierarchy_.dag();
    auto& tree = data_.node_tree;
    const std::size_t count = boost::num_vertices(dag);
    for (std::size_t v = 0; v < count; ++v) {
        boost::add_vertex(tree);
    }
    for (std::size_t v = 0; v < count; ++v) {
        for (auto [edge, last] = boost::out_edges(v, dag); edge != last; ++edge) {
            boost::add_edge(v, boost::target(*edge, dag), tree);
        }
    }
    if (boost::num_vertices(tree) != count || data_.node_map.size() != count) {
        log::log_error("export data list and tree element mismatch");
        return false;
    }
    bool ok = true;
    for (const auto& [key, vertex] : hierarchy_.list()) {
        const auto found = data_.node_map.find(key);
        // The range check comes before the vertex is used as an index. A skipped vertex keeps a
        // null pointer in the tree, which order_nodes reports if the walk reaches it.
        if (found == data_.node_map.end() || vertex >= count) {
            log::log_error("missing node");
            ok = false;
            continue;
        }
        exporter_data::node& node = *found->second;
        const track::transformation_node& source = boost::get(boost::vertex_name, dag, vertex);
        // The tree gets the pointer the map holds, so the values set through node below show in
        // both.
        tree[vertex] = found->second;
        node.orient = quaternion_values(source.orient);
        node.translate = vector_values(source.translate);
        node.pose_orient = quaternion_values(source.pose_orient);
        node.transform = quaternion_values(source.orient);
        const auto marker = vector_values(source.marker.translation);
        // transform ends up with seven numbers: w, x, y, z of the orientation, then x, y, z of the
        // marker.
        node.transform.insert(node.transform.end(), marker.begin(), marker.end());
        node.root = source.subtree_root;
    }
    return ok;
}

bool exporter::order_nodes() {
    const auto& tree = data_.node_tree;
    if (boost::num_vertices(tree) == 0) {
        log::log_error("failed to traverse node tree");
        return false;
    }
    node_order_visitor visitor{data_};
    utility::traverse_depth_first(0, tree, visitor);
    // The walk starts at vertex 0 and reaches only what hangs below it. With four nodes and one
    // not linked to the rest, the list has three entries and the export is refused.
    if (data_.node_order.size() != data_.node_map.size()) {
        log::log_error("failed to traverse node tree");
        return false;
    }
    bool ok = true;
    // Null entries count toward the size compared above, so they need a check of their own.
    for (const auto& node : data_.node_order) {
        if (!node) {
            log::log_error("missing node in ordered visit list");
            ok = false;
        }
    }
    return ok;
}

} // namespace QTX::veltra::take
