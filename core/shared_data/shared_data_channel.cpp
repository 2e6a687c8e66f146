// The channel registry: a key per channel name, the channel map the services describe to their
// clients, and each channel's node in the frame and source state.
#include "configuration/configuration_io.hpp"
#include "foundation/log_line.hpp"
#include "foundation/node_id.hpp"
#include "shared_data/shared_data.hpp"

namespace QTX::veltra {

namespace {

// An inactive channel carries the local orientation and translation the hub computes for it.
constexpr std::uint32_t kInactiveChannelFlags = 0x44;

} // namespace

// Creates on first use: an unknown name is given a key here. A query that must not do so goes
// through get_channel_key with create false, as source_flag does.
std::uint64_t shared_data::get_key(const std::string& name) {
    return get_channel_key(name, true);
}

// Hands out keys in the order names are first asked for: with next_key at 5, a new name gets 5 and
// the next new one 6, while a repeated name gets its stored key. 0 means no key, for an empty name
// or for an unknown one when create is false. Lookup and insertion share one lock, so two threads
// asking for the same new name get the same key.
std::uint64_t shared_data::get_channel_key(const std::string& name, bool create) {
    if (name.empty()) {
        return 0;
    }
    std::lock_guard lock(key_mutex);
    const auto it = key_map.find(name);
    if (it != key_map.end()) {
        return it->second;
    }
    if (!create) {
        return 0;
    }
    const std::uint64_t key = next_key++;
    key_map.emplace(name, key);
    return key;
}

// Returns the key, or 0 during an active take or when the name is already registered. The channel
// map, frame and source state are locked one after another, never nested, so another thread can
// see the channel in the map before its frame node exists.
std::uint64_t shared_data::register_channel(const std::string& name, bool active) {
    if (is_active_take()) {
        return 0;
    }
    const std::uint64_t key = get_channel_key(name, true);
    if (!is_valid_key(key)) {
        return 0;
    }
    {
        std::lock_guard lock(channel_mutex);
        // emplace never overwrites, so a second registration ends here, before the frame and its
        // counters are touched.
        if (!channel_map.emplace(key, io::channel_info{key, name, {}, active}).second) {
            return 0;
        }
    }

    track::basic_data_node<double> node;
    node.key = key;
    node.active = active;
    node.flags = active ? 0 : kInactiveChannelFlags;
    bool frame_had_key = false;
    {
        auto lock = lock_frame("register_channel");
        if (!lock) {
            return 0;
        }
        frame_had_key = !frame_data.value.emplace(key, node).second;
        if (!frame_had_key) {
            // An inactive channel never has to report: it counts as reported from the start.
            frame_data.state.emplace(key, decltype(frame_data)::completion{!active, !active});
            if (!active) {
                // Both counters follow the flags just stored: after two active channels and one
                // inactive one, preset and reported have each grown by 1. destroy_channel relies
                // on this match.
                ++frame_data.preset;
                ++frame_data.reported;
            }
        }
    }
    // A node already in the frame is logged and kept; registration goes on and still returns the
    // key.
    if (frame_had_key) {
        log::log_line(log::log_entry::error, "failed to create \"all\" channel entry");
    }

    bool state_had_key = false;
    {
        std::lock_guard lock(source_state_mutex);
        state_had_key = !source_state.emplace(key, node_source_state{}).second;
    }
    if (state_had_key) {
        log::log_line(log::log_entry::error, "failed to create \"state\" channel entry");
    }
    return key;
}

// Undoes register_channel in the opposite order, with the channel map last, so the name stays
// listed until its state and node are gone. An unknown key returns false.
bool shared_data::destroy_channel(std::uint64_t key) {
    if (is_active_take() || !is_valid_key(key)) {
        return false;
    }
    {
        std::lock_guard lock(source_state_mutex);
        source_state.erase(key);
    }
    {
        auto lock = lock_frame("destroy_channel");
        if (!lock) {
            return false;
        }
        frame_data.value.erase(key);
        const auto it = frame_data.state.find(key);
        if (it != frame_data.state.end()) {
            // Takes back just what this channel added, so the flags must be read before the entry
            // is erased. An inactive channel lowers both counters by 1; an active one lowers
            // reported only if its flag is set.
            frame_data.preset -= it->second.preset ? 1 : 0;
            frame_data.reported -= it->second.reported ? 1 : 0;
            frame_data.state.erase(it);
        }
    }
    bool removed = false;
    bool last = false;
    {
        std::lock_guard lock(channel_mutex);
        removed = channel_map.erase(key) > 0;
        // Read under the same lock as the erase, so it describes the map right after this removal.
        // An unknown key on an empty map also sets it, but the check of removed returns before
        // anything is cleared.
        last = channel_map.empty();
    }
    if (!removed) {
        return false;
    }
    if (last) {
        set_state_change(state_change(state_change::Configure));
        clear();
    }
    return true;
}

std::string shared_data::get_channel_id(std::uint64_t key) const {
    std::lock_guard lock(channel_mutex);
    const auto it = channel_map.find(key);
    return it == channel_map.end() ? std::string() : it->second.name;
}

// Returns a copy, so a caller can walk the channels without holding channel_mutex; later
// registrations don't show in it.
std::map<std::uint64_t, io::channel_info> shared_data::get_channel_map() const {
    std::lock_guard lock(channel_mutex);
    return channel_map;
}

std::map<std::string, std::uint64_t, id_less_fn> shared_data::get_channel_key_map() const {
    std::lock_guard lock(key_mutex);
    return key_map;
}

bool shared_data::is_connected(const std::string& name) {
    return source_flag(name, &node_source_state::connected);
}

bool shared_data::is_reading(const std::string& name) {
    return source_flag(name, &node_source_state::reading);
}

// The member pointer picks which flag to read, so is_connected and is_reading share one lookup. An
// unknown name or a channel without source state reads as false.
bool shared_data::source_flag(const std::string& name, bool node_source_state::*flag) {
    const std::uint64_t key = get_channel_key(name, false);
    if (!is_valid_key(key)) {
        return false;
    }
    std::lock_guard lock(source_state_mutex);
    const auto it = source_state.find(key);
    return it != source_state.end() && it->second.*flag;
}

std::string shared_data::make_uuid() {
    std::string text;
    // Held across both calls because the generator is shared and keeps the id between making it
    // and writing it out.
    std::lock_guard lock(uuid_mutex);
    try {
        if (uuid_generator.from_random()) {
            uuid_generator.to_string(text);
        }
    } catch (const std::exception&) {
        // The random source failed; the caller gets no id rather than an exception.
        text.clear();
    }
    return text;
}

} // namespace QTX::veltra
