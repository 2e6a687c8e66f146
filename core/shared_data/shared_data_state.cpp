// State changes, the sources' connected and reading flags, and the connect clock.
#include "configuration/configuration_io.hpp"
#include "foundation/log_line.hpp"
#include "foundation/quote.hpp"
#include "shared_data/shared_data.hpp"

namespace QTX::veltra {

namespace {
// The leading underscore makes this a runtime name: write_system_nvp keeps it in the settings map
// and returns before it reaches the database, so the value ends with the process.
constexpr const char* kAutoExportFilename = "_auto_export_filename";
} // namespace

bool shared_data::set_state(std::uint64_t key, bool connected, bool reading) {
    // Losing either flag ends a running take. This comes before the key is looked up, so it also
    // applies to a key that source_state does not hold, and before source_state_mutex is taken,
    // because stop_take locks take_mutex and sends its own state change.
    if (!(connected && reading) && is_active_take()) {
        stop_take();
    }
    bool connected_changed = false;
    bool reading_changed = false;
    {
        std::lock_guard lock(source_state_mutex);
        const auto it = source_state.find(key);
        if (it == source_state.end()) {
            return false;
        }
        // Old and new flags are compared under the lock, but the changes are announced after it is
        // released, so a listener that calls back into the hub does not meet this mutex held.
        connected_changed = it->second.connected != connected;
        reading_changed = it->second.reading != reading;
        it->second.connected = connected;
        it->second.reading = reading;
    }
    if (reading_changed) {
        set_state_change(state_change(state_change::Read));
    }
    if (!connected_changed) {
        return true;
    }
    {
        std::lock_guard lock(timestamp_mutex);
        // A change in either direction gets here, a lost connection included. The clock is set
        // only while it has no timecode, so one given through set_timecode survives a reconnect.
        if (connect_clock.timecode.empty()) {
            connect_clock = system_timestamp();
            connect_clock.rate.update();
        }
    }
    set_state_change(state_change(state_change::Connect));
    return true;
}

bool shared_data::set_state_change(const state_change& change) {
    state_signal(change);
    if (change.code == state_change::Export) {
        // An empty text is stored as well, which replaces the previous file name, but it writes no
        // log line.
        write_system_value<std::string>(kAutoExportFilename, change.text);
        if (!change.text.empty()) {
            log::log_line(log::log_entry::info, "exported take to file, ",
                          basic_quote(change.text));
        }
    }
    return true;
}

double shared_data::get_connect_time() {
    std::lock_guard lock(timestamp_mutex);
    return connect_clock.get_elapsed();
}

bool shared_data::set_timecode(const std::string& text, double latency) {
    const auto seconds = parse_timecode(text);
    // Logged before the lock below because get_connect_time takes timestamp_mutex itself; the
    // value shown is the clock before this change.
    log::log_line(log::log_entry::info, "timecode set to ", basic_quote(text), ", local ",
                  get_connect_time());
    {
        std::lock_guard lock(timestamp_mutex);
        if (seconds) {
            connect_clock.rate.update();
            // Chosen so that offset plus elapsed time gives the timecode less the latency: for 100
            // seconds, 0.25 elapsed and a latency of 0.5, the offset is 99.25.
            connect_clock.offset = *seconds - connect_clock.rate.elapsed() - latency;
            connect_clock.timecode = text;
        } else {
            connect_clock.offset = 0;
            connect_clock.timecode.clear();
        }
    }
    // Empty text is a valid request to clear the timecode. Other text that does not parse clears
    // it too, but returns false, and listeners get an empty timecode in both cases.
    const bool accepted = seconds.has_value() || text.empty();
    set_state_change(state_change(state_change::Timecode, accepted ? text : std::string()));
    return accepted;
}

} // namespace QTX::veltra
