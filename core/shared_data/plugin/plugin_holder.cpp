/*
 * Wraps an object made by a plug-in library in a class of the same interface, so that callers use
 * it as before while the wrapper keeps the library loaded. The kind picks the wrapper class, a
 * run-time type test confirms that the object has that interface, and ownership then moves into
 * the wrapper. Calls other than destroy are forwarded through call_object, which turns exceptions
 * into the core's own. What construct and clone make gets a wrapper with its own share of the
 * library reference, so it can outlive the one it came from.
 */
#include "shared_data/plugin/plugin_holder.hpp"

#include <utility>

namespace QTX::veltra::plugin {

namespace {

constexpr const char* kUnknownThrow = "a plugin threw an exception of unknown type";

// A call of the held object: whatever it throws is answered while this holder keeps its library
// loaded.
template <typename Call> auto call_object(const Call& call) -> decltype(call()) {
    // The return type follows the call, so void operations such as reset take the same path.
    // Results come back by value, since the lambdas below name no return type.
    return guarded(call, [] { return kUnknownThrow; });
}

// Members in this order: the object goes before the reference to its library.
template <typename Interface> class holder_state {
protected:
    holder_state(std::unique_ptr<Interface> object, library_ref library)
        : library_(std::move(library)), object_(std::move(object)) {}

    // Destruction runs in reverse order of declaration: object_ runs its library's destructor
    // first, and only then does library_ drop what may be the last reference. Swapped, that
    // destructor's code could be unloaded before it runs.
    library_ref library_;
    std::unique_ptr<Interface> object_;
};

template <typename Interface>
class held_base : public Interface, protected holder_state<Interface> {
public:
    held_base(std::unique_ptr<Interface> object, library_ref library)
        : holder_state<Interface>(std::move(object), std::move(library)) {}

    int get_api_version() const override {
        // The base class depends on the template parameter, so object_ is found only through
        // this->; the concrete holders below can name it directly.
        return call_object([&] { return this->object_->get_api_version(); });
    }
    // Not forwarded: the object's own destroy would delete it while object_ still owns it, and it
    // would be deleted twice. Deleting the holder takes the object along, so no smart pointer may
    // still own the holder here.
    void destroy() override { delete this; }
    int get_plugin_api_version() const override {
        return call_object([&] { return this->object_->get_plugin_api_version(); });
    }
    std::string get_plugin_name() const override {
        return call_object([&] { return this->object_->get_plugin_name(); });
    }
};

class held_exporter final : public held_base<exporter::base> {
public:
    using held_base::held_base;

    std::string get_plugin_description() const override {
        return call_object([&] { return object_->get_plugin_description(); });
    }
    bool copy_take_to_state(const exporter_data& data,
                            std::unique_ptr<take::reader_base>& reader) override {
        return call_object([&] { return object_->copy_take_to_state(data, reader); });
    }
    bool write_state_to_file(const exporter_data& data,
                             std::unique_ptr<take::reader_base>& reader) override {
        return call_object([&] { return object_->write_state_to_file(data, reader); });
    }
    int get_export_mode() const override {
        return call_object([&] { return object_->get_export_mode(); });
    }
    std::string get_export_options() const override {
        return call_object([&] { return object_->get_export_options(); });
    }
    std::unique_ptr<exporter::base> construct() const override {
        auto made = call_object([&] { return object_->construct(); });
        // A null result is passed on as null, because a holder around nothing would dereference a
        // null object_ on its first call. Otherwise library_ is copied, not moved, as this holder
        // still needs it.
        if (!made) {
            return nullptr;
        }
        return std::make_unique<held_exporter>(std::move(made), library_);
    }
};

class held_tracker final : public held_base<tracker::base> {
public:
    using held_base::held_base;

    std::string get_plugin_description() const override {
        return call_object([&] { return object_->get_plugin_description(); });
    }
    bool supports_hierarchy(track::hierarchy& hierarchy) override {
        return call_object([&] { return object_->supports_hierarchy(hierarchy); });
    }
    bool initialize(track::hierarchy& hierarchy, int track_mode) override {
        return call_object([&] { return object_->initialize(hierarchy, track_mode); });
    }
    bool update(frame_map& frame, bool start_pose_set, const std::string& pose_name) override {
        return call_object([&] { return object_->update(frame, start_pose_set, pose_name); });
    }
    bool update_stream(track::offline::basic_data_stream<double>& stream) override {
        return call_object([&] { return object_->update_stream(stream); });
    }
    void reset() override {
        call_object([&] { object_->reset(); });
    }
    bool is_enabled() override {
        return call_object([&] { return object_->is_enabled(); });
    }
    int get_priority() override {
        return call_object([&] { return object_->get_priority(); });
    }
    std::unique_ptr<tracker::base> clone() override {
        auto made = call_object([&] { return object_->clone(); });
        if (!made) {
            return nullptr;
        }
        return std::make_unique<held_tracker>(std::move(made), library_);
    }
    void set_log_callback(log_callback callback) override {
        // The capture is by reference, so the callback can be moved out although call_object takes
        // the lambda as const. This relies on guarded running the call just once.
        call_object([&] { object_->set_log_callback(std::move(callback)); });
    }
};

class held_source final : public held_base<source::base> {
public:
    using held_base::held_base;

    bool is_realtime_source() const override {
        return call_object([&] { return object_->is_realtime_source(); });
    }
    bool is_accelerometer_source() const override {
        return call_object([&] { return object_->is_accelerometer_source(); });
    }
    bool is_bus_source() const override {
        return call_object([&] { return object_->is_bus_source(); });
    }
    std::uint64_t get_hardware_version() const override {
        return call_object([&] { return object_->get_hardware_version(); });
    }
    double compute_gselect(double requested) override {
        return call_object([&] { return object_->compute_gselect(requested); });
    }
    double compute_time_step(double requested) override {
        return call_object([&] { return object_->compute_time_step(requested); });
    }
    int compute_channel_mask(int requested) override {
        return call_object([&] { return object_->compute_channel_mask(requested); });
    }
    // The holder keeps no connection state: a call out of order reaches the plug-in as it is, and
    // destroying the holder calls neither stop_read_from_source nor close_source.
    bool connect_to_source(const std::string& uri,
                           const std::unordered_map<std::string, int>& options) override {
        return call_object([&] { return object_->connect_to_source(uri, options); });
    }
    bool start_read_from_source(const std::vector<imu_settings_t>& settings) override {
        return call_object([&] { return object_->start_read_from_source(settings); });
    }
    bool read_frame(std::vector<track::basic_data_node<double>>& nodes) override {
        return call_object([&] { return object_->read_frame(nodes); });
    }
    bool stop_read_from_source() override {
        return call_object([&] { return object_->stop_read_from_source(); });
    }
    bool close_source() override {
        return call_object([&] { return object_->close_source(); });
    }
    bool update_settings(const imu_settings_t& settings) override {
        return call_object([&] { return object_->update_settings(settings); });
    }
    bool flush_stream() override {
        return call_object([&] { return object_->flush_stream(); });
    }
    bool read_eeprom(std::vector<configuration_node>& nodes,
                     std::vector<imu_eeprom_t>& records) override {
        return call_object([&] { return object_->read_eeprom(nodes, records); });
    }
    bool write_eeprom(std::vector<configuration_node>& nodes,
                      std::vector<imu_eeprom_t>& records) override {
        return call_object([&] { return object_->write_eeprom(nodes, records); });
    }
    bool get_channel_list(std::vector<std::string>& names) const override {
        return call_object([&] { return object_->get_channel_list(names); });
    }
    bool enumerate(std::vector<configuration_node>& nodes) override {
        return call_object([&] { return object_->enumerate(nodes); });
    }
    bool get_tree_doc(configuration_node& node, std::string& document) override {
        return call_object([&] { return object_->get_tree_doc(node, document); });
    }
    std::string error_string() const override {
        return call_object([&] { return object_->error_string(); });
    }
};

template <typename Held, typename Interface>
std::unique_ptr<base> hold_as(std::unique_ptr<base>& object, const library_ref& library) {
    // The kind is only a number, so the object's real type decides. With kind 2 and an object that
    // implements just exporter::base, the cast gives null and ownership stays with the caller's
    // pointer.
    auto* typed = dynamic_cast<Interface*>(object.get());
    if (typed == nullptr) {
        return nullptr;
    }
    // Released only after the cast succeeded, and owned again by the temporary before make_unique
    // allocates. If that allocation throws, the temporary still deletes the object.
    object.release();
    return std::make_unique<Held>(std::unique_ptr<Interface>(typed), library);
}

} // namespace

// Takes the object by value, so one that is turned down, by a failed cast or a kind such as 0 or
// 4, is destroyed here. Its destructor is library code, so the caller must keep its own library
// reference until this returns.
std::unique_ptr<base> hold(int kind, std::unique_ptr<base> object, const library_ref& library) {
    if (!object) {
        return nullptr;
    }
    switch (kind) {
    case 1:
        return hold_as<held_exporter, exporter::base>(object, library);
    case 2:
        return hold_as<held_source, source::base>(object, library);
    case 3:
        return hold_as<held_tracker, tracker::base>(object, library);
    default:
        return nullptr;
    }
}

} // namespace QTX::veltra::plugin
