#include "configuration/configuration_io.hpp"
#include "configuration/tree_depth.hpp"
#include "foundation/default.hpp"
#include "foundation/folder_walk.hpp"
#include "foundation/log_line.hpp"
#include "foundation/math_angle_unit.hpp"
#include "foundation/node_id.hpp"
#include "foundation/ptree_parse.hpp"
#include "foundation/public.hpp"
#include "foundation/quote.hpp"
#include "foundation/uuid.hpp"
#include "foundation/whole_file.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <numbers>
#include <optional>
#include <set>

namespace QTX::veltra {

namespace attr = Schema::Configuration::Attribute;
using boost::property_tree::ptree;
using log::log_entry;

namespace {

// Configuration files are documents: far larger ones are refused before they are read.
constexpr std::uintmax_t kMaxConfigurationFileSize = 16u << 20;
constexpr double kRadiansToDegrees = math::kDegreesPerRadian;
// Bit of configuration_node::flags set when a read calibration holds any value.
constexpr std::uint32_t kCalibratedFlag = 1;

bool differs(double a, double b) {
    return std::fabs(a - b) > kNodeTolerance;
}

template <std::size_t N>
bool differs(const std::array<double, N>& a, const std::array<double, N>& b) {
    for (std::size_t i = 0; i < N; ++i) {
        if (differs(a[i], b[i])) {
            return true;
        }
    }
    return false;
}

bool geomagnetic_differs(const std::vector<double>& node, const std::vector<double>& reference) {
    if (reference.size() != configuration_node::kGeomagneticSize) {
        return true;
    }
    for (std::size_t i = 0; i < configuration_node::kGeomagneticSize; ++i) {
        if (differs(node[i], reference[i])) {
            return true;
        }
    }
    return false;
}

format::json_scope_array number_list(const double* first, const double* last) {
    format::json_scope_array list(0);
    format::append(list, first, last);
    return list;
}

template <std::size_t N> format::json_scope_array number_list(const std::array<double, N>& values) {
    return number_list(values.data(), values.data() + N);
}

template <typename T> void put(format::json_scope_object& object, const char* key, const T& value) {
    const std::string name(key);
    object << format::basic_json_nvp<T>(name, value);
}

// The normalised ids the configured nodes carry now, which differ from their keys for a node
// renamed through its slot.
std::set<std::string> current_node_ids(const configuration_node_map& nodes) {
    std::set<std::string> ids;
    for (const auto& [key, slot] : nodes) {
        ids.insert(make_valid_id(slot.get().id));
    }
    return ids;
}

// ---- reading members ----

const ptree* member(const ptree& tree, const char* key) {
    const auto it = tree.find(key);
    return it == tree.not_found() ? nullptr : &it->second;
}

template <typename T> void read_value(const ptree& tree, const char* key, T& field) {
    if (const ptree* m = member(tree, key)) {
        if (auto value = m->get_value_optional<T>()) {
            field = *value;
        }
    }
}

// The stream conversion takes "-1" as the largest unsigned number: a signed text is no value of
// an unsigned field and leaves it as it was.
void read_unsigned(const ptree& tree, const char* key, std::uint64_t& field) {
    if (const ptree* m = member(tree, key)) {
        const std::string& text = m->data();
        const auto first = text.find_first_not_of(" \t\n\v\f\r");
        if (first != std::string::npos && (text[first] == '-' || text[first] == '+')) {
            return;
        }
        read_value(tree, key, field);
    }
}

void read_text(const ptree& tree, const char* key, std::string& field) {
    if (const ptree* m = member(tree, key)) {
        field = m->data();
    }
}

// A list of exactly count numbers, or nothing. bad_data tells an array of the right length
// whose elements do not all convert from a member of another shape.
std::optional<std::vector<double>> read_list(const ptree& m, std::size_t count,
                                             bool* bad_data = nullptr) {
    std::vector<double> values;
    if (ptree_to_list(m, values, count)) {
        return values;
    }
    if (bad_data != nullptr && m.size() == count &&
        std::all_of(m.begin(), m.end(), [](const auto& child) { return child.first.empty(); })) {
        *bad_data = true;
    }
    return std::nullopt;
}

template <std::size_t N>
bool read_array(const ptree& tree, const char* key, std::array<double, N>& field) {
    if (const ptree* m = member(tree, key)) {
        if (auto values = read_list(*m, N)) {
            std::copy(values->begin(), values->end(), field.begin());
            return true;
        }
    }
    return false;
}

// Three angles in degrees from a (w, x, y, z) quaternion, taken as it is (not normalised).
configuration_node::triple quaternion_to_angles(const std::vector<double>& q) {
    const double w = q[0], x = q[1], y = q[2], z = q[3];
    const double s = 2 * (w * y - x * z);
    double first = 0, second = 0, third = 0;
    if (std::fabs(1 - std::fabs(s)) > kNodeTolerance) {
        first = std::atan2(2 * (w * x + y * z), 1 - 2 * (x * x + y * y));
        second = s >= 1 ? std::numbers::pi / 2 : (s <= -1 ? -std::numbers::pi / 2 : std::asin(s));
        third = std::atan2(2 * (w * z + x * y), 1 - 2 * (y * y + z * z));
    } else {
        // Gimbal lock: the first and third angles are one; stored files rely on this reading.
        first = std::atan2(x, w);
        second = s > 0 ? std::numbers::pi / 2 : -std::numbers::pi / 2;
        third = 0;
    }
    return {first * kRadiansToDegrees, second * kRadiansToDegrees, third * kRadiansToDegrees};
}

void read_marker(const ptree& m, std::array<double, configuration_node::kMarkerSize>& marker) {
    bool bad = false;
    if (auto values = read_list(m, 7, &bad)) {
        std::copy(values->begin(), values->end(), marker.begin());
        return;
    }
    if (bad) {
        return;
    }
    if (auto values = read_list(m, 4, &bad)) {
        std::copy(values->begin(), values->end(), marker.begin());
        return;
    }
    if (bad) {
        return;
    }
    auto values = read_list(m, 6, &bad);
    if (!values && !bad) {
        values = read_list(m, 3, &bad);
    }
    if (!values) {
        return;
    }
    configuration_node rotation("", "", "");
    rotation.set_rotate({(*values)[0], (*values)[1], (*values)[2]});
    const auto& q = rotation.get_orient();
    marker[0] = q.w;
    marker[1] = q.x;
    marker[2] = q.y;
    marker[3] = q.z;
    for (std::size_t i = 3; i < values->size(); ++i) {
        marker[i + 1] = (*values)[i];
    }
}

} // namespace

// ---- writing ----

namespace detail {

node_to_json_factory::node_to_json_factory(const configuration_node& reference_, bool compact_,
                                           bool with_key_)
    : reference(reference_), compact(compact_), with_key(with_key_) {}

bool node_to_json_factory::apply(const configuration_node& node, bool adopt,
                                 format::json_scope_object& object) {
    const configuration_node& ref = reference;
    const bool full = !compact;
    auto text = [&](const char* key, const std::string& value, const std::string& ref_value) {
        if (!value.empty() && (full || value != ref_value)) {
            put(object, key, value);
        }
    };
    auto number = [&](const char* key, double value, double ref_value) {
        if (full || differs(value, ref_value)) {
            put(object, key, value);
        }
    };
    auto flag = [&](const char* key, bool value, bool ref_value) {
        if (full || value != ref_value) {
            put(object, key, value);
        }
    };
    auto list = [&](const char* key, const auto& value, const auto& ref_value) {
        if (full || differs(value, ref_value)) {
            put(object, key, number_list(value));
        }
    };

    put(object, "type", Schema::Configuration::Node);
    if (with_key) {
        put(object, attr::Key, node.key);
    }
    text(attr::Id, node.id, ref.id);
    if (!node.name.empty() && (full || (node.name != node.id && node.name != ref.name))) {
        put(object, attr::Name, node.name);
    }
    text(attr::Source, node.source, ref.source);
    number(attr::GSelect, node.gselect, ref.gselect);
    number(attr::TimeStep, node.time_step, ref.time_step);
    number(attr::FilterGain, node.gain, ref.gain);
    number(attr::SensorGain, node.gain_sensor, ref.gain_sensor);
    number(attr::TrackGyroscopeBias, node.track_gyroscope_bias, ref.track_gyroscope_bias);
    number(attr::PipelineSelect, node.pipeline_select, ref.pipeline_select);
    list(attr::Calibrate, node.calibrate, ref.calibrate);
    // Only the field vector goes to the file; readers complete it with the standard gravity
    // direction, and stored files are written this way.
    if (node.geomagnetic.size() == configuration_node::kGeomagneticSize &&
        (full || geomagnetic_differs(node.geomagnetic, ref.geomagnetic))) {
        put(object, attr::Geomagnetic,
            number_list(node.geomagnetic.data(), node.geomagnetic.data() + 3));
    }
    number(attr::NodeVersion, node.node_version, ref.node_version);
    flag(attr::Active, node.active, ref.active);
    flag(attr::Bus, node.bus, ref.bus);
    text(attr::Parent, node.parent, ref.parent);
    text(attr::ParentId, node.parent_id, ref.parent_id);
    list(attr::Rotate, node.get_rotate(), ref.get_rotate());
    list(attr::Translate, node.translate, ref.translate);
    list(attr::Marker, node.marker, ref.marker);
    number(attr::Mass, node.mass, ref.mass);
    if (differs(node.translate_base, node.translate) &&
        (full || differs(node.translate_base, ref.translate_base))) {
        put(object, attr::TranslateBase, number_list(node.translate_base));
    }
    list(attr::Pose, node.get_pose(), ref.get_pose());
    text(attr::Uuid, node.uuid, ref.uuid);

    if (adopt) {
        reference = node;
    }
    return true;
}

} // namespace detail

bool configuration::write_string(std::string& out, bool compact, bool with_key) const {
    return write_string_json(out, compact, with_key);
}

bool configuration::write_string_xml(std::string&, bool, bool) const {
    return false;
}

bool configuration::write_string_json(std::string& out, bool compact, bool with_key) const {
    format::json_scope_object top(1);
    {
        std::lock_guard lock(mutex);
        if (boost::num_vertices(dag) == 0) {
            return false;
        }
        detail::node_to_json_factory factory(configuration_node("", "", ""), compact, with_key);
        // Each node is copied once and knows only its parent: the cost does not grow with the
        // square of the tree's depth, which matters while the lock is held.
        detail::tree_order_visitor walk;
        utility::traverse_depth_first(0, dag, walk);
        if (walk.nodes.empty()) {
            return false;
        }
        factory.apply(get_default_node(), true, top);

        std::vector<format::json_scope_object> items;
        items.reserve(walk.nodes.size());
        std::optional<std::set<std::string>> current_ids;
        std::set<std::string> written_ids;
        for (std::size_t i = 0; i < walk.nodes.size(); ++i) {
            configuration_node& node = walk.nodes[i];
            // Two nodes carrying one id (one renamed through its slot) make a text the reader
            // refuses, and would lose a node on the way; no text is better than that one.
            if (!written_ids.insert(make_valid_id(node.id)).second) {
                return false;
            }
            if (!nodes.contains(node.id)) {
                // A node renamed through its slot is listed under its former id.
                if (!current_ids) {
                    current_ids = current_node_ids(nodes);
                }
                if (!current_ids->contains(make_valid_id(node.id))) {
                    return false;
                }
            }
            // The reader places items by parent_id alone, so the file names the parent the node
            // has in the tree: a record out of step with it (a parent id kept from an insert
            // that named no configured node) would make the text unreadable or misplace the node.
            const std::size_t parent = walk.parents[i];
            node.parent_id = parent == detail::tree_order_visitor::kUnderRoot
                                 ? std::string()
                                 : walk.nodes[parent].id;
            format::json_scope_object item(2);
            factory.apply(node, false, item);
            items.push_back(std::move(item));
        }
        format::json_scope_array list(0);
        format::append(list, items.begin(), items.end());
        put(top, "items", list);
    }
    out = top.to_string();
    return true;
}

bool configuration::write(const std::filesystem::path& path, bool compact) const {
    return write_document(path, compact, [&](const std::string& text, std::string& why) {
        return string_to_file(path, text, why);
    });
}

bool configuration::write(const held_name& name, const std::filesystem::path& shown,
                          bool compact) const {
    return write_document(shown, compact, [&](const std::string& text, std::string& why) {
        return string_to_file(name, text, why);
    });
}

bool configuration::write_document(
    const std::filesystem::path& shown, bool compact,
    const std::function<bool(const std::string&, std::string&)>& save) const {
    std::string text;
    if (!write_string_json(text, compact, false)) {
        log::log_line(log_entry::warn, "failed to format configuration for file, ",
                      basic_quote(shown));
        return false;
    }
    if (std::string why; !save(text, why)) {
        log::log_line(log_entry::warn, "failed to write configuration file, ", basic_quote(shown),
                      ", ", why);
        return false;
    }
    log::log_line(log_entry::info, "saved configuration file, ", basic_quote(shown));
    return true;
}

// ---- reading ----

configuration_node detail::json_to_node_visitor::make_node(const ptree& tree,
                                                           const configuration_node& prototype) {
    configuration_node node = prototype;

    read_unsigned(tree, attr::Key, node.key);
    read_text(tree, attr::Id, node.id);
    read_text(tree, attr::Name, node.name);
    if (node.name.empty() && !node.id.empty() && !id_equivalent(node.id, prototype.id)) {
        node.name = node.id;
    }
    read_text(tree, attr::Source, node.source);
    read_value(tree, attr::GSelect, node.gselect);
    read_value(tree, attr::TimeStep, node.time_step);
    read_value(tree, attr::FilterGain, node.gain);
    read_value(tree, attr::SensorGain, node.gain_sensor);
    read_value(tree, attr::TrackGyroscopeBias, node.track_gyroscope_bias);
    read_value(tree, attr::PipelineSelect, node.pipeline_select);
    if (read_array(tree, attr::Calibrate, node.calibrate) &&
        std::any_of(node.calibrate.begin(), node.calibrate.end(),
                    [](double v) { return std::fabs(v) > kNodeTolerance; })) {
        node.flags |= kCalibratedFlag;
    }
    if (const ptree* m = member(tree, attr::Geomagnetic)) {
        if (auto values = read_list(*m, configuration_node::kGeomagneticSize)) {
            node.geomagnetic = *values;
        } else if (auto field = read_list(*m, 3)) {
            node.geomagnetic.assign(Default::kReference.begin(), Default::kReference.end());
            std::copy(field->begin(), field->end(), node.geomagnetic.begin());
        }
    }
    read_value(tree, attr::NodeVersion, node.node_version);
    if (const ptree* m = member(tree, attr::Active)) {
        if (auto value = m->get_value_optional<bool>()) {
            node.active = *value;
        }
    } else {
        node.active = !node.source.empty();
    }
    read_value(tree, attr::Bus, node.bus);
    read_text(tree, attr::Parent, node.parent);
    read_text(tree, attr::ParentId, node.parent_id);
    read_value(tree, attr::Accel, node.accel);

    configuration_node::triple angles{};
    if (read_array(tree, attr::Rotate, angles)) {
        node.set_rotate(angles);
    }
    if (read_array(tree, attr::Pose, angles)) {
        node.set_pose(angles);
    } else if (const ptree* m = member(tree, attr::Pose)) {
        if (auto q = read_list(*m, 4)) {
            node.set_pose(quaternion_to_angles(*q));
        }
    }
    read_array(tree, attr::Translate, node.translate);
    if (const ptree* m = member(tree, attr::TranslateBase)) {
        bool bad = false;
        if (auto values = read_list(*m, 3, &bad)) {
            std::copy(values->begin(), values->end(), node.translate_base.begin());
        } else if (!bad) {
            node.translate_base = node.translate;
        }
    } else {
        node.translate_base = node.translate;
    }
    std::copy(Default::kMarker.begin(), Default::kMarker.end(), node.marker.begin());
    if (const ptree* m = member(tree, attr::Marker)) {
        read_marker(*m, node.marker);
    }
    read_value(tree, attr::Mass, node.mass);
    if (const ptree* m = member(tree, attr::Uuid)) {
        std::string text = m->data();
        if (utility::uuid::validate(text)) {
            node.uuid = text;
        }
    }
    return node;
}

bool configuration::read_string_json(const std::string& text) {
    // A text that begins as XML is no JSON text. The parser refuses documents nested deeper than
    // a tree within the bound needs, before its recursion could exhaust the stack.
    ptree root;
    if (text.starts_with(Default::XMLMagic) || !parse_within_depth(text, root, max_json_nesting)) {
        return false;
    }
    const ptree* type = member(root, "type");
    if (type == nullptr || type->data() != Schema::Configuration::Node) {
        log::log_line(log_entry::error, "missing ",
                      basic_quote(std::string(Schema::Configuration::Node)), " object");
        return false;
    }

    std::lock_guard lock(mutex);
    configuration_node prototype =
        detail::json_to_node_visitor::make_node(root, default_node.get());
    const ptree* items = member(root, "items");
    if (items == nullptr) {
        return false;
    }
    if (boost::num_vertices(dag) == 0) {
        prototype.active = true;
        default_node.set(prototype);
        boost::add_vertex(default_node, dag);
    }

    const std::size_t count_before = nodes.size();
    // Where each item of this text went, and its depth with the root as 1.
    struct placed {
        configuration_vertex vertex;
        std::size_t depth;
    };
    std::map<std::string, placed> read_here;
    // The "items" of an item are its children, as nested elements are in the XML form. The lists
    // still open, each with the id of the item it belongs to, keep a deep text off the call stack.
    struct open_list {
        ptree::const_iterator next;
        ptree::const_iterator end;
        std::string parent_id;
    };
    std::vector<open_list> lists{{items->begin(), items->end(), {}}};
    while (!lists.empty()) {
        if (lists.back().next == lists.back().end) {
            lists.pop_back();
            continue;
        }
        const auto& [name, child] = *lists.back().next++;
        if (!name.empty()) {
            return false;
        }
        const ptree* item_type = member(child, "type");
        if (item_type == nullptr || item_type->data() != Schema::Configuration::Node) {
            log::log_line(log_entry::error, "invalid ", Public::Name, " in items list");
            return false;
        }
        configuration_node node = detail::json_to_node_visitor::make_node(child, prototype);
        if (!is_valid_id(node.id)) {
            log::log_line(log_entry::error, "invalid ", Public::Name, " id in configuration, ",
                          basic_quote(node.id));
            return false;
        }
        if (nodes.contains(node.id)) {
            log::log_line(log_entry::error, "failed to add duplicate ", Public::Name,
                          " id to configuration, ", basic_quote(node.id));
            return false;
        }
        // A nested item's parent is the item it lies in; a parent_id naming another one is
        // refused below rather than one of the two placements being chosen silently.
        const std::string& enclosing = lists.back().parent_id;
        if (node.parent_id.empty()) {
            node.parent_id = enclosing;
        }
        // The parent is looked up before the node is entered, so a refused item leaves no id
        // in the map without a place in the tree.
        placed parent{0, 1};
        if (!node.parent_id.empty()) {
            const auto found = read_here.find(node.parent_id);
            if (found == read_here.end() || (!enclosing.empty() && node.parent_id != enclosing)) {
                log::log_line(log_entry::error, "invalid ", Public::Name,
                              " parent_id in configuration, ", basic_quote(node.parent_id));
                return false;
            }
            parent = found->second;
        }
        // The legacy XML form cannot nest deeper either; a chain of thousands of levels is no
        // skeleton, and every later walk and save of it would cost the square of its depth.
        if (parent.depth + 1 > max_tree_depth) {
            log_too_deep(node.id);
            return false;
        }
        configuration_node_value value(node);
        nodes.emplace(node.id, value);
        const auto v = boost::add_vertex(value, dag);
        boost::add_edge(parent.vertex, v, dag);
        read_here.try_emplace(node.id, placed{v, parent.depth + 1});
        if (const ptree* nested = member(child, "items"); nested != nullptr && !nested->empty()) {
            lists.push_back({nested->begin(), nested->end(), node.id});
        }
    }
    if (!parent_chains_within()) {
        return false;
    }
    if (nodes.size() == count_before) {
        log::log_line(log_entry::warn, "parsed configuration but no new ",
                      basic_quote(std::string(Schema::Configuration::Node)), " object found");
        return false;
    }
    return true;
}

bool configuration::read_string(const std::string& text) {
    if (text.starts_with(Default::XMLMagic)) {
        return read_string_xml(text);
    }
    return read_string_json(text);
}

bool configuration::read(const std::filesystem::path& path) {
    std::string text;
    std::error_code size_error;
    const auto size = std::filesystem::file_size(path, size_error);
    if ((!size_error && size > kMaxConfigurationFileSize) || !file_to_string(path, text)) {
        log::log_line(log_entry::warn, "failed to read configuration file, ", basic_quote(path));
        return false;
    }
    if (!read_string(text)) {
        log::log_line(log_entry::warn, "failed to parse configuration file, ", basic_quote(path));
        return false;
    }
    log::log_line(log_entry::info, "loaded configuration file, ", basic_quote(path));
    return true;
}

} // namespace QTX::veltra
