#include "configuration/configuration.hpp"
#include "configuration/data_source.hpp"
#include "foundation/log_line.hpp"
#include "foundation/public.hpp"
#include "foundation/track_effector_name.hpp"
#include "manager/manager.hpp"
#include "manager/manager_lua_private.hpp"
#include "shared_data/shared_data.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <string>
#include <vector>

// Merging the flat device list of one bus into a body hierarchy document.
namespace QTX::veltra {

using command::quote_text;
using severity = QTX::log::log_entry::severity;

namespace {

namespace effector {
using namespace track::effector;
// The lower body runs from the thighs to the heels, the upper body from the shoulders to the top
// of the head; missing sensors are filled up to the head.
constexpr unsigned long kLowerLast = kRightHeel;
constexpr unsigned long kUpperFirst = kLeftShoulder;
constexpr unsigned long kUpperLast = kHeadTop;
constexpr unsigned long kFillLast = kHead;
constexpr unsigned long kLeftPivot = kLeftFootPivot;
constexpr unsigned long kRightPivot = kRightFootPivot;
} // namespace effector

// A full suit without its spare: the hips and every lower and upper body sensor.
constexpr int kSuitSensorCount = 16;

using name_map = std::map<std::string, configuration_node_value, id_less_fn>;

// The configured bus node that the source names, and what its id adds to every tree id.
struct bus_node {
    std::string id;
    std::string uri;
    std::string suffix;
};

bool parse_source(const std::string& text, data_source& out) {
    return !text.empty() && out.from_string(text);
}

bool is_bus_address(const std::string& text) {
    data_source address;
    return parse_source(text, address) &&
           (address.get_type() == data_source::Bus || address.get_type() == data_source::Serial);
}

bus_node find_bus(const configuration_node_map& live, const std::string& source) {
    for (const auto& [key, value] : live) {
        const configuration_node node = value.get();
        if (node.source != source) {
            continue;
        }
        bus_node bus;
        bus.id = node.id;
        data_source address;
        if (parse_source(node.source, address)) {
            bus.uri = address.get_uri();
        }
        if (!id_equivalent(node.id, node.name) && node.id.starts_with(node.name)) {
            bus.suffix = node.id.substr(node.name.size());
        }
        return bus;
    }
    return {};
}

// The id the tree document gives the bus: a bus node other than the configured one whose name
// with the suffix names the configured bus.
std::string find_tree_bus(const configuration_node_map& tree, const bus_node& bus) {
    for (const auto& [key, value] : tree) {
        const configuration_node node = value.get();
        if (node.bus && node.id != bus.id && id_equivalent(node.name + bus.suffix, bus.id)) {
            return node.id;
        }
    }
    return bus.id;
}

name_map map_names(const configuration_node_map& tree, const std::string& tree_bus) {
    name_map names;
    for (const auto& [key, value] : tree) {
        const configuration_node node = value.get();
        if ((node.id == tree_bus || node.parent == tree_bus) &&
            !id_equivalent(node.id, node.name)) {
            names.try_emplace(node.name, value);
        }
    }
    return names;
}

bool belongs_to_bus(const configuration_node& node, const std::string& bus_id) {
    return node.id == bus_id || node.parent == bus_id;
}

// The body segment a device's uri names below the bus uri: "<bus uri>/<letters or digits>".
std::string segment_of(const configuration_node& node, const bus_node& bus,
                       const data_source& address, const shared_data& hub) {
    if (node.id == bus.id) {
        return node.name;
    }
    const std::string& uri = address.get_uri();
    const std::size_t start = bus.uri.size() + 1;
    if (!uri.starts_with(bus.uri) || uri.size() <= start || uri[bus.uri.size()] != '/') {
        return {};
    }
    const bool word =
        std::all_of(uri.begin() + static_cast<std::ptrdiff_t>(start), uri.end(),
                    [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
    return word ? hub.name_mapping(uri.substr(start)) : std::string();
}

std::string with_suffix(const std::string& id, const std::string& suffix) {
    // An empty parent stays empty: a suffix alone would name a parent that does not exist.
    return id.empty() ? id : id + suffix;
}

bool matches(const configuration_node& node, unsigned long index) {
    return track::effector_visitor<configuration_node>::name_match(node, index);
}

// The configured device L takes the place of the tree node: its settings, the tree's placement.
configuration_node placed_device(configuration_node device, const configuration_node& place,
                                 const std::string& suffix) {
    device.id = place.id + suffix;
    device.parent = with_suffix(place.parent, suffix);
    device.parent_id = with_suffix(place.parent_id, suffix);
    device.set_rotate(place.get_rotate());
    device.translate = place.translate;
    device.marker = place.marker;
    device.mass = place.mass;
    device.set_pose(place.get_pose());
    if (matches(device, effector::kLeftPivot) || matches(device, effector::kRightPivot)) {
        device.pipeline_select = -1;
    }
    return device;
}

// Moves every configured device of the bus onto its tree node; the ids moved, or none when a
// device's source cannot be read.
std::vector<std::string> merge_devices(const configuration_node_map& live, const bus_node& bus,
                                       const configuration& tree, const name_map& names,
                                       const shared_data& hub) {
    std::vector<std::string> merged;
    for (const auto& [key, value] : live) {
        const configuration_node device = value.get();
        if (!belongs_to_bus(device, bus.id)) {
            continue;
        }
        data_source address;
        if (!parse_source(device.source, address)) {
            log::log_line(severity::error, "failed to parse ", Public::Name, " source, ",
                          quote_text(device.source));
            return {};
        }
        const std::string segment = segment_of(device, bus, address, hub);
        if (segment.empty()) {
            continue;
        }
        configuration_node_value place;
        if (!tree.get_node(segment, place)) {
            const auto found = names.find(segment);
            if (found == names.end()) {
                continue;
            }
            place = found->second;
        }
        merged.push_back(device.id);
        place.set(placed_device(device, place.get(), bus.suffix));
    }
    return merged;
}

void deactivate_empty_nodes(const configuration& tree, const std::string& suffix) {
    for (auto& [key, value] : tree.get_list()) {
        configuration_node_value slot = value;
        slot.update([&](configuration_node& node) {
            if (!node.source.empty()) {
                return;
            }
            node.active = false;
            if (!suffix.empty()) {
                node.id += suffix;
                node.parent = with_suffix(node.parent, suffix);
                node.parent_id = with_suffix(node.parent_id, suffix);
            }
        });
    }
}

// Re-reads the tree through its text so its index follows the ids changed in place.
void rebuild(configuration& tree) {
    std::string text;
    if (!tree.write_string(text, true, false)) {
        log::log_line(severity::error, "failed to update device list hierarchy");
        tree.clear();
        return;
    }
    tree.clear();
    if (!tree.read_string(text)) {
        log::log_line(severity::error, "failed to reload device list hierarchy");
    }
}

// The body segments found below the bus and which of them carry a sensor.
class body_check {
public:
    body_check(configuration& tree, const std::string& bus_id, const std::string& source)
        : tree_(tree), dag_(tree.get_dag()), source_(source) {
        for (std::uint64_t v = 1; v < boost::num_vertices(dag_); ++v) {
            if (node(v).id == bus_id) {
                bus_vertex_ = v;
                break;
            }
        }
        if (bus_vertex_ != 0) {
            track::effector_visitor<configuration_node> visitor(slots_);
            utility::traverse_node_tree(bus_vertex_, dag_, visitor);
        }
    }

    bool found_bus() const { return bus_vertex_ != 0; }

    // False when the bus carries no usable suit (logged); the tree is then cleared.
    bool run() {
        count();
        if (present(effector::kProp) && hips_ + lower_ + upper_ == kSuitSensorCount) {
            fill_from_prop();
        }
        if (hips_ == 0 || (lower_ == 0 && upper_ == 0)) {
            tree_.clear();
            log::log_line(severity::warn,
                          hips_ == 0 ? "no Kavrel Hips sensor detected on "
                                     : "no Kavrel sensor set detected on ",
                          quote_text(source_));
            return false;
        }
        if (lower_ == 0) {
            prune({effector::kLeftThigh, effector::kRightThigh, effector::kLeftPivot,
                   effector::kRightPivot});
        }
        if (upper_ == 0) {
            prune({effector::kSpineMid});
        }
        if (feet_ == 0) {
            prune({effector::kLeftPivot, effector::kRightPivot});
        }
        if (!present(effector::kProp)) {
            prune({effector::kProp});
        }
        for (const std::string& id : pruned_) {
            tree_.erase(id);
        }
        return true;
    }

private:
    configuration_node node(std::uint64_t v) const {
        return boost::get(boost::vertex_name, dag_, v).get();
    }

    bool present(unsigned long e) const {
        return slots_[e] != 0 && !node(slots_[e]).source.empty();
    }

    int present_between(unsigned long first, unsigned long last) const {
        int n = 0;
        for (unsigned long e = first; e <= last; ++e) {
            n += present(e) ? 1 : 0;
        }
        return n;
    }

    void count() {
        hips_ = present(effector::kHips) ? 1 : 0;
        lower_ = present_between(effector::kLeftThigh, effector::kLowerLast);
        upper_ = present_between(effector::kUpperFirst, effector::kUpperLast);
        feet_ = present_between(effector::kLeftPivot, effector::kRightPivot);
    }

    // One missing main sensor is served by the spare.
    void fill_from_prop() {
        const configuration_node prop = node(slots_[effector::kProp]);
        for (unsigned long e = effector::kHips; e <= effector::kFillLast; ++e) {
            if (slots_[e] == 0 || node(slots_[e]).active ||
                !track::track::impl::is_sensor_effector(e)) {
                continue;
            }
            configuration_node_value& slot = boost::get(boost::vertex_name, dag_, slots_[e]);
            configuration_node filled = slot.get();
            filled.source = prop.source;
            filled.active = true;
            slot.set(filled);
            pruned_.push_back(prop.id);
            (e == effector::kHips ? hips_ : e <= effector::kLowerLast ? lower_ : upper_) += 1;
            log::log_line(severity::info, "replaced missing sensor ", quote_text(filled.id),
                          " with ", quote_text(prop.id), " on ", quote_text(source_));
            return;
        }
    }

    void prune(std::initializer_list<unsigned long> effectors) {
        for (unsigned long e : effectors) {
            list_node_tree visitor(e, pruned_);
            if (!utility::traverse_node_tree(bus_vertex_, dag_, visitor)) {
                tree_.clear();
            }
        }
    }

    configuration& tree_;
    configuration_graph dag_;
    const std::string& source_;
    std::uint64_t bus_vertex_ = 0;
    std::vector<unsigned long> slots_ = std::vector<unsigned long>(track::kEffectorName.size(), 0);
    std::vector<std::string> pruned_;
    int hips_ = 0;
    int lower_ = 0;
    int upper_ = 0;
    int feet_ = 0;
};

// The configuration left when the merged devices are gone, built apart from the live one.
bool remaining_devices(const std::string& live_text, std::size_t live_count,
                       const std::vector<std::string>& merged, configuration& out) {
    if (merged.size() >= live_count) {
        return true;
    }
    if (!out.read_string(live_text)) {
        log::log_line(severity::error, "failed to save enumerated device list for merge");
        return false;
    }
    for (const std::string& id : merged) {
        if (!out.erase(id)) {
            log::log_line(severity::error, "failed to remove enumerated ", Public::Name, " id, ",
                          quote_text(id));
            return false;
        }
    }
    return true;
}

// The text of the merged tree with the devices that stay configured on top of it.
bool result_text(configuration& tree, const configuration& remaining, std::string& text) {
    if (remaining.get_list().empty()) {
        return tree.write_string(text, true, false);
    }
    std::string rest;
    if (!remaining.write_string(rest, true, false)) {
        log::log_line(severity::error, "failed to save enumerated device list for merge");
        return false;
    }
    if (!tree.read_string(rest)) {
        log::log_line(severity::error,
                      "failed to load merged hierarchy and enumerated device list");
        return false;
    }
    if (!tree.write_string(text, true, false)) {
        log::log_line(severity::error,
                      "failed to save merged hierarchy and enumerated device list");
        return false;
    }
    return true;
}

} // namespace

bool manager::command_merge_configuration(const std::string& source, const std::string& tree) {
    if (!is_bus_address(source)) {
        return false;
    }
    configuration merged_tree;
    if (!merged_tree.read_string(tree)) {
        log::log_line(severity::error, "failed to load configuration tree");
        return false;
    }
    const configuration_node_map live = config->get_list();
    const bus_node bus = find_bus(live, source);
    if (bus.id.empty()) {
        log::log_line(severity::error, "failed to find bus source ", quote_text(source),
                      " in enumerated device list");
        return false;
    }
    const name_map names =
        map_names(merged_tree.get_list(), find_tree_bus(merged_tree.get_list(), bus));
    const std::vector<std::string> merged = merge_devices(live, bus, merged_tree, names, *hub);
    deactivate_empty_nodes(merged_tree, bus.suffix);
    if (merged.empty()) {
        return false;
    }
    if (!bus.suffix.empty() || merged.size() < live.size()) {
        rebuild(merged_tree);
    }
    body_check body(merged_tree, bus.id, source);
    if (body.found_bus() && !body.run()) {
        return false;
    }
    // Nothing live changes until the whole result is in hand, and a result the hub refuses
    // gives the configuration as it was back, so no failure loses the merged devices.
    std::string live_text;
    if (!config->write_string(live_text, true, false)) {
        log::log_line(severity::error, "failed to save enumerated device list for merge");
        return false;
    }
    configuration remaining;
    std::string text;
    if (!remaining_devices(live_text, live.size(), merged, remaining) ||
        merged_tree.get_list().empty() || !result_text(merged_tree, remaining, text) ||
        text.empty()) {
        return false;
    }
    if (!hub->load_configuration_string(text, true)) {
        log::log_line(severity::error,
                      "failed to load merged hierarchy and enumerated device list");
        hub->load_configuration_string(live_text, true);
        return false;
    }
    return true;
}

} // namespace QTX::veltra
