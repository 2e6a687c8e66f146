/*
 * Keeps a map of records, one for an opened node id, and drives the reader threads behind them.
 * Opening parses the node's address, creates the matching source, hands it to a reader and runs
 * that reader on its own thread; start, stop and the state queries then look the record up and ask
 * its reader. A node must be opened before it can be started. One mutex guards the map, and
 * closing takes records out under it but joins their threads after releasing it.
 */
#include "sources/connector/connector.hpp"

#include "configuration/data_source.hpp"
#include "foundation/log_line.hpp"
#include "foundation/node_id.hpp"
#include "shared_data/shared_data.hpp"
#include "sources/bus/source_bus.hpp"
#include "sources/file/source_file.hpp"
#include "sources/reader/reader_thread.hpp"
#include "sources/serial/source_serial.hpp"
#include "sources/source_log.hpp"
#include "sources/usb/source_usb.hpp"

#include <exception>
#include <functional>

namespace QTX::veltra {

namespace {

constexpr float kMaxLoadFactor = 1.0f;

using source_ptr = std::unique_ptr<source::base>;

// The built-in kinds in the order their names are tried.
struct builtin_kind {
    const char* name;
    source_ptr (*make)(const std::shared_ptr<shared_data>& hub);
};

template <typename Kind> source_ptr make_kind(const std::shared_ptr<shared_data>& hub) {
    return std::make_unique<Kind>(hub);
}

constexpr builtin_kind kBuiltinKinds[] = {
    {"bus", &make_kind<source::bus>},
    {"serial", &make_kind<source::serial>},
    {"usb", &make_kind<source::usb>},
    {"file", &make_kind<source::file>},
};

} // namespace

bool id_equal_to::operator()(const std::string& a, const std::string& b) const {
    return make_valid_id(a) == make_valid_id(b);
}

connector::connector(std::shared_ptr<shared_data> hub) : hub_(std::move(hub)) {
    connections_.max_load_factor(kMaxLoadFactor);
}

// Members are destroyed in reverse order of declaration, so without this call hub_ would be
// released before connections_ joined its threads, and the readers would not have been asked to
// close first.
connector::~connector() {
    close_all();
}

// A missing, zero or negative setting falls back to the reader's default; a value of 5 gives five
// seconds.
std::chrono::nanoseconds connector::read_wait_bound() const {
    int seconds = 0;
    if (hub_ && hub_->read_system_value<int>(kWaitBoundSetting, seconds) && seconds > 0) {
        return std::chrono::seconds(seconds);
    }
    return reader_thread::kDefaultWaitBound;
}

bool connector::open(const configuration_node_value& value) {
    const configuration_node node = value.get();
    const bool needs_source = node.active && node.parent.empty();
    data_source address;
    // Parsed before the map is touched, so a malformed address leaves an existing record for this
    // id as it was. A node that needs no source skips the check.
    if (needs_source && !address.from_string(node.source)) {
        log::log_error("invalid source ", basic_quote<std::string>(node.source), " for ",
                       Public::Name, " id, ", basic_quote<std::string>(node.id));
        return false;
    }
    const auto wait_bound = read_wait_bound();

    std::string canonical;
    {
        std::unique_lock lock(mutex_);
        auto found = connections_.find(node.id);
        if (found != connections_.end()) {
            connection& record = *found->second;
            if (record.reader && record.reader->is_connected()) {
                lock.unlock();
                sources::log_node_error("failed to find source for ", node.id);
                return false;
            }
            if (record.reader) {
                // Closing comes before the join below, so that the old body has been told to end.
                // The reader outlives the reset, because its thread's lambda holds a second
                // pointer to it.
                record.reader->close();
                record.reader.reset();
            }
            record.thread = utility::scoped_thread(); // joins the old reader's body
            record.active = true;
        } else {
            found = connections_.emplace(node.id, std::make_unique<connection>(true)).first;
        }
        connection& record = *found->second;
        // The record stays in the map without a reader, so is_managed answers true for this id
        // while is_active answers false and start refuses it.
        if (!needs_source) {
            record.active = false;
            return true;
        }

        source_ptr source;
        for (const auto& kind : kBuiltinKinds) {
            if (address.get_type_name() == kind.name) {
                source = kind.make(hub_);
                break;
            }
        }
        if (!source && address.get_type() == data_source::Plugin && hub_) {
            source = hub_->make_plugin_instance<source::base>(address.get_type_name());
        }
        if (!source) {
            connections_.erase(found);
            lock.unlock();
            log::log_error("unknown source ", basic_quote<std::string>(node.source), " for ",
                           Public::Name, " id, ", basic_quote<std::string>(node.id));
            return false;
        }

        auto reader = std::make_shared<reader_thread>(std::move(source), hub_, value, wait_bound);
        record.reader = reader;
        try {
            // The lambda copies the shared pointer, so the reader lives until its body returns
            // even if the record lets go of it earlier.
            record.thread = utility::scoped_thread([reader] { (*reader)(); });
        } catch (const std::exception& e) {
            // Nothing may wait on a reader whose body never runs.
            reader->close();
            connections_.erase(found);
            lock.unlock();
            sources::log_node_error("failed to start reader thread for ", node.id, ", ", e.what());
            return false;
        }
        address.to_string(canonical);
    }
    if (!canonical.empty()) {
        hub_->register_node_source(node);
    }
    return true;
}

// False for an unknown id, and for an active record whose reader is absent or fails to close; in
// the latter case the record is still removed. An inactive record closes with true.
bool connector::close(const std::string& id) {
    if (id.empty()) {
        return close_all();
    }
    std::unique_ptr<connection> record;
    bool result = true;
    {
        std::lock_guard lock(mutex_);
        const auto found = connections_.find(id);
        if (found == connections_.end()) {
            return false;
        }
        if (found->second->active) {
            result = found->second->reader && found->second->reader->close();
        }
        record = std::move(found->second);
        connections_.erase(found);
    }
    return result; // the record goes here, outside the lock, joining the reader's thread
}

// Asks the active readers to close before the first join, so their threads can wind down side by
// side instead of one after another. One failed close makes the result false, but the map is
// emptied regardless.
bool connector::close_all() {
    connection_map closing;
    bool result = true;
    {
        std::lock_guard lock(mutex_);
        if (connections_.empty()) {
            return false;
        }
        for (auto& [id, record] : connections_) {
            if (record->active && !(record->reader && record->reader->close())) {
                result = false;
            }
        }
        closing.swap(connections_);
    }
    closing.clear(); // joins every reader thread outside the lock
    return result;
}

bool connector::start(const std::string& id) {
    if (id.empty()) {
        return start_all();
    }
    return request(id, &reader_thread::start, "failed to start reading from ");
}

bool connector::stop(const std::string& id) {
    if (id.empty()) {
        return stop_all();
    }
    return request(id, &reader_thread::stop, "failed to stop reading from ");
}

// An unknown or inactive id fails silently, while a missing reader or a refused operation is
// logged. mutex_ stays held during the operation, so close cannot remove the record meanwhile.
bool connector::request(const std::string& id, bool (reader_thread::*operation)(),
                        const char* failure) {
    std::lock_guard lock(mutex_);
    const auto found = connections_.find(id);
    if (found == connections_.end() || !found->second->active) {
        return false;
    }
    const auto& reader = found->second->reader;
    if (reader && ((*reader).*operation)()) {
        return true;
    }
    sources::log_node_error(failure, id);
    return false;
}

bool connector::start_all() {
    std::lock_guard lock(mutex_);
    if (connections_.empty()) {
        return false;
    }
    bool failed = false;
    bool started = false;
    for (const auto& [id, record] : connections_) {
        if (!record->active) {
            continue;
        }
        const auto& reader = record->reader;
        // A reader that is already reading counts as started. A failure does not end the loop:
        // with three active records and one failing, the other two still read and the result is
        // false. If all records are inactive, nothing starts and the result is also false.
        if (reader && (reader->is_reading() || reader->start())) {
            started = true;
        } else {
            sources::log_node_error("failed to start reading from ", id);
            failed = true;
        }
    }
    return started && !failed;
}

bool connector::stop_all() {
    std::lock_guard lock(mutex_);
    if (connections_.empty()) {
        return false;
    }
    bool failed = false;
    bool handled = false;
    for (const auto& [id, record] : connections_) {
        if (!record->active) {
            continue;
        }
        const auto& reader = record->reader;
        // A reader that is not reading counts as stopped, so an idle reader does not turn the
        // result false; an active record without a reader does.
        if (!reader || (reader->is_reading() && !reader->stop())) {
            sources::log_node_error("failed to stop reading from ", id, ", lost connection");
            failed = true;
        } else {
            handled = true;
        }
    }
    return handled && !failed;
}

bool connector::is_empty() {
    std::lock_guard lock(mutex_);
    return connections_.empty();
}

bool connector::is_managed(const std::string& id) {
    std::lock_guard lock(mutex_);
    return connections_.find(id) != connections_.end();
}

bool connector::is_active(const std::string& id) {
    std::lock_guard lock(mutex_);
    const auto found = connections_.find(id);
    return found != connections_.end() && found->second->active;
}

bool connector::is_connected(const std::string& id) {
    std::unique_lock lock(mutex_);
    const auto found = connections_.find(id);
    if (found == connections_.end() || !found->second->active || !found->second->reader) {
        return false;
    }
    const auto& reader = found->second->reader;
    if (reader->is_connected()) {
        return true;
    }
    // Read while the lock is held, because the reader reference points into the record. A
    // connection still pending after is_connected gave false is logged as a timeout; otherwise the
    // answer is a silent false.
    const bool timed_out = reader->is_connect_pending();
    lock.unlock();
    if (timed_out) {
        sources::log_node_error("timed out waiting for ", id, " to connect");
    }
    return false;
}

bool connector::is_reading(const std::string& id) {
    std::lock_guard lock(mutex_);
    const auto found = connections_.find(id);
    return found != connections_.end() && found->second->active && found->second->reader &&
           found->second->reader->is_reading();
}

} // namespace QTX::veltra
