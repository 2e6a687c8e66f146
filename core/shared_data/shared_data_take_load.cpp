// Loading a recorded take: as the session's take, or into the caller's objects alone.
#include "configuration/configuration_io.hpp"
#include "foundation/log_line.hpp"
#include "foundation/quote.hpp"
#include "foundation/regular_file.hpp"
#include "foundation/whole_file.hpp"
#include "shared_data/shared_data.hpp"
#include "takes/info/take_recovery.hpp"

namespace QTX::veltra {

namespace fs = std::filesystem;

namespace {

// ", it is a FIFO, not a regular file" for a take's file that is no regular file; empty else.
std::string irregular_cause(const fs::path& file) {
    const std::string kind = irregular_kind(file);
    return kind.empty() ? kind : ", it is " + kind + ", not a regular file";
}

bool same_folder(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    return a == b || fs::equivalent(a, b, ec);
}

} // namespace

void shared_data::recover_take(const fs::path& info_file) const {
    fs::path folder = info_file.parent_path();
    if (!folder.is_absolute() && !folder_exists(to_string(folder), folder)) {
        return;
    }
    {
        std::lock_guard lock(take_mutex);
        if (take_slot && take_slot->is_writable() &&
            same_folder(take_slot->info().working, folder)) {
            return;
        }
    }
    const auto guard = lock_take_pass(folder);
    if (guard) {
        take::recover_take(folder / info_file.filename());
    }
}

std::size_t shared_data::recover_takes() const {
    fs::path root;
    {
        std::lock_guard lock(path_mutex);
        root = take_path;
    }
    if (root.empty() || is_active_take()) {
        return 0;
    }
    return take::recover_takes(root);
}

bool shared_data::load_take(const fs::path& file) {
    clear();
    if (config) {
        config->clear();
    }
    recover_take(file);
    auto loaded = std::make_unique<take::manager>();
    take::info& info = loaded->info();
    fs::path resolved;
    bool ok = false;
    if (!file_exists(to_string(file), resolved) || !info.load(resolved)) {
        if (!resolved.empty()) {
            log::log_line(log::log_entry::warn, "failed to load take file, ", basic_quote(resolved),
                          irregular_cause(resolved));
        }
    } else {
        log::log_line(log::log_entry::info, "loaded take file, ", basic_quote(resolved));
        const fs::path snapshot = info.working / info.configuration_path;
        std::string text;
        if (!uri_to_string(to_string(snapshot), text)) {
            log::log_line(log::log_entry::error, "failed to read take configuration file, ",
                          basic_quote(snapshot), irregular_cause(snapshot));
        } else if (!load_configuration_string(text, false)) {
            log::log_line(log::log_entry::error, "failed to parse take configuration file, ",
                          basic_quote(snapshot));
        } else {
            ok = configuration_matches_take(get_configuration_list(), info);
        }
    }
    std::unique_ptr<take::manager> previous;
    {
        std::lock_guard lock(take_mutex);
        previous = std::exchange(take_slot, ok ? std::move(loaded) : nullptr);
    }
    return ok;
}

bool shared_data::load_take_standalone(
    const fs::path& file, take::info& info, configuration& nodes, track::hierarchy& skeleton,
    std::map<std::string, unsigned long, id_less_fn>& keys) const {
    recover_take(file);
    info = take::info();
    if (!info.load(file)) {
        log::log_line(log::log_entry::error, "failed to load take definition from file ",
                      basic_quote(file), irregular_cause(file));
        return false;
    }
    if (info.configuration.empty()) {
        const fs::path snapshot = info.working / info.configuration_path;
        if (!file_to_string(snapshot, info.configuration)) {
            log::log_line(log::log_entry::error, "failed to load take configuration from file ",
                          basic_quote(snapshot), irregular_cause(snapshot));
        }
    }
    if (info.configuration.empty() || !nodes.read_string(info.configuration)) {
        log::log_line(log::log_entry::error, "failed to parse take configuration from file ",
                      basic_quote(info.configuration_path));
        return false;
    }
    for (const auto& channel : info.items) {
        configuration_node_value value;
        if (!nodes.get_node(channel.id, value)) {
            continue;
        }
        configuration_node node = value.get();
        node.key = channel.key;
        value.set(std::move(node));
        keys.emplace(channel.id, channel.key);
    }
    if (!hierarchy_initialize(nodes.get_dag(), skeleton)) {
        log::log_line(log::log_entry::error, "failed to initialize node hierarchy for take ",
                      basic_quote(file));
        return false;
    }
    return skeleton.apply();
}

} // namespace QTX::veltra
