// What the remote bus source learns of a unit: its device information, its skeleton document
// (from the unit, over HTTP, or a local replacement), enumeration and its node memories.
#include "configuration/configuration.hpp"
#include "configuration/data_source.hpp"
#include "configuration/path_search.hpp"
#include "foundation/log_line.hpp"
#include "foundation/node_id.hpp"
#include "foundation/path_time_text.hpp"
#include "foundation/quote.hpp"
#include "foundation/whole_file.hpp"
#include "net/http/http_request.hpp"
#include "net/wire/ip.hpp"
#include "shared_data/shared_data.hpp"
#include "sources/bus/source_bus.hpp"
#include "sources/bus_protocol_read.hpp"

#include <boost/algorithm/string/predicate.hpp>
#include <chrono>
#include <cmath>
#include <map>
#include <set>

namespace QTX::veltra::source {

namespace {

namespace bp = bus_protocol;
namespace pt = boost::property_tree;

// Read in two places: definition_path turns it into the path asked of the unit, and
// apply_local_definition looks it up as a local file that may replace what the unit sent.
constexpr const char* kDefinitionSetting = "kavrel_definition";
// Has to be set and not empty before a local definition is applied; beyond that its text only
// appears in the log line.
constexpr const char* kConfSetting = "kavrel_conf";
constexpr const char* kDefaultDefinition = "default/definition.xml";
constexpr const char* kConfigurationQuery = "?configuration=xml";
constexpr const char* kAccelOption = "accel";
constexpr const char* kPortSuffix = ":port=";
constexpr const char* kSourceKey = "source";
// A skeleton document has at least a root, a child and a grandchild.
constexpr std::uint64_t kTreeDepth = 3;
// Both fetches together; the core thread must not wait on a unit for long.
constexpr std::chrono::milliseconds kHttpDeadline{3000};
// The tree-document bits enumeration keeps.
constexpr int kTreeFlagsKept = 0x38;
// Shared values below these two minimums are not passed on, which covers both "no node gave one"
// (0) and "the nodes disagree" (-1).
constexpr double kMinTimeStep = 1e-6;
constexpr double kMinGSelect = 2;

// Compares within the node tolerance, since the values come out of a text document and need not
// match bit for bit.
bool same_value(double a, double b) {
    return std::fabs(a - b) <= kNodeTolerance;
}

// The value the nodes share: the first that is not `unset`, as long as every later one agrees;
// `conflict` as soon as one does not.
class common_value {
public:
    // The result starts out as `unset`, so a unit without sensor nodes reports exactly that.
    common_value(double unset, double conflict)
        : value_(unset), unset_(unset), conflict_(conflict) {}

    // Order matters: unset values are skipped only until a real one is taken. With unset 0 and
    // conflict -1, the inputs 0, 8, 8 give 8, while 8, 0 gives -1. A conflict is final, and later
    // values are ignored.
    void add(double value) {
        if (conflicted_) {
            return;
        }
        if (!taken_) {
            if (!same_value(value, unset_)) {
                value_ = value;
                taken_ = true;
            }
        } else if (!same_value(value, value_)) {
            value_ = conflict_;
            conflicted_ = true;
        }
    }
    double get() const { return value_; }

private:
    double value_;
    double unset_;
    double conflict_;
    bool taken_ = false;
    bool conflicted_ = false;
};

// A source that does not parse counts as having no option, and an option that is present with the
// value 0 counts as off.
bool has_accel_option(const std::string& source) {
    data_source address;
    if (!address.from_string(source)) {
        return false;
    }
    const auto found = address.get_option().find(kAccelOption);
    return found != address.get_option().end() && found->second != 0;
}

// Whether every "source" member or attribute anywhere in the tree passes the check.
template <typename Check> bool sources_pass(const pt::ptree& tree, const Check& check) {
    // Walks the whole tree depth first and stops at the first failure. Only a leaf is checked; a
    // "source" with children is searched like any other member. XML attributes are reached too,
    // because the parser stores them as children of their element.
    for (const auto& [key, child] : tree) {
        if (key == kSourceKey && child.empty() && !check(child.data())) {
            return false;
        }
        if (!sources_pass(child, check)) {
            return false;
        }
    }
    return true;
}

} // namespace

// False means that the text did not parse or lists nothing, and then only `nodes` has been touched
// (emptied). A document without an active sensor node still gives true with an empty `nodes`, so
// callers must not take true to mean that there are nodes.
bool buffer_to_device_info(const std::string& document, std::vector<configuration_node>& nodes,
                           double& time_step, double& gselect, double& pipeline_select,
                           unsigned long& hardware_version, std::string& bus_id,
                           std::string& bus_name, std::string& uuid) {
    nodes.clear();
    configuration parsed;
    if (!parsed.read_string(document)) {
        return false;
    }
    const auto list = parsed.get_list();
    if (list.empty()) {
        return false;
    }
    // Ids of the controllers marked as accel, which pass the mark on to their nodes. The list is
    // walked once, so a mark reaches the nodes listed after its controller.
    std::set<std::string> accel_controllers;
    for (const auto& [id, value] : list) {
        configuration_node node = value.get();
        // Looked at before the active check below, so an inactive controller still passes its mark
        // on.
        const bool marked = node.accel || has_accel_option(node.source);
        if (marked && node.bus) {
            accel_controllers.insert(node.id);
        }
        if (!node.active) {
            continue;
        }
        // Controllers are not put into `nodes`; they only supply the id, name and uuid. If several
        // are active, the last one listed wins.
        if (node.bus) {
            bus_id = node.id;
            bus_name = node.name;
            uuid = node.uuid;
            continue;
        }
        // A node may name its controller through either parent field, so both are looked up.
        node.accel = marked || accel_controllers.count(node.parent) != 0 ||
                     accel_controllers.count(node.parent_id) != 0;
        nodes.push_back(std::move(node));
    }

    // The second argument is what disagreement gives. The pipeline selection uses -1 for unset and
    // therefore needs -2 for a conflict, which leaves 0 as an ordinary value there.
    common_value step(0, -1);
    common_value range(0, -1);
    common_value pipeline(-1, -2);
    common_value version(0, -1);
    for (const auto& node : nodes) {
        step.add(node.time_step);
        range.add(node.gselect);
        pipeline.add(node.pipeline_select);
        // Only the whole part has to agree: nodes of versions 2.1 and 2.7 share version 2.
        version.add(std::trunc(node.node_version));
    }
    // Nodes with steps of 0.01 and 0.02 give -1 here, which is below the minimum, so the caller's
    // time step stays as it was.
    if (step.get() >= kMinTimeStep) {
        time_step = step.get();
    }
    if (range.get() >= kMinGSelect) {
        gselect = range.get();
    }
    // Unlike the step and the range, an unset selection (-1) is written out; only a conflict (-2)
    // leaves the caller's value alone.
    if (pipeline.get() >= -1) {
        pipeline_select = pipeline.get();
    }
    // The test also keeps the conflict value -1 away from the cast to an unsigned type, where it
    // would turn into a huge version.
    if (version.get() >= 0) {
        hardware_version = static_cast<unsigned long>(version.get());
    }
    return true;
}

// Falls back to the default when there is no hub, the setting cannot be read or it is empty, so
// the result is never an empty path.
std::string bus::definition_path() const {
    std::string path;
    if (!hub_ || !hub_->read_system_value<std::string>(kDefinitionSetting, path) || path.empty()) {
        path = kDefaultDefinition;
    }
    return path;
}

// False only when the exchange itself failed, in which case exchange_document has closed the
// session.
bool bus::read_device_information(bool log_errors) {
    std::string document;
    if (!exchange_document(bp::Command::read, {}, document, log_errors)) {
        return false;
    }
    std::vector<configuration_node> nodes;
    // Read into a local first, so a document without a uuid does not wipe the one already held.
    std::string uuid;
    if (!buffer_to_device_info(document, nodes, time_step_, gselect_, pipeline_select_,
                               hardware_version_, bus_id_, bus_name_, uuid)) {
        // A document that cannot be read does not fail the connect: the session is still open, and
        // the nodes and shared values keep what they had.
        return true;
    }
    nodes_ = std::move(nodes);
    if (!uuid.empty()) {
        uuid_ = uuid;
    }
    // The uuid is the key under which the skeleton document is stored and looked up, so one is
    // made up when the unit names none. This has to come before the store below.
    if (uuid_.empty() && hub_) {
        uuid_ = hub_->make_uuid();
    }
    // The device information may itself be deep enough to serve as the skeleton document; a later
    // fetch overwrites it under the same key.
    if (bp::is_tree_doc(document, kTreeDepth)) {
        trees_[uuid_] = {document, kTreeFromRemote};
    }
    return true;
}

// An answer that is no skeleton document is not an error: nothing is stored, an earlier entry
// stays, and the session goes on.
bool bus::read_tree_document(bool log_errors) {
    std::string document;
    if (!exchange_document(bp::Command::tree, {{bp::Attribute::Pathname, definition_path()}},
                           document, log_errors)) {
        return false;
    }
    if (bp::is_tree_doc(document, kTreeDepth)) {
        trees_[uuid_] = {document, kTreeFromRemote};
    }
    return true;
}

// Plain HTTP proves nothing about who answered: the document must be a tree document, and the
// node sources it names may only point back at this unit.
bool bus::is_own_tree_document(const std::string& document) const {
    pt::ptree tree;
    const bool parsed = bp::is_json(document) ? bp::detail::read_json_tree(document, tree)
                                              : bp::detail::read_xml_tree(document, tree);
    if (!parsed) {
        return false;
    }
    return sources_pass(tree, [this](const std::string& text) {
        // An empty source points nowhere, so it cannot point away from the unit.
        if (text.empty()) {
            return true;
        }
        data_source address;
        // Text that does not parse as a source address is refused just like one of another type.
        if (!address.from_string(text) || address.get_type() != data_source::Bus) {
            return false;
        }
        const std::string& uri = address.get_uri();
        // The host is what comes before the first slash: "unit-7/Hip" gives "unit-7", and a text
        // without a slash is taken whole.
        const std::string host = uri.substr(0, uri.find('/'));
        // Host names are compared without regard to case; the address has to match exactly.
        return boost::iequals(host, name_) || host == address_;
    });
}

// Tries the configuration query first and the definition path second, and keeps the first document
// that passes both checks. When neither does, trees_ is left as it was, and the caller is not
// told.
void bus::fetch_tree_document() {
    std::vector<std::string> paths{kConfigurationQuery};
    // Avoids asking for the same thing twice when the setting already holds the query.
    if (const std::string path = definition_path(); path != kConfigurationQuery) {
        paths.push_back(path);
    }
    const auto deadline = std::chrono::steady_clock::now() + kHttpDeadline;
    const std::string root = "http://" + address_ + ":" + std::to_string(kHttpPort) + "/";
    for (const auto& path : paths) {
        // The second request gets only what the first left over: after 2 seconds spent on the
        // first, 1 second remains.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return;
        }
        std::string body;
        if (!http_request(root + path, left).apply(body, false) ||
            !bp::is_tree_doc(body, kTreeDepth)) {
            continue;
        }
        if (!is_own_tree_document(body)) {
            log::log_line(log::log_entry::warn, "skeleton document of remote data source ",
                          basic_quote<std::string>(name_),
                          " refused: it names a source outside the unit");
            continue;
        }
        trees_[uuid_] = {std::move(body), kTreeFromRemote};
        return;
    }
}

// Replaces the skeleton documents already in trees_, so it has an effect only once they have been
// read. Without both settings it does nothing.
void bus::apply_local_definition() {
    std::string conf;
    std::string definition;
    if (!hub_ || !hub_->read_system_value<std::string>(kConfSetting, conf) || conf.empty() ||
        !hub_->read_system_value<std::string>(kDefinitionSetting, definition) ||
        definition.empty()) {
        return;
    }
    const auto found = hub_->hold_config_file(definition);
    if (!found) {
        return;
    }
    std::filesystem::path relative;
    // Shortened to a relative path where the hub can do so, because it is compared with the
    // setting's text below.
    const std::string name =
        to_string(hub_->file_relative(found->path.string(), relative) ? relative : found->path);
    std::string document;
    std::string why;
    // When the found file goes by the very name in the setting, the stored documents stay. That
    // test comes first, so the file is not even read then.
    if (name == definition || !file_to_string(found->held, document, why) ||
        !bp::is_tree_doc(document, kTreeDepth)) {
        return;
    }
    for (auto& [uuid, entry] : trees_) {
        // An entry that already has this text gets neither the flag nor a log line.
        if (entry.first == document) {
            continue;
        }
        entry.first = document;
        // Added to the existing flags: an entry fetched from the unit (0x10) ends up as 0x30.
        entry.second |= kTreeFromLocalFile;
        log::log_line(log::log_entry::info, "using local skeleton based settings, ",
                      basic_quote<std::string>(conf), " selected");
    }
}

// Looks the document up by the node's uuid, so that has to be filled in before the call. The flags
// are added to those the node already has.
bool bus::get_tree_doc(configuration_node& node, std::string& document) {
    const auto found = trees_.find(node.uuid);
    if (found == trees_.end()) {
        return false;
    }
    node.flags |= static_cast<std::uint32_t>(found->second.second);
    document = found->second.first;
    return !document.empty();
}

bool bus::enumerate(std::vector<configuration_node>& nodes) {
    nodes.clear();
    if (!hub_) {
        return false;
    }
    // Keyed by the numeric address, which gives a stable order from one enumeration to the next
    // and a single entry per address; a second one for the same address is dropped.
    std::map<std::uint32_t, zeroconf::ip::service_info> units;
    for (const auto& [address, unit] : hub_->get_hostname_map()) {
        units.emplace(address.to_uint(), unit);
    }
    for (auto& [key, unit] : units) {
        std::unordered_map<std::string, int> options;
        std::string port_text;
        // The port is spelled out only when it differs from the default: 32077 adds ":port=32077"
        // to the controller's source.
        if (unit.port != kDefaultPort) {
            options[kPortOption] = unit.port;
            port_text = kPortSuffix + std::to_string(unit.port);
        }
        // A separate source object for each unit, so this object's own session and node list are
        // not disturbed. A unit that does not connect is skipped without failing the rest.
        bus remote(hub_);
        if (!remote.connect_to_source(unit.address.to_string(), options)) {
            continue;
        }
        // The name learned from the unit replaces the listed one and is handed back to the hub,
        // unless it is merely an address. The sources built below use the result.
        if (remote.name_ != unit.hostname && !zeroconf::ip::is_address(remote.name_)) {
            unit.hostname = remote.name_;
            hub_->insert_host_address(unit.address, unit);
        }
        std::string unit_source;
        data_source(data_source::Bus, unit.hostname).to_string(unit_source);

        configuration_node controller;
        // The id the configuration will give the controller, which its nodes must name as their
        // parent: a host name such as "unit-7.studio" is no valid id as it stands.
        controller.id = make_valid_id(remote.bus_name_.empty() ? unit.hostname : remote.bus_name_);
        // The unit's id is the fallback when the name yields no valid id.
        if (controller.id.empty()) {
            controller.id = make_valid_id(remote.bus_id_);
        }
        controller.name = remote.bus_id_.empty() ? std::string() : remote.bus_name_;
        controller.source = unit_source + port_text;
        controller.bus = true;
        controller.gselect = remote.gselect_;
        controller.time_step = remote.time_step_;
        controller.pipeline_select = remote.pipeline_select_;
        controller.node_version = static_cast<double>(remote.hardware_version_);
        controller.uuid = remote.uuid_;
        // The document is moved into this object because `remote` ends with this pass of the loop,
        // and later get_tree_doc calls come here. An entry already held for the uuid is kept.
        if (std::string document; remote.get_tree_doc(controller, document)) {
            trees_.try_emplace(controller.uuid, std::move(document),
                               static_cast<int>(controller.flags) & kTreeFlagsKept);
        }
        nodes.push_back(controller);

        for (const auto& listed : remote.nodes_) {
            configuration_node node;
            node.id = listed.name;
            node.name = listed.name;
            data_source(data_source::Bus, unit.hostname + "/" + listed.name).to_string(node.source);
            // Has to equal the controller's id as made valid above, not the raw name, or the node
            // would lose its parent.
            node.parent = controller.id;
            node.gselect = listed.gselect;
            node.time_step = listed.time_step;
            node.pipeline_select = listed.pipeline_select;
            node.node_version = listed.node_version;
            node.accel = listed.accel;
            node.uuid = listed.uuid;
            nodes.push_back(std::move(node));
        }
    }
    return !nodes.empty();
}

// Answers from the list read at connect, without asking the unit again. The request must name
// either as many nodes as the unit has, matched by position, or a single one, which gets the first
// listed node's values.
bool bus::read_eeprom(std::vector<configuration_node>& nodes, std::vector<imu_eeprom_t>& records) {
    std::size_t count = 0;
    if (!nodes_.empty() && nodes.size() == nodes_.size()) {
        count = nodes.size();
    } else if (!nodes_.empty() && nodes.size() == 1) {
        count = 1;
    }
    // The records are the caller's: never written past their end.
    if (count == 0 || records.size() < count) {
        return false;
    }
    for (std::size_t i = 0; i < count; ++i) {
        const configuration_node& listed = nodes_[i];
        configuration_node& node = nodes[i];
        node.calibrate = listed.calibrate;
        // A step of about zero means that the unit gave none, so the caller's value stays.
        if (std::fabs(listed.time_step) > kNodeTolerance) {
            node.time_step = listed.time_step;
        }
        node.accel = listed.accel;
        node.gselect = listed.gselect;
        if (node.accel) {
            records[i].device_flags |= imu_device_accelerometer_only;
        }
        // Comes last because the record is filled from the node fields set just above.
        base::copy_node_to_eeprom(node, records[i]);
    }
    return true;
}

} // namespace QTX::veltra::source
