#include "configuration/configuration.hpp"
#include "manager/manager.hpp"
#include "manager/manager_lua_private.hpp"
#include "shared_data/shared_data.hpp"
#include "sources/connector/connector.hpp"

#include <algorithm>
#include <optional>

// The source and streaming commands: a node's source is opened, started, stopped and closed by
// the connector; a child node (one whose parent field names another node) has no source of its
// own and stands for its parent. The predicates answer from the connector and, where the reader
// thread has not answered, from the hub's source state.
namespace QTX::veltra {

using command::call_text;
using command::expect;
using command::refuse;

namespace {

bool on_chain(const std::vector<std::string>& chain, const std::string& id) {
    return std::any_of(chain.begin(), chain.end(),
                       [&](const std::string& seen) { return id_equivalent(seen, id); });
}

// Counts the nodes of the whole configuration: true when one counted yes and none counted no.
struct tally {
    bool yes = false;
    bool no = false;
    void count(bool answer) { (answer ? yes : no) = true; }
    bool all() const { return yes && !no; }
};

} // namespace

bool manager::child_of(const std::string& id, const configuration_node& node,
                       const parent_chain& chain, std::string& parent, bool& cyclic) const {
    cyclic = false;
    if (node.parent.empty() || id_equivalent(node.parent, id)) {
        return false;
    }
    parent = node.parent;
    cyclic = on_chain(chain, parent);
    return true;
}

std::optional<bool> manager::ask_parent(const std::string& id, parent_chain& chain,
                                        bool (manager::*ask)(const std::string&, parent_chain&)) {
    configuration_node_value value;
    if (!config->get_node(id, value)) {
        return false;
    }
    std::string parent;
    bool cyclic = false;
    if (!child_of(id, value.get(), chain, parent, cyclic)) {
        return std::nullopt;
    }
    if (cyclic) {
        return false;
    }
    chain.push_back(id);
    return (this->*ask)(parent, chain);
}

bool manager::is_connected(const std::string& id, parent_chain& chain) {
    if (id.empty()) {
        return is_configuration_connected();
    }
    if (!command_is_configured(id)) {
        return false;
    }
    if (const auto answer = ask_parent(id, chain, &manager::is_connected)) {
        return *answer;
    }
    if (sources->is_active(id)) {
        return sources->is_connected(id) || hub->is_connected(id);
    }
    return sources->is_managed(id);
}

bool manager::is_configuration_connected() {
    const configuration_node_map nodes = config->get_list();
    tally connected;
    for (const auto& [id, value] : nodes) {
        const configuration_node node = value.get();
        std::string parent;
        bool cyclic = false;
        parent_chain chain{node.id};
        if (child_of(node.id, node, {}, parent, cyclic)) {
            connected.count(is_connected(parent, chain));
        } else if (sources->is_active(node.id)) {
            connected.count(sources->is_connected(node.id) || hub->is_connected(node.id));
        } else if (!sources->is_managed(node.id)) {
            connected.count(false);
        }
    }
    return connected.all();
}

bool manager::is_reading(const std::string& id, parent_chain& chain) {
    if (id.empty()) {
        return is_configuration_reading();
    }
    parent_chain connected_chain = chain;
    if (!is_connected(id, connected_chain)) {
        return false;
    }
    if (const auto answer = ask_parent(id, chain, &manager::is_reading)) {
        return *answer;
    }
    return sources->is_reading(id) || hub->is_reading(id);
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
    parent_chain chain;
    return is_connected(id, chain);
}

bool manager::command_is_reading(const std::string& id) {
    parent_chain chain;
    return is_reading(id, chain);
}

std::unique_ptr<lua_usertype_list<lua_configuration_node>>
manager::nodes_where(bool (manager::*predicate)(const std::string&)) {
    auto list = std::make_unique<lua_usertype_list<lua_configuration_node>>();
    for (const auto& [id, value] : config->get_list()) {
        if ((this->*predicate)(value.get().id)) {
            list->items.emplace_back(value);
        }
    }
    if (list->items.empty()) {
        return nullptr;
    }
    return list;
}

std::unique_ptr<lua_usertype_list<lua_configuration_node>> manager::command_connected() {
    return nodes_where(&manager::command_is_connected);
}

std::unique_ptr<lua_usertype_list<lua_configuration_node>> manager::command_reading() {
    return nodes_where(&manager::command_is_reading);
}

bool manager::connect(const std::string& id, parent_chain& chain) {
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
        // The node at the top of a parent chain opens the source of the whole chain; empty for a
        // chain that leaves the configuration or runs in a circle.
        const auto source_owner = [this](configuration_node node) {
            parent_chain below;
            std::string parent;
            bool cyclic = false;
            while (child_of(node.id, node, below, parent, cyclic)) {
                configuration_node_value value;
                if (cyclic || !config->get_node(parent, value)) {
                    return std::string();
                }
                below.push_back(node.id);
                node = value.get();
            }
            return node.id;
        };
        // Each source is tried once, whether a child or the node itself comes first: a unit that
        // cannot be reached costs its wait once.
        std::vector<std::string> tried;
        for (const auto& [key, value] : config->get_list()) {
            const configuration_node node = value.get();
            const std::string owner = source_owner(node);
            if (owner.empty() || on_chain(tried, owner)) {
                continue;
            }
            tried.push_back(owner);
            if (!command_is_connected(node.id)) {
                command_connect(node.id);
            }
        }
        return is_configuration_connected();
    }

    const std::string call = call_text("connect", {id});
    if (!(expect(call, command_is_configured(id), "is_configured", id) &&
          expect(call, command_is_connected(id), "is_connected", id, false))) {
        return false;
    }
    configuration_node_value value;
    bool opened = false;
    if (config->get_node(id, value)) {
        std::string parent;
        bool cyclic = false;
        if (child_of(id, value.get(), chain, parent, cyclic)) {
            if (!cyclic) {
                chain.push_back(id);
                opened = connect(parent, chain);
            }
        } else {
            opened = sources->open(value);
        }
    }
    if (opened && command_is_connected(id)) {
        return true;
    }
    parent_chain closing;
    close(id, closing);
    return false;
}

bool manager::command_connect(const std::string& id) {
    parent_chain chain;
    return connect(id, chain);
}

bool manager::start(const std::string& id, parent_chain& chain) {
    const std::string call = call_text("start", {id});
    if (!(expect(call, command_is_reading(id), "is_reading", id, false) &&
          expect(call, command_is_connected(id), "is_connected", id))) {
        return false;
    }
    if (!id.empty()) {
        if (const auto answer = ask_parent(id, chain, &manager::start)) {
            return *answer;
        }
    }
    return sources->start(id) && command_is_reading(id);
}

bool manager::command_start(const std::string& id) {
    parent_chain chain;
    return start(id, chain);
}

bool manager::stop(const std::string& id, parent_chain& chain) {
    const std::string call = call_text("stop", {id});
    if (command_is_taking()) {
        refuse(call, "is_taking() == false");
        return false;
    }
    if (!id.empty()) {
        if (!expect(call, command_is_reading(id), "is_reading", id)) {
            return false;
        }
        if (const auto answer = ask_parent(id, chain, &manager::stop)) {
            return *answer;
        }
    }
    if (!sources->stop(id) || command_is_reading(id)) {
        return false;
    }
    return command_is_connected(id);
}

bool manager::command_stop(const std::string& id) {
    parent_chain chain;
    return stop(id, chain);
}

bool manager::close(const std::string& id, parent_chain& chain) {
    if (command_is_taking()) {
        refuse(call_text("close", {id}), "is_taking() == false");
        return false;
    }
    configuration_node_value value;
    std::string parent;
    bool cyclic = false;
    if (!id.empty() && config->get_node(id, value) &&
        child_of(id, value.get(), chain, parent, cyclic) && !cyclic) {
        chain.push_back(id);
        const bool closed = close(parent, chain);
        sources->close(id);
        return closed;
    }
    if (!sources->close(id)) {
        return false;
    }
    return !command_is_connected(id);
}

bool manager::command_close(const std::string& id) {
    parent_chain chain;
    return close(id, chain);
}

bool manager::command_is_taking() {
    return hub->is_active_take() && command_is_reading(command::all_nodes);
}

} // namespace QTX::veltra
