#include "configuration/configuration.hpp"
#include "configuration/parent_chain.hpp"
#include "foundation/node_id.hpp"
#include "manager/manager.hpp"
#include "manager/manager_lua_private.hpp"
#include "shared_data/shared_data.hpp"
#include "sources/connector/connector.hpp"

#include <optional>
#include <unordered_set>

// The source and streaming commands: a node's source is opened, started, stopped and closed by
// the connector; a child node (one whose parent field names another node) has no source of its
// own and stands for the top of its chain of parent fields. The predicates answer from the
// connector and, where the reader thread has not answered, from the hub's source state. A chain
// may be as long as the configuration tree is deep: every walk of it is a loop that passes each
// node once.
namespace QTX::veltra {

using command::call_text;
using command::expect;
using command::refuse;

namespace {

// Counts the nodes of the whole configuration: true when one counted yes and none counted no.
struct tally {
    bool yes = false;
    bool no = false;
    void count(bool answer) { (answer ? yes : no) = true; }
    bool all() const { return yes && !no; }
};

bool is_child(const configuration_node& node, const std::string& id) {
    return !node.parent.empty() && !id_equivalent(node.parent, id);
}

// The next node up from `at`, or nothing where the chain ends at it: `at` has no parent, or its
// parent is already on the chain (a circle). Seen gathers the chain's nodes.
std::optional<std::string> step_up(const configuration_node& node, const std::string& at,
                                   std::unordered_set<std::string>& seen) {
    if (!is_child(node, at)) {
        return std::nullopt;
    }
    seen.insert(make_valid_id(at));
    if (seen.contains(make_valid_id(node.parent))) {
        return std::nullopt;
    }
    return node.parent;
}

} // namespace

std::optional<std::string> manager::chain_top(const std::string& id) {
    std::unordered_set<std::string> seen;
    std::string at = id;
    for (;;) {
        configuration_node_value value;
        if (!command_is_configured(at) || !config->get_node(at, value)) {
            return std::nullopt;
        }
        const configuration_node node = value.get();
        if (!is_child(node, at)) {
            return at;
        }
        const auto parent = step_up(node, at, seen);
        if (!parent) {
            return std::nullopt;
        }
        at = *parent;
    }
}

bool manager::top_connected(const std::string& top) {
    if (sources->is_active(top)) {
        return sources->is_connected(top) || hub->is_connected(top);
    }
    return sources->is_managed(top);
}

bool manager::top_reading(const std::string& top) {
    return top_connected(top) && (sources->is_reading(top) || hub->is_reading(top));
}

bool manager::is_configuration_connected() {
    const configuration_node_map nodes = config->get_list();
    const auto tops = parent_chain_tops(parent_links_of(nodes));
    tally connected;
    for (const auto& [id, value] : nodes) {
        const configuration_node node = value.get();
        if (is_child(node, node.id)) {
            const std::string& top = tops.at(make_valid_id(node.id));
            connected.count(!top.empty() && top_connected(top));
        } else if (sources->is_active(node.id)) {
            connected.count(sources->is_connected(node.id) || hub->is_connected(node.id));
        } else if (!sources->is_managed(node.id)) {
            connected.count(false);
        }
    }
    return connected.all();
}

bool manager::is_configuration_reading() {
    if (!is_configuration_connected()) {
        return false;
    }
    tally reading;
    for (const auto& [id, value] : config->get_list()) {
        const std::string node_id = value.get().id;
        if (sources->is_active(node_id)) {
            reading.count(sources->is_reading(node_id) || hub->is_reading(node_id));
        }
    }
    return reading.all();
}

bool manager::command_is_connected(const std::string& id) {
    if (id.empty()) {
        return is_configuration_connected();
    }
    const auto top = chain_top(id);
    return top && top_connected(*top);
}

bool manager::command_is_reading(const std::string& id) {
    if (id.empty()) {
        return is_configuration_reading();
    }
    const auto top = chain_top(id);
    return top && top_reading(*top);
}

std::unique_ptr<lua_usertype_list<lua_configuration_node>>
manager::nodes_where(bool (manager::*at_top)(const std::string&)) {
    const configuration_node_map nodes = config->get_list();
    const auto tops = parent_chain_tops(parent_links_of(nodes));
    auto list = std::make_unique<lua_usertype_list<lua_configuration_node>>();
    for (const auto& [id, value] : nodes) {
        const std::string& top = tops.at(make_valid_id(value.get().id));
        if (!top.empty() && (this->*at_top)(top)) {
            list->items.emplace_back(value, config);
        }
    }
    if (list->items.empty()) {
        return nullptr;
    }
    return list;
}

std::unique_ptr<lua_usertype_list<lua_configuration_node>> manager::command_connected() {
    return nodes_where(&manager::top_connected);
}

std::unique_ptr<lua_usertype_list<lua_configuration_node>> manager::command_reading() {
    return nodes_where(&manager::top_reading);
}

bool manager::command_connect(const std::string& id) {
    if (id.empty()) {
        const std::string call = call_text("connect", {});
        if (!command_is_configured(id)) {
            refuse(call, "is_configured() == true");
            return false;
        }
        if (is_configuration_connected()) {
            refuse(call, "is_connected() == false");
            return false;
        }
        // Each source is tried once, whether a child or the node itself comes first: a unit that
        // cannot be reached costs its wait once. A chain that leaves the configuration or runs
        // in a circle has no source to try.
        const configuration_node_map nodes = config->get_list();
        const auto tops = parent_chain_tops(parent_links_of(nodes));
        std::unordered_set<std::string> tried;
        for (const auto& [key, value] : nodes) {
            const std::string node_id = value.get().id;
            const std::string& top = tops.at(make_valid_id(node_id));
            if (top.empty() || !tried.insert(top).second) {
                continue;
            }
            if (!command_is_connected(node_id)) {
                command_connect(node_id);
            }
        }
        return is_configuration_connected();
    }

    const std::string call = call_text("connect", {id});
    if (!(expect(call, command_is_configured(id), "is_configured", id) &&
          expect(call, command_is_connected(id), "is_connected", id, false))) {
        return false;
    }
    // The top of the chain opens the source the whole chain stands for.
    bool opened = false;
    std::unordered_set<std::string> seen;
    std::string at = id;
    for (;;) {
        configuration_node_value value;
        if (!config->get_node(at, value)) {
            break;
        }
        const configuration_node node = value.get();
        if (!is_child(node, at)) {
            opened = sources->open(value);
            break;
        }
        const auto parent = step_up(node, at, seen);
        if (!parent || !expect(call_text("connect", {*parent}), command_is_configured(*parent),
                               "is_configured", *parent)) {
            break;
        }
        at = *parent;
    }
    if (opened && command_is_connected(id)) {
        return true;
    }
    command_close(id);
    return false;
}

bool manager::command_start(const std::string& id) {
    const std::string call = call_text("start", {id});
    if (!(expect(call, command_is_reading(id), "is_reading", id, false) &&
          expect(call, command_is_connected(id), "is_connected", id))) {
        return false;
    }
    const auto target = id.empty() ? std::optional<std::string>(id) : chain_top(id);
    return target && sources->start(*target) && command_is_reading(*target);
}

bool manager::command_stop(const std::string& id) {
    const std::string call = call_text("stop", {id});
    if (command_is_taking()) {
        refuse(call, "is_taking() == false");
        return false;
    }
    if (!id.empty() && !expect(call, command_is_reading(id), "is_reading", id)) {
        return false;
    }
    const auto target = id.empty() ? std::optional<std::string>(id) : chain_top(id);
    if (!target || !sources->stop(*target) || command_is_reading(*target)) {
        return false;
    }
    return command_is_connected(*target);
}

bool manager::command_close(const std::string& id) {
    if (command_is_taking()) {
        refuse(call_text("close", {id}), "is_taking() == false");
        return false;
    }
    // The top of the chain closes the source; then each child below it, from the top down. A
    // node whose parent is not configured, or already on the chain, stands as the top.
    std::vector<std::string> below;
    std::unordered_set<std::string> seen;
    std::string at = id;
    configuration_node_value value;
    while (!at.empty() && config->get_node(at, value)) {
        const auto parent = step_up(value.get(), at, seen);
        if (!parent) {
            break;
        }
        below.push_back(at);
        at = *parent;
    }
    const bool closed = sources->close(at) && !command_is_connected(at);
    for (auto child = below.rbegin(); child != below.rend(); ++child) {
        sources->close(*child);
    }
    return closed;
}

bool manager::command_is_taking() {
    return hub->is_active_take() && command_is_reading(command::all_nodes);
}

} // namespace QTX::veltra
