// A configuration text or file becoming the session, the queries other subsystems make of the
// configuration through the hub, and reading named files on the search path.
#include "configuration/configuration_io.hpp"
#include "configuration/path_search.hpp"
#include "foundation/log_line.hpp"
#include "foundation/node_id.hpp"
#include "foundation/path_time_text.hpp"
#include "foundation/quote.hpp"
#include "foundation/whole_file.hpp"
#include "shared_data/shared_data.hpp"

#include <algorithm>

namespace QTX::veltra {

namespace {

// Sorted by id_less, one entry per id (ids that normalise alike are one).
std::vector<std::string> unique_ids(std::vector<std::string> ids) {
    // Sorting comes first because std::unique only compares neighbours; ids that id_equivalent
    // treats as one must stand side by side to be merged.
    std::sort(ids.begin(), ids.end(), id_less);
    ids.erase(std::unique(ids.begin(), ids.end(), id_equivalent), ids.end());
    return ids;
}

// The ids of `from` that `in` lacks; both sorted by id_less.
std::vector<std::string> missing(const std::vector<std::string>& from,
                                 const std::vector<std::string>& in) {
    std::vector<std::string> out;
    // From {a, b, c} against {b} this gives {a, c}. Both ranges must be in id_less order, the same
    // order the comparison uses, or the result is undefined.
    std::set_difference(from.begin(), from.end(), in.begin(), in.end(), std::back_inserter(out),
                        id_less);
    return out;
}

} // namespace

// Without a configuration object the result is false and node keeps what the caller put in it.
bool shared_data::get_configuration(const std::string& id, configuration_node_value& node) const {
    return config && config->get_node(id, node);
}

// A missing configuration and an empty one look the same to the caller: both give an empty map.
configuration_node_map shared_data::get_configuration_list() const {
    return config ? config->get_list() : configuration_node_map();
}

// The text is emptied before the check, so a missing configuration leaves no old contents behind.
bool shared_data::get_configuration_string(std::string& text, bool compact, bool with_key) const {
    text.clear();
    return config && config->write_string(text, compact, with_key);
}

configuration_node_value shared_data::get_default_node() const {
    return default_node;
}

bool shared_data::save_configuration(const std::filesystem::path& path, bool compact) const {
    return config && config->write(path, compact);
}

bool shared_data::save_configuration(const held_lookup& target, bool compact) const {
    return config && config->write(target.held, target.path, compact);
}

// The text and the reason are bound by reference, so the order in which the arguments are
// evaluated does not matter: the read has finished before the called body looks at them.
bool shared_data::load_configuration(const std::filesystem::path& path, bool drop_take) {
    std::string text;
    std::string why;
    return load_configuration_file(path, file_to_string(path, text, why), text, why, drop_take);
}

// The contents come from the held file; its path is used only in the log lines.
bool shared_data::load_configuration(const held_lookup& file, bool drop_take) {
    std::string text;
    std::string why;
    return load_configuration_file(file.path, file_to_string(file.held, text, why), text, why,
                                   drop_take);
}

// A file that could not be read returns before load_configuration_string is reached, so the
// current configuration survives it. A file that was read but does not load does not leave the old
// one in place.
bool shared_data::load_configuration_file(const std::filesystem::path& path, bool read,
                                          const std::string& text, const std::string& why,
                                          bool drop_take) {
    if (!read) {
        log::log_line(log::log_entry::warn, "failed to load configuration file, ",
                      basic_quote(path), ", ", why);
        return false;
    }
    if (load_configuration_string(text, drop_take)) {
        log::log_line(log::log_entry::info, "loaded configuration file, ", basic_quote(path));
        return true;
    }
    log::log_line(log::log_entry::warn, "failed to load configuration file, ", basic_quote(path));
    return false;
}

// The old state is cleared before the new text is looked at, so a failed load ends with an empty
// configuration and never falls back to the previous one.
bool shared_data::load_configuration_string(const std::string& text, bool drop_take) {
    clear();
    if (!config) {
        return false;
    }
    config->clear();
    // This precedes the read, so the take stays dropped even when the text turns out not to load.
    if (drop_take) {
        drop_take_slot();
    }
    // For failures after channels have been registered: the session has to be cleared again along
    // with the configuration.
    auto fail = [this] {
        clear();
        config->clear();
        return false;
    };
    if (text.empty() || !config->read_string(text)) {
        config->clear();
        return false;
    }
    bool every_key = true;
    for (const auto& [id, value] : config->get_list()) {
        const configuration_node node = value.get();
        // An active bus is registered with false, like an inactive node. One invalid key fails the
        // whole load, though the loop still goes through the remaining nodes.
        if (!is_valid_key(register_channel(node.id, node.active && !node.bus))) {
            every_key = false;
        }
    }
    // update_configuration runs only when every node got a valid key.
    if (!every_key || !update_configuration()) {
        return fail();
    }
    return true;
}

void shared_data::drop_take_slot() {
    std::unique_ptr<take::manager> dropped;
    {
        std::lock_guard lock(take_mutex);
        // The move leaves take_slot null, so a second call finds nothing to drop.
        dropped = std::move(take_slot);
    }
    // Destroyed without the lock: closing a writer flushes its file.
}

// Compares the two id sets, so order and repeats do not count. With a, b, b configured and b, c in
// the take, a and c are each logged and the result is false. Both differences are worked out
// before returning, so one call reports every mismatch.
bool shared_data::configuration_matches_take(const configuration_node_map& nodes,
                                             const take::info& info) const {
    std::vector<std::string> configured;
    for (const auto& [id, value] : nodes) {
        configured.push_back(id);
    }
    std::vector<std::string> taken;
    for (const auto& channel : info.items) {
        taken.push_back(channel.id);
    }
    configured = unique_ids(std::move(configured));
    taken = unique_ids(std::move(taken));
    const auto not_in_take = missing(configured, taken);
    const auto not_configured = missing(taken, configured);
    for (const auto& id : not_in_take) {
        log::log_line(log::log_entry::error, "configuration channel id ", basic_quote(id),
                      " not in take definition");
    }
    for (const auto& id : not_configured) {
        log::log_line(log::log_entry::error, "take channel id ", basic_quote(id),
                      " not in configuration");
    }
    return not_in_take.empty() && not_configured.empty();
}

// An empty file counts as a failure, and the reason for a failed read is dropped without a log
// line.
bool shared_data::uri_to_string(const std::string& name, std::string& text) const {
    const auto found = hold_file(name);
    std::string why;
    return found && file_to_string(found->held, text, why) && !text.empty();
}

} // namespace QTX::veltra
