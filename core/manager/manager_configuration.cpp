/*
 * Keeps a tree of configured nodes in step across two owners: `config` holds the nodes, and `hub`
 * holds a channel registered per node, so adding and removing have to touch both and roll back or
 * report a half-done change. A command tests its preconditions first, then edits a node through a
 * `configuration_node_value`, and last has the hub derive its state again: `update_configuration`
 * after a change of structure, `update_hierarchy` after a change of placement. Changes of
 * structure also require that nothing is connected. Failure comes back as false, null or an empty
 * list.
 */
#include "configuration/configuration.hpp"
#include "configuration/data_source.hpp"
#include "configuration/path_search.hpp"
#include "foundation/log_line.hpp"
#include "foundation/lower_case.hpp"
#include "foundation/node_id.hpp"
#include "foundation/public.hpp"
#include "lua/lua_state.hpp"
#include "manager/manager.hpp"
#include "manager/manager_lua_private.hpp"
#include "shared_data/shared_data.hpp"
#include "sources/connector/connector.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <unordered_map>
#include <unordered_set>

// The configuration tree commands: queries, adding and removing nodes, re-parenting, placement,
// the local mode, the reference pose, and saving and loading the configuration.
namespace QTX::veltra {

namespace fs = std::filesystem;
using command::call_text;
using command::expect;
using command::quote_text;
using command::refuse;
using severity = QTX::log::log_entry::severity;

namespace {

// Inclusive limits; a mode outside them is clamped rather than refused.
constexpr int kLocalModeMin = 0;
constexpr int kLocalModeMax = 5;
// Upper bound on how long setting the pose blocks its caller while waiting for a frame.
constexpr std::chrono::seconds kPoseFrameWait{2};

// The candidate after an id: its trailing decimal run plus one, or the id and "1" when it has
// none. Empty when the run, or the run plus one, does not fit 64 bits.
std::string next_candidate(const std::string& id) {
    // `stem` ends up as the length of the part before the trailing digits: 4 for "node9", and 0
    // for an id made of digits alone, which then simply counts up.
    std::size_t stem = id.size();
    // The cast is needed because `std::isdigit` is undefined for a negative `char`, which bytes
    // outside ASCII can be.
    while (stem > 0 && std::isdigit(static_cast<unsigned char>(id[stem - 1])) != 0) {
        --stem;
    }
    if (stem == id.size()) {
        return id + "1";
    }
    std::uint64_t number = 0;
    const char* first = id.data() + stem;
    const char* last = id.data() + id.size();
    const auto [end, error] = std::from_chars(first, last, number);
    // The maximum is tested separately because it parses without error, yet adding one would wrap
    // to 0 and restart the numbering.
    if (error != std::errc() || end != last || number == UINT64_MAX) {
        return {};
    }
    // "node9" becomes "node10". The number is printed afresh, so leading zeros are not carried
    // over: "node007" becomes "node8".
    return id.substr(0, stem) + std::to_string(number + 1);
}

// Wraps a node value for the script together with the configuration it belongs to; a null owner
// marks a value that is not part of the tree.
std::unique_ptr<lua_configuration_node> handle_of(const configuration_node_value& value,
                                                  const std::shared_ptr<configuration>& owner) {
    return std::make_unique<lua_configuration_node>(value, owner);
}

// The reference field copied over the node's when both hold the same number of values.
void copy_reference(const std::vector<double>& reference, configuration_node& node) {
    // The node's field keeps its own value when there is no reference or the sizes differ, so its
    // length is unchanged by this call.
    if (!reference.empty() && reference.size() == node.geomagnetic.size()) {
        node.geomagnetic = reference;
    }
}

} // namespace

// Returns true when the command must stop, the opposite sense of `expect`, so callers negate it
// inside a chain of conditions. The refusal is already reported by then. Both tests are needed:
// one asks about connected nodes, the other about a connection as such.
bool manager::refuse_while_connected(const std::string& call) {
    if (command_is_connected(command::all_nodes)) {
        refuse(call, "is_connected() == false");
        return true;
    }
    if (command_connected()) {
        refuse(call, "connected() == nil");
        return true;
    }
    return false;
}

// An empty id asks whether anything is configured at all. For a specific id the format is tested
// first, so a malformed one is not looked up.
bool manager::command_is_configured(const std::string& id) {
    if (id.empty()) {
        return !config->get_list().empty();
    }
    configuration_node_value value;
    return command_is_id(id) && config->get_node(id, value);
}

// Counts upward until a free id turns up: with "imu" and "imu1" configured, "imu" gives "imu2". An
// empty result means that no id could be made, either because a candidate is not a valid id or
// because the number ran out of range.
std::string manager::command_unique_id(const std::string& id) {
    std::string candidate = id;
    while (!candidate.empty()) {
        // Tested on each round, not just the first, since appending or carrying a digit changes
        // the candidate and may make it longer.
        if (!command_is_id(candidate)) {
            return {};
        }
        if (!command_is_configured(candidate)) {
            return candidate;
        }
        candidate = next_candidate(candidate);
    }
    return {};
}

// Null, not an empty list, stands for an empty configuration. The handles are built from a local
// copy of the map and share ownership of `config`.
std::unique_ptr<lua_usertype_list<lua_configuration_node>> manager::command_configuration() {
    const configuration_node_map nodes = config->get_list();
    if (nodes.empty()) {
        return nullptr;
    }
    auto list = std::make_unique<lua_usertype_list<lua_configuration_node>>();
    list->items.reserve(nodes.size());
    for (const auto& [id, value] : nodes) {
        list->items.emplace_back(value, config);
    }
    return list;
}

// No owner is passed, since the default node is a template and not a member of the tree.
std::unique_ptr<lua_configuration_node> manager::command_get_node_default() {
    return handle_of(hub->get_default_node(), nullptr);
}

// Walks the whole tree from vertex 0 and then picks out the entry of one node. The visitor gathers
// the ancestors of the nodes it meets, so the cost follows the size of the tree and not the depth
// of the node.
std::vector<std::string> manager::command_get_node_ancestor(const std::string& id) {
    const std::string call = call_text("get_node_ancestor", {id});
    if (!((id.empty() || expect(call, command_is_id(id), "is_id", id)) &&
          expect(call, command_is_configured(id), "is_configured", id))) {
        return {};
    }
    const configuration_graph tree = config->get_dag();
    // The walk starts at vertex 0, which does not exist in an empty graph.
    if (boost::num_vertices(tree) == 0) {
        return {};
    }
    detail::ancestor_id_visitor visitor;
    utility::traverse_node_tree(0, tree, visitor);
    for (auto& [node_id, ancestors] : visitor.ancestors) {
        if (id_equivalent(node_id, id)) {
            // The visitor is local and about to be destroyed, so its list can be moved out.
            return std::move(ancestors);
        }
    }
    return {};
}

std::vector<std::string> manager::command_get_node_visit_order() {
    if (!command_is_configured(command::all_nodes)) {
        refuse(call_text("get_node_visit_order", {}), "is_configured() == true");
        return {};
    }
    const configuration_graph tree = config->get_dag();
    detail::ancestor_id_visitor visitor;
    utility::traverse_node_tree(0, tree, visitor);
    // A member of a local object is not moved implicitly on return; without `std::move` the list
    // would be copied.
    return std::move(visitor.visit_order);
}

bool manager::command_configuration_matches_take() {
    const std::string call = call_text("configuration_matches_take", {});
    // A take that is loaded, neither written nor read.
    if (!hub->is_inactive_take()) {
        refuse(call, "have_take() == true");
        return false;
    }
    if (!command_is_configured(command::all_nodes)) {
        refuse(call, "is_configured() == true");
        return false;
    }
    return hub->configuration_matches_take(config->get_list(), hub->get_take_info());
}

// Puts a node into `config` and registers its channel, undoing the earlier steps when a later one
// fails. The id must not be configured beforehand: the undo erases it, which would remove a node
// that existed already. `value` and `key` are meaningful just when the result is true. With
// `refresh` false the hub is not updated, which leaves that to the caller.
bool manager::enter_node(const std::string& id, const std::string& parent, bool completes_frames,
                         bool refresh, configuration_node_value& value, std::uint64_t& key) {
    if (!config->get_node(id, value, true, parent)) {
        return false;
    }
    key = hub->register_channel(id, completes_frames);
    if (!is_valid_key(key)) {
        config->erase(id);
        return false;
    }
    if (refresh && !hub->update_configuration()) {
        hub->destroy_channel(hub->get_channel_key(id, false));
        config->erase(id);
        return false;
    }
    return true;
}

// Shared gate for both ways of inserting. An empty parent is allowed and skips the parent tests.
// The order matters: ids are checked for form before they are looked up, and the chain stops at
// the first refusal, so one failure is reported.
bool manager::may_add_node(const std::string& call, const std::string& id,
                           const std::string& parent) {
    return expect(call, command_is_id(id), "is_id", id) &&
           (parent.empty() || expect(call, command_is_id(parent), "is_id", parent)) &&
           expect(call, command_is_configured(id), "is_configured", id, false) &&
           (parent.empty() ||
            expect(call, command_is_configured(parent), "command_is_configured", parent)) &&
           !refuse_while_connected(call);
}

std::unique_ptr<lua_configuration_node> manager::command_insert(const std::string& id, bool bus,
                                                                const std::string& parent,
                                                                const std::string& uuid) {
    if (!may_add_node(call_text("insert", {id, bus, parent}), id, parent)) {
        return nullptr;
    }
    configuration_node_value value;
    std::uint64_t key = 0;
    // A bus node is registered as one that does not complete frames.
    if (!enter_node(id, parent, !bus, true, value, key)) {
        return nullptr;
    }
    const std::vector<double> reference = hub->get_reference();
    const configuration_node defaults = hub->get_default_node().get();
    // Starts from the node that `config` created and overwrites selected fields, so what it set
    // otherwise, such as the placement in the tree, is left alone.
    value.update([&](configuration_node& node) {
        node.name = id;
        copy_reference(reference, node);
        node.gselect = defaults.gselect;
        node.gain = defaults.gain;
        node.gain_sensor = defaults.gain_sensor;
        node.track_gyroscope_bias = defaults.track_gyroscope_bias;
        node.pipeline_select = defaults.pipeline_select;
        node.bus = bus;
        node.uuid = uuid;
    });
    return handle_of(value, config);
}

// Adds a node described by an object, for example one returned by an enumeration. Several can be
// added cheaply by passing `refresh` false for each and then calling once with a null object and
// `refresh` true. That closing call returns null as well, so null is not a sign of failure there.
std::unique_ptr<lua_configuration_node>
manager::command_insert_node(const lua_configuration_node* handle, bool refresh) {
    if (handle == nullptr) {
        if (refresh) {
            hub->update_configuration();
        } else {
            refuse(call_text("insert_node", {command::object, false}), "obj != nil");
        }
        return nullptr;
    }
    // A copy, so the renaming and re-parenting below do not alter the caller's object.
    configuration_node node = handle->shared().get();
    // Done before the id is made unique, so the name keeps the original: a second "imu" gets the
    // id "imu1" but is still named "imu".
    if (node.name.empty()) {
        node.name = node.id;
    }
    node.id = command_unique_id(node.id);

    // A device found on a bus hangs under the configured bus node whose source it lies below.
    data_source source;
    // Remembered because it decides two things: whether a bus can be searched for here, and
    // whether settings are read further down.
    const bool has_source = source.from_string(node.source);
    if (!node.parent.empty() && has_source) {
        for (const auto& [id, value] : config->get_list()) {
            const configuration_node bus_node = value.get();
            data_source bus_source;
            if (!bus_node.bus || id_equivalent(bus_node.id, node.parent) ||
                !bus_source.from_string(bus_node.source) ||
                bus_source.get_type() != source.get_type() ||
                bus_source.get_type_name() != source.get_type_name()) {
                continue;
            }
            // A bus with an empty URI takes any source of its type; otherwise its URI must be a
            // prefix, as "hub" is of "hub/3". The loop does not stop at a match, so the last one
            // in list order wins.
            if (bus_source.get_uri().empty() ||
                source.get_uri().compare(0, bus_source.get_uri().size(), bus_source.get_uri()) ==
                    0) {
                node.parent = bus_node.id;
            }
        }
    }
    if (node.bus && !node.active) {
        node.active = true;
        log::log_line(severity::warn, "enumerated bus node should also be marked as active");
    }

    // `parent_fits` is asked before anything is entered, so a refusal here leaves nothing to undo.
    if (!may_add_node(call_text("insert_node", {command::object}), node.id, node.parent) ||
        (!node.parent.empty() && !config->parent_fits(node.id, node.parent))) {
        return nullptr;
    }

    configuration_node_value value;
    std::uint64_t key = 0;
    // Frames are completed by active nodes that are not buses; an inactive node is registered
    // without that role.
    if (!enter_node(node.id, node.parent, node.active && !node.bus, refresh, value, key)) {
        return nullptr;
    }
    // `value.set` below replaces the whole node, so what was determined on entering it has to be
    // carried into the copy first or it would be lost.
    node.key = key;
    // Where the configuration placed the node, whatever the object said.
    node.parent_id = value.get().parent_id;
    copy_reference(hub->get_reference(), node);
    // Runs after the reference was copied, so settings read for the node have the last word. A
    // node on a bus source keeps the values that came with the object.
    if (!has_source || source.get_type() != data_source::Bus) {
        hub->get_node_settings(node);
    }
    value.set(std::move(node));
    return handle_of(value, config);
}

// Removes a node with everything below it, or the whole configuration when the id is empty. A
// false result does not mean that nothing changed: sources may be closed and part of the subtree
// gone.
bool manager::command_erase(const std::string& id) {
    const std::string call = call_text("erase", {id});
    if (!((id.empty() || expect(call, command_is_id(id), "is_id", id)) &&
          expect(call, command_is_configured(id), "is_configured", id) &&
          !refuse_while_connected(call))) {
        return false;
    }
    if (id.empty()) {
        hub->set_state_change(state_change(state_change::Configure, ""));
        sources->close_all();
        hub->clear();
        config->clear();
        return true;
    }
    sources->close_all();
    // A child stands for its parent and goes with it, and so on down: the node first, then the
    // nodes below it in the order they are reached. The configuration is re-derived once.
    const std::vector<std::string> doomed = parent_field_subtree(id);
    // The first entry is the requested node itself. If it cannot be erased, the nodes below it are
    // left in place.
    bool result = erase_node(doomed.front());
    if (!result) {
        return false;
    }
    for (auto child = std::next(doomed.begin()); child != doomed.end(); ++child) {
        // `erase_node` stands on the left so that it still runs after an earlier failure; with the
        // operands swapped, one failed child would keep the rest from being removed.
        result = erase_node(*child) && result;
    }
    // With no nodes left there is nothing to derive, so the update is skipped.
    if (!config->get_list().empty() && !hub->update_configuration()) {
        log::log_line(severity::error, "failed to destroy ", Public::Name,
                      " configuration channel id, ", quote_text(id));
        return false;
    }
    return result;
}

// Lists a node and its descendants by their `parent` fields, depth first. If b and c hang under a,
// and d under b, then a gives a, b, d, c. The first entry is the id as passed in, even if it has
// no children.
std::vector<std::string> manager::parent_field_subtree(const std::string& id) const {
    // Keyed by the `make_valid_id` form, so that different spellings of one id meet in the same
    // entry.
    std::unordered_map<std::string, std::vector<std::string>> children;
    for (const auto& [child_id, value] : config->get_list()) {
        const configuration_node child = value.get();
        // A node that names itself as parent counts as having none.
        if (!child.parent.empty() && !id_equivalent(child.parent, child.id)) {
            children[make_valid_id(child.parent)].push_back(child.id);
        }
    }
    std::vector<std::string> order;
    // Ids are marked when pushed, so parent fields that form a loop, such as a under b and b under
    // a, cannot keep the walk going.
    std::unordered_set<std::string> reached{make_valid_id(id)};
    std::vector<std::string> open{id};
    while (!open.empty()) {
        const std::string at = std::move(open.back());
        open.pop_back();
        order.push_back(at);
        const auto found = children.find(make_valid_id(at));
        if (found == children.end()) {
            continue;
        }
        // Pushed last first, so they are taken in id order.
        for (auto child = found->second.rbegin(); child != found->second.rend(); ++child) {
            if (reached.insert(make_valid_id(*child)).second) {
                open.push_back(*child);
            }
        }
    }
    return order;
}

// Removes a single node without updating the hub; the caller does that once after the last
// removal.
bool manager::erase_node(const std::string& id) {
    // Looked up while the node still exists, because the channel is destroyed by this key after
    // the node has left `config`.
    const std::uint64_t key = hub->get_channel_key(id, false);
    if (!is_valid_key(key)) {
        log::log_line(severity::error, "failed to find valid channel key for ", Public::Name,
                      " configuration id, ", quote_text(id));
        return false;
    }
    sources->close(id);
    // Both results are stored before they are tested, so the channel is destroyed even if erasing
    // the node failed.
    const bool erased = config->erase(id);
    const bool destroyed_channel = hub->destroy_channel(key);
    if (!erased || !destroyed_channel) {
        log::log_line(severity::error, "failed to destroy ", Public::Name,
                      " configuration channel id, ", quote_text(id));
        return false;
    }
    return true;
}

// The conditions run left to right, so the tree is changed only after the checks pass, and the hub
// is updated only if `config` accepted the new parent.
bool manager::command_parent(const std::string& id, const std::string& parent) {
    const std::string call = call_text("parent", {id, parent});
    return expect(call, command_is_id(id), "is_id", id) &&
           expect(call, command_is_id(parent), "is_id", parent) &&
           expect(call, command_is_configured(id), "is_configured", id) &&
           expect(call, command_is_configured(parent), "is_configured", parent) &&
           !refuse_while_connected(call) && config->parent(id, parent) &&
           hub->update_configuration();
}

// Common path of the placement commands: `change` edits a copy of the node, which then replaces
// the stored one. `values` are the raw arguments and serve just the finite test. Unlike the
// structural commands, this does not require being disconnected.
template <typename Change>
bool manager::place_node(const std::string& call, const std::string& id,
                         std::initializer_list<double> values, Change&& change) {
    // The validator would store a value that is not finite as 0 and answer as if it were kept.
    if (!std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); })) {
        refuse(call, "-inf < values < inf");
        return false;
    }
    configuration_node_value value;
    if (!config->get_node(id, value)) {
        return false;
    }
    configuration_node node = value.get();
    change(node);
    value.set(std::move(node));
    return hub->update_hierarchy();
}

bool manager::command_set_node_rotate(const std::string& id, const double& x, const double& y,
                                      const double& z) {
    return place_node(call_text("set_node_rotate", {id, x, y, z}), id, {x, y, z},
                      [&](configuration_node& n) {
                          n.set_rotate({x, y, z});
                      });
}

bool manager::command_set_node_pose(const std::string& id, const double& x, const double& y,
                                    const double& z) {
    return place_node(call_text("set_node_pose", {id, x, y, z}), id, {x, y, z},
                      [&](configuration_node& n) {
                          n.set_pose({x, y, z});
                      });
}

bool manager::command_set_node_translate(const std::string& id, const double& x, const double& y,
                                         const double& z) {
    return place_node(call_text("set_node_translate", {id, x, y, z}), id, {x, y, z},
                      [&](configuration_node& n) {
                          n.translate = {x, y, z};
                      });
}

// Stores seven numbers: the orientation made from a, b and c as w, x, y, z, then d, e and f
// unchanged. A scratch node does the conversion, so it follows the same convention as
// `set_rotate`. Non-finite input does reach that scratch node, but `place_node` refuses it before
// anything is stored.
bool manager::command_set_node_marker(const std::string& id, const double& a, const double& b,
                                      const double& c, const double& d, const double& e,
                                      const double& f) {
    configuration_node oriented;
    oriented.set_rotate({a, b, c});
    const auto& q = oriented.get_orient();
    return place_node(call_text("set_node_marker", {id, a, b, c, d, e, f}), id, {a, b, c, d, e, f},
                      [&](configuration_node& n) { n.marker = {q.w, q.x, q.y, q.z, d, e, f}; });
}

// A mode of 9 is stored as 5 and -3 as 0. The hierarchy is updated only if the setting was
// written.
bool manager::command_set_local_mode(int mode) {
    mode = std::clamp(mode, kLocalModeMin, kLocalModeMax);
    return hub->write_system_nvp("local_mode", std::to_string(mode)) && hub->update_hierarchy();
}

// Shared by both pose commands: the named node must be reading, and no take may be in progress.
bool manager::may_set_pose(const char* command, const std::string& name) {
    const std::string call = call_text(command, {name});
    if (!expect(call, command_is_reading(name), "is_reading", name)) {
        return false;
    }
    if (command_is_taking()) {
        refuse(call, "is_taking() == false");
        return false;
    }
    return true;
}

// The state change is announced before the pose is set. True also requires a frame to arrive
// within the wait, so false can be returned although the pose was set already.
bool manager::command_set_pose(const std::string& name) {
    if (!may_set_pose("set_pose", name)) {
        return false;
    }
    hub->set_state_change(state_change(state_change::SetPose, name));
    if (!hub->set_pose(name)) {
        return false;
    }
    shared_data::frame_map frame;
    return hub->get_all(frame, kPoseFrameWait) && !frame.empty();
}

// Returns as soon as the hub has answered, with no wait for a frame.
bool manager::command_set_pose_marker(const std::string& name) {
    if (!may_set_pose("set_pose_marker", name)) {
        return false;
    }
    hub->set_state_change(state_change(state_change::SetPoseMarker, name));
    return hub->set_pose_marker(name);
}

bool manager::command_save_configuration(const std::string& path) {
    const std::string call = call_text("save_configuration", {path});
    if (!expect(call, command_is_filename(path), "is_filename", path)) {
        return false;
    }
    if (!command_is_configured(command::all_nodes)) {
        refuse(call, "is_configured() == true");
        return false;
    }
    std::string extension;
    // Fills in `extension` as well, which picks the converter below.
    const auto target = hub->hold_path(path, true, extension);
    if (!target) {
        return false;
    }
    // Lower-cased so that "XML" and "xml" lead to the same script name.
    extension = lower_case(std::move(extension));
    // A converter the installation supplies for this kind of file prints the document.
    std::string script;
    if (read_along_search_path("api/node_to_" + extension + ".lua", script)) {
        // The first character of the reply is a status and the rest is the document, hence the
        // `substr(1)`. An empty reply is tested first because `front` needs at least one
        // character.
        const std::string reply = lua->command_line(script, "http");
        if (reply.empty() || reply.front() != lua_state::status_done) {
            return false;
        }
        return hub->write_document(*target, reply.substr(1));
    }
    // An empty text means there is no objection to writing the target.
    if (const std::string refusal = hub->save_target_refusal(*target); !refusal.empty()) {
        log::log_line(severity::error, "failed to write file ", quote_text(to_string(target->path)),
                      ", ", refusal);
        return false;
    }
    return hub->save_configuration(*target, true);
}

// Loading needs an existing file and no connection. A successful read is not enough for true: the
// result must contain nodes, and the hub must hold no take, loaded or running.
bool manager::command_load_configuration(const std::string& path) {
    const std::string call = call_text("load_configuration", {path});
    if (!expect(call, command_file_exists(path), "file_exists", path) ||
        refuse_while_connected(call)) {
        return false;
    }
    const auto file = hub->hold_file(path);
    if (!file) {
        return false;
    }
    const bool loaded = hub->load_configuration(*file, true);
    // Closed whether or not loading succeeded, so sources opened for the previous configuration do
    // not stay open.
    sources->close(command::all_nodes);
    return loaded && !config->get_list().empty() && !hub->is_inactive_take() &&
           !hub->is_active_take();
}

} // namespace QTX::veltra
