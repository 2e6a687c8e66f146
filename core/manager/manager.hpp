#pragma once

#include "foundation/time_point.hpp"
#include "lua/values/lua_configuration_node.hpp"
#include "lua/values/lua_export_type.hpp"
#include "lua/values/lua_location.hpp"
#include "lua/values/lua_network.hpp"
#include "lua/values/lua_system.hpp"
#include "lua/values/lua_usertype_list.hpp"
#include "lua/values/lua_version.hpp"
#include "manager/data_folder_lock.hpp"
#include "manager/net_service_group.hpp"
#include "takes/info/lua_take.hpp"

#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace QTX::veltra {

class configuration;
class connector;
namespace exporter {
class base;
}
namespace source {
class base;
}
class lua_state;
class shared_data;

// The one object that drives a running core: it owns the Lua state, the configuration, the
// shared data hub, the sources and the two groups of network services, and every capability of
// the system is one of its commands, bound into Lua as the methods of the global `manager`.
//
// Commands run on the core thread (the one that built the manager and runs `run`), except a quit
// that the host asks for, which runs on the host's thread. A command checks its preconditions in
// a fixed order and refuses at the first that fails with one warn line of the form
// `name("arg", 1), failed precondition "condition"`, changing nothing.
class manager {
public:
    // Builds everything; an empty data path makes the manager look for a data folder
    // (VELTRA_DATA, then a "Veltra" folder under VELTRA_HOME, HOME/Documents or HOME, then "data").
    explicit manager(const std::string& data_path);
    ~manager();
    manager(const manager&) = delete;
    manager& operator=(const manager&) = delete;

    // The main loop: runs the control group's loop on this thread, and the data group's and the
    // console's connections on threads of their own, with DNS-SD browsing, until the control
    // loop has no work left.
    void run();
    bool get_restart() const;
    // Called with the host name of each discovered unit, on the discovery thread. Set before run.
    void set_discover_callback(std::function<void(const char*)> callback);
    // True once a quit was asked for; commands that would start new work refuse from then on.
    bool is_quitting() const;
    // Why the data folder this manager was built on cannot serve it (another process holds it,
    // it cannot be made or opened); empty when it serves. Such a manager must not run a script.
    const std::string& data_folder_failure() const { return folder_failure; }

    // The groups the services of a script join (the service command); control is served on the
    // core thread, data on the data thread.
    net_service_group& control_group() { return control; }
    net_service_group& data_group() { return data; }
    const std::shared_ptr<lua_state>& get_lua() const { return lua; }
    const std::shared_ptr<configuration>& get_configuration() const { return config; }
    const std::shared_ptr<shared_data>& get_shared_data() const { return hub; }

    // --- main loop and session
    bool command_quit();
    // From a thread the core itself runs a host's callback on: the quit's first steps, with the
    // rest queued on the core thread, so that nothing waits for the thread asking.
    void request_quit();
    bool command_restart();
    bool command_set_data_path(const std::string& path);
    bool command_open_database(const std::string& path);
    bool command_initialize_session();
    bool command_log(const std::string& path);
    bool command_load_script(const std::string& path);
    bool command_save_initialization(const std::string& path, const std::string& script);
    bool command_set_search_path(const std::string& list);
    bool command_is_id(const std::string& id);
    bool command_is_filename(const std::string& path);
    bool command_file_exists(const std::string& path);
    std::string command_file_canonical(const std::string& path);
    bool command_is_data_file(const std::string& path);
    bool command_sleep(int seconds);
    void command_print(const std::string& text);
    bool command_set_timecode(const std::string& text);
    bool command_trigger_state_change(int code, const std::string& text);
    bool command_set_date_time(const std::string& text);
    bool command_republish_services();
    bool command_open(const std::string& path);

    // --- services
    std::unique_ptr<lua_service> command_service(const std::string& name, int port);
    // True, with the cause logged, when services were asked for and none could be created.
    bool created_none_of_its_services() const;

    // --- system values and information
    std::string command_get_default(const std::string& name);
    bool command_set_default(const std::string& name, const std::string& value);
    std::unique_ptr<lua_usertype_list<lua_system_db>>
    command_get_system_db_list(const std::string& table);
    std::unique_ptr<lua_usertype_list<lua_system_db>> command_get_system_conf_list();
    std::unique_ptr<lua_system_info> command_get_system_info();
    std::unique_ptr<lua_preference> command_get_preference();

    // --- configuration tree
    std::unique_ptr<lua_usertype_list<lua_configuration_node>> command_configuration();
    bool command_is_configured(const std::string& id);
    std::unique_ptr<lua_configuration_node> command_insert(const std::string& id, bool bus,
                                                           const std::string& parent,
                                                           const std::string& uuid);
    std::unique_ptr<lua_configuration_node> command_insert_node(const lua_configuration_node* node,
                                                                bool refresh);
    bool command_erase(const std::string& id);
    bool command_parent(const std::string& id, const std::string& parent);
    std::string command_unique_id(const std::string& id);
    std::unique_ptr<lua_configuration_node> command_get_node_default();
    std::vector<std::string> command_get_node_ancestor(const std::string& id);
    std::vector<std::string> command_get_node_visit_order();
    bool command_load_configuration(const std::string& path);
    bool command_save_configuration(const std::string& path);
    bool command_get_settings(const std::string& id);
    bool command_set_local_mode(int mode);
    bool command_set_node_rotate(const std::string& id, const double& x, const double& y,
                                 const double& z);
    bool command_set_node_pose(const std::string& id, const double& x, const double& y,
                               const double& z);
    bool command_set_node_translate(const std::string& id, const double& x, const double& y,
                                    const double& z);
    bool command_set_node_marker(const std::string& id, const double& a, const double& b,
                                 const double& c, const double& d, const double& e,
                                 const double& f);
    bool command_merge_configuration(const std::string& list, const std::string& path);

    // --- location and ractor
    bool command_location(const double& latitude, const double& longitude, const double& elevation,
                          const std::string& address, const std::string& name);
    std::unique_ptr<lua_usertype_list<lua_location>> command_location_list();
    bool command_load_location(const std::string& path);
    bool command_save_location(const std::string& path);
    bool command_ractor(const std::string& name, const double& height, const double& arm,
                        const double& leg);
    std::unique_ptr<lua_usertype_list<lua_ractor>> command_ractor_list();
    bool command_reset_ractor();
    bool command_load_ractor(const std::string& path);
    bool command_save_ractor(const std::string& path);

    // --- sources and streaming
    bool command_connect(const std::string& id);
    bool command_close(const std::string& id);
    bool command_start(const std::string& id);
    bool command_stop(const std::string& id);
    bool command_is_connected(const std::string& id);
    bool command_is_reading(const std::string& id);
    std::unique_ptr<lua_usertype_list<lua_configuration_node>> command_connected();
    std::unique_ptr<lua_usertype_list<lua_configuration_node>> command_reading();

    // --- takes, tracking and calibration
    bool command_start_take(const std::string& name, const std::string& description);
    bool command_stop_take();
    bool command_is_taking();
    bool command_have_take();
    std::unique_ptr<lua_take> command_get_take();
    bool command_load_take(const std::string& path);
    bool command_configuration_matches_take();
    bool command_track_take(const std::string& path);
    bool command_is_tracking();
    bool command_set_pose(const std::string& name);
    bool command_set_pose_marker(const std::string& name);
    bool command_calibrate_from_take(const std::string& id, bool include_accelerometer,
                                     bool gyroscope_only);

    // --- export and plug-ins
    bool command_export(const std::string& output, const std::string& take,
                        const std::string& options, const std::string& type, int mode);
    std::unique_ptr<lua_usertype_list<lua_export_type>>
    command_get_export_type(int mask, const std::string& type);
    bool command_load_plugin(const std::string& name);
    bool command_unload_plugin(const std::string& name);

    // --- devices
    std::unique_ptr<lua_usertype_list<lua_configuration_node>>
    command_enumerate(const std::string& source);
    bool command_write_configuration(const std::string& id);
    bool command_shutdown(const std::string& source);

    // --- Wi-Fi, geocoding and discovery
    std::unique_ptr<lua_usertype_list<lua_wifi>> command_wifi_list();
    bool command_set_wifi(const std::string& hwid, const std::string& essid,
                          const std::string& password);
    bool command_reset_wifi();
    bool command_geocode_address(const std::string& address, const std::string& key);
    std::unique_ptr<lua_usertype_list<lua_zeroconf>> command_zeroconf_list();

    // The version record, shown to scripts as `manager.version`.
    lua_version version;

private:
    // Waits up to the seconds given; true at once when a quit was asked for (or comes).
    bool wait_for_quit(int seconds);
    // Reads a file found along the search path whole; false for a missing, empty or huge file.
    // One that is there but cannot be read (a FIFO, a device, a huge file; an empty one only with
    // report_empty: an empty script is nothing to report) is logged with its path and why.
    bool read_along_search_path(const std::string& path, std::string& text,
                                bool report_empty = false) const;
    // Saves the text as the document `path` names on the search path (a relative name: in the
    // first folder only), through the held name (see shared_data::write_document); false, logged
    // with the file's path and why, when the name or the save is refused or fails.
    bool write_document(const std::string& path, const std::string& text);
    // Copies what the preference snapshot holds under its lock.
    lua_preference copy_preference() const;
    // Runs a script file and gives its reply ("" when the file cannot be read).
    std::string run_script_file(const std::string& script);
    void stop_sources();
    // The folder a set_data_path names, made when missing: absolute and canonical; false, with
    // the cause logged and kept in folder_failure, for a relative one that leaves the search
    // path's first folder or one that cannot be made. Nothing open is touched.
    bool usable_data_folder(const std::string& path, std::filesystem::path& folder);
    // usable_data_folder for a relative name: held, and made, below the search path's first
    // folder.
    bool usable_data_folder_below(const std::string& path, std::filesystem::path& folder);
    // Makes the folder the one this process holds (see data_folder_lock); false, with the cause
    // logged and kept in folder_failure, when it cannot.
    bool take_data_folder(const std::filesystem::path& folder);
    // Moves the search path, the log and the database onto the folder just taken.
    bool move_to_data_folder(const std::filesystem::path& folder);
    // The take and preference folders, recovery of what a crash left, the folder's preference.
    void settle_in_data_folder(const std::filesystem::path& folder);
    // Opens the log and the database at paths relative to the search path; empty ones stay shut.
    // False when one that was to open did not.
    bool reopen(const std::string& log_path, const std::string& database_path);

    // --- configuration tree and sources (manager_configuration.cpp, manager_source.cpp)
    // Refuses the call while a source or a node is connected; true when it refused.
    bool refuse_while_connected(const std::string& call);
    // The preconditions of adding a node with this id under this parent (empty: the root).
    bool may_add_node(const std::string& call, const std::string& id, const std::string& parent);
    // The preconditions of asking for a reference pose.
    bool may_set_pose(const char* command, const std::string& name);
    // Changes one configured node's placement, then the skeleton; false for an unknown id or a
    // value that is not finite (then nothing changes).
    template <typename Change>
    bool place_node(const std::string& call, const std::string& id,
                    std::initializer_list<double> values, Change&& change);
    // The node and every node whose chain of parent fields leads to it, the node first.
    std::vector<std::string> parent_field_subtree(const std::string& id) const;
    // Closes one node's source and removes it and its channel; the configuration is not
    // re-derived.
    bool erase_node(const std::string& id);
    // Enters a new node under the parent with its channel (and, when asked, the re-derived
    // configuration); on a failure nothing of it is left. The value then shares the new node.
    bool enter_node(const std::string& id, const std::string& parent, bool completes_frames,
                    bool refresh, configuration_node_value& value, std::uint64_t& key);
    // The source family. A child (a node whose parent field names another node) stands for the
    // top of its chain of parent fields; each chain is walked without recursion, once per call.
    bool is_configuration_connected();
    bool is_configuration_reading();
    // The top of the configured node's chain; nothing when the chain names a node that is not
    // configured or comes back to a node already on it.
    std::optional<std::string> chain_top(const std::string& id);
    // What the node answers that owns a source: the top of a chain.
    bool top_connected(const std::string& top);
    bool top_reading(const std::string& top);
    // The configured nodes for which the predicate holds at the top of their chains.
    std::unique_ptr<lua_usertype_list<lua_configuration_node>>
    nodes_where(bool (manager::*at_top)(const std::string&));
    // The location and actor files: refuses a name that is no file name, else writes what
    // `document` gives (nothing for an empty text).
    bool save_list_document(const char* name, const std::string& path,
                            const std::function<std::string()>& document);
    // Refuses a missing file or a load while connected, else reads the file along the search path.
    bool read_list_document(const char* name, const std::string& path, std::string& text);
    void migrate_export_settings();
    // An exporter plug-in instance for an export type name or a file extension; null when none.
    std::unique_ptr<exporter::base> get_exporter_instance(const std::string& type);
    // The first steps of loading and unloading plug-ins: refused while anything is connected,
    // then every source closed; false when refused or a source did not close.
    bool close_sources_for_plugins(const char* command, const std::string& name);

    // --- devices (manager_device.cpp)
    // Appends what the source can see, each device on a private node (a bus controller with the
    // tree document it reports); true when `out` holds anything afterwards.
    bool enumerate_source(std::unique_ptr<source::base>& source,
                          std::vector<lua_configuration_node>& out);
    // The preconditions of reading or writing one node's device settings (configured, not
    // connected), then the node's value; false when refused or the node is gone.
    bool idle_configured_node(const char* command, const std::string& id,
                              configuration_node_value& value);

    std::shared_ptr<lua_state> lua;
    std::shared_ptr<configuration> config;
    std::shared_ptr<shared_data> hub;
    std::unique_ptr<connector> sources;

    // Held from the moment the data folder is known until the manager is gone.
    data_folder_lock folder_lock;
    std::string folder_failure;

    bool restart = false;
    mutable std::mutex mutex;
    // Set by the first quit; sleep waits on it.
    bool quitting = false;
    std::condition_variable quit_signal;

    net_service_group control;
    net_service_group data;
    // The loop of the console's connections, on a thread of its own: not the core thread, which
    // its chunks and any command hold, and not the data loop, whose streams must not wait while
    // a large request is read. The console itself belongs to the control group.
    service_loop console_connections;
    // The services asked for so far, and why the last refused one could not be created.
    int services_asked = 0;
    std::string service_failure;

    lua_preference preference;
    mutable std::mutex preference_mutex;
    std::vector<lua_system_db> system_conf_cache;
    // The networks of the last scan that found any, and when the cache was last found stale.
    std::vector<lua_wifi> wifi_cache;
    format::time_point wifi_cache_time{};
    std::mutex wifi_cache_mutex;

    std::function<void(const char*)> discover_callback;
};

// {"type": "manager", "version": "4.2.0"}
std::ostream& operator<<(std::ostream& stream, const manager& value);

} // namespace QTX::veltra
