#pragma once

#include "configuration/configuration.hpp"
#include "configuration/configuration_io.hpp"
#include "configuration/database.hpp"
#include "devices/pipeline/pipeline_hub.hpp"
#include "foundation/data_configurable.hpp"
#include "foundation/data_node.hpp"
#include "foundation/hierarchy.hpp"
#include "foundation/math_euler.hpp"
#include "foundation/open_descriptor.hpp"
#include "foundation/repeat_limiter.hpp"
#include "foundation/uuid.hpp"
#include "foundation/whole_file.hpp"
#include "net/discovery/discover.hpp"
#include "net/discovery/dns_sd_calls.hpp"
#include "net/wire/channel_info.hpp"
#include "net/wire/ip.hpp"
#include "shared_data/export_target.hpp"
#include "shared_data/host_name_index.hpp"
#include "shared_data/plugin/exporter_base.hpp"
#include "shared_data/plugin/plugin_base.hpp"
#include "shared_data/plugin/tracker_base.hpp"
#include "shared_data/state_change.hpp"
#include "shared_data/system_timestamp.hpp"
#include "shared_data/take_pass_lock.hpp"
#include "takes/take_manager.hpp"

#include <array>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/property_tree/ptree_fwd.hpp>
#include <boost/signals2/signal.hpp>
#include <boost/unordered_map.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace QTX::veltra {

namespace Default {
// Latitude and longitude (degrees), elevation (metres) until a location is set.
inline constexpr std::array<double, 3> kLocation = {38, -97, 0};
// The reference actor: height, arm and leg (centimetres).
inline constexpr std::array<double, 3> kRactor = {178, 178, 89};
} // namespace Default

// Appends, depth first and in document order, the tag of every element below `element` that has
// neither children nor attributes.
void traverse_configurable_tree(const boost::property_tree::ptree& element,
                                std::vector<std::string>& names);

// One skeleton node from one configuration node.
track::transformation_node configuration_to_hierarchy(const configuration_node_value& node);

namespace source {
class base;
}

class path_search;
struct file_facts;
struct held_lookup;

// The one object through which sources, services, takes, plug-ins, trackers and the manager share
// the session: the current frame and its listeners, state changes, the channels, the settings, the
// search path and the take. One per manager, held by std::shared_ptr.
//
// Every group of members has its own lock. No operation holds two of them at once, no signal is
// emitted while one is held, and the take lock is taken only after the frame lock is released.
class shared_data final : public pipeline_hub {
public:
    using frame_map = std::map<std::uint64_t, track::basic_data_node<double>>;
    using frame_signal_type = boost::signals2::signal<void(const frame_map&)>;
    using state_change = veltra::state_change;
    using state_signal_type = boost::signals2::signal<void(const state_change&)>;
    using system_timestamp = veltra::system_timestamp;

    // The current frame and what it takes to complete it. Only keys of `value` are tracked.
    template <typename T> struct shared_data_node {
        struct completion {
            // Counted at the start of every frame: the key never has to report.
            bool preset = false;
            // Reported with its global orientation since the last complete frame.
            bool reported = false;
        };

        T value;
        std::unordered_map<std::uint64_t, completion> state;
        // Keys of `state` marked reported (preset ones included).
        std::size_t reported = 0;
        // Keys of `state` marked preset.
        std::size_t preset = 0;
        // Raised by every publish and by the session reset; waiters wait for it to move.
        std::uint64_t published = 0;
        // Callers inside get_all; while there are any, each publish keeps its frame here.
        std::size_t waiting = 0;
        T last_published;
        mutable std::mutex mutex;
        std::condition_variable ready;
    };

    // A source's state for one channel.
    struct node_source_state {
        bool connected = false;
        bool reading = false;
    };

    explicit shared_data(std::shared_ptr<configuration> config);
    ~shared_data() override;
    shared_data(const shared_data&) = delete;
    shared_data& operator=(const shared_data&) = delete;

    // Ends the session: stops a take, empties frame, channels and keys, emits one empty frame
    // and state change 0 (the listeners stay connected), clears the configuration and the
    // skeleton.
    bool clear();

    // --- frames, listeners and state changes
    bool set_all(std::uint64_t source_key, std::uint64_t second_key, frame_map& nodes) override;
    bool set_all(std::uint64_t source_key, std::uint64_t second_key, const frame_map& nodes);
    // Waits for the next published frame (no limit for a timeout of 0) and copies it.
    bool get_all(frame_map& out, std::chrono::seconds timeout);
    bool get_all_sync(frame_map& out);
    boost::signals2::connection connect_listener(const frame_signal_type::slot_type& slot);
    boost::signals2::connection connect_state_listener(const state_signal_type::slot_type& slot);
    bool set_state(std::uint64_t key, bool connected, bool reading);
    bool set_state_change(const state_change& change);
    double get_connect_time() override;
    bool set_timecode(const std::string& text, double latency);
    bool is_tracking() const;

    // --- skeleton and trackers
    bool hierarchy_initialize(const configuration_graph& dag, track::hierarchy& out) const;
    track::hierarchy get_hierarchy() const;
    // How the skeleton works out local orientations (the "local_mode" setting).
    track::LocalMode get_local_mode();
    // Rebuilds the skeleton from the configuration and the settings; re-initialises the trackers.
    bool update_hierarchy();
    // Refreshes the keys and derived values of every configuration node, then the skeleton.
    bool update_configuration();
    bool set_pose_marker(const std::string& name);
    bool set_pose_marker(const std::string& name, const frame_map& frame);
    bool make_tracker_list(const std::string& name,
                           std::vector<std::unique_ptr<tracker::base>>& out);
    math::euler<double> get_euler() const;
    bool insert_tracker(std::unique_ptr<tracker::base> tracker);
    void clear_tracker();
    // Asks for a start pose, taken from the next complete frame; false while one is pending.
    bool set_pose(const std::string& name);

    // --- configuration
    bool get_configuration(const std::string& id, configuration_node_value& node) const;
    configuration_node_map get_configuration_list() const;
    bool get_configuration_string(std::string& text, bool compact, bool with_key) const;
    // Shares the hub's default node.
    configuration_node_value get_default_node() const;
    bool save_configuration(const std::filesystem::path& path, bool compact) const;
    // The same at a name held on the search path: replaced in its held folder.
    bool save_configuration(const held_lookup& target, bool compact) const;
    // Why a save of a whole document must not replace the file at a held name: it is the open
    // user database or one of its side files, the log file, or a data folder's lock file (see
    // set_lock_file), judged by what the walk holds (export_target.hpp), or a link at the name
    // leads to a take's file. Empty when it may.
    std::string save_target_refusal(const held_lookup& target);
    // Saves a whole document at a held name (replaced in its held folder), unless
    // save_target_refusal refuses it; false, with a line naming the file and why, when it is
    // refused or cannot be written.
    bool write_document(const held_lookup& target, const std::string& text);
    // Opens the system log at a held name, emptied, as XML or JSON: opened relative to its held
    // folder (QTX::log::open_for_log). Refused as a save is, but the log file itself may be opened
    // anew; also refused where a file holds a database or is one SQLite keeps beside one, open or
    // not, judged by the place the walk holds before the file is opened and by what the opened
    // file holds before it is emptied.
    // False, with the cause in `why`, when it is refused or cannot be opened; the log that was
    // open stays open then.
    bool open_system_log(const held_lookup& target, bool as_xml, std::string& why);
    // Makes the configuration in the file the session: every node a channel, the skeleton and
    // trackers rebuilt. A file that cannot be read leaves the session as it was.
    bool load_configuration(const std::filesystem::path& path, bool drop_take);
    // The same for a file found on the search path and held: read through its held folder.
    bool load_configuration(const held_lookup& file, bool drop_take);
    bool load_configuration_string(const std::string& text, bool drop_take);
    // Logs every id found on one side only.
    bool configuration_matches_take(const configuration_node_map& nodes,
                                    const take::info& info) const;
    // Reads the file the name resolves to on the search path.
    bool uri_to_string(const std::string& name, std::string& text) const;

    // --- channel lists and configurable requests
    // The channel list of the registered channels; a mask above 0 adds each node's masked bits.
    std::string save_channel_string(int mask, const frame_map& frame, bool xml);
    std::string save_channel_string_xml(int mask, const frame_map& frame,
                                        const std::map<std::uint64_t, io::channel_info>& channels);
    static std::string
    save_channel_string_json(int mask, const frame_map& frame,
                             const std::map<std::uint64_t, io::channel_info>& channels);
    // A peer's XML channel list as a frame of empty nodes; a malformed key, active flag or mask
    // throws boost::property_tree::ptree_bad_data.
    static bool load_channel_string(const std::string& text, frame_map& frame);
    static bool xml_configurable_to_active(const std::string& text,
                                           track::data_configurable& configurable);

    // --- location, actor and magnetic reference
    std::vector<double> get_location() const;
    std::vector<double> get_ractor() const;
    std::vector<double> get_reference() const;
    bool set_reference(double x, double y, double z);
    // The magnetic field at the location from the model; false leaves the default reference.
    bool compute_reference();
    bool set_location(double latitude, double longitude, double elevation,
                      const std::string& canonical_address, const std::string& name, bool store,
                      bool& changed);
    bool set_ractor(const std::string& name, std::vector<double> dimensions);

    // --- channel registry
    std::uint64_t register_channel(const std::string& name, bool active);
    bool destroy_channel(std::uint64_t key);
    std::uint64_t get_key(const std::string& name);
    std::uint64_t get_channel_key(const std::string& name, bool create);
    std::string get_channel_id(std::uint64_t key) const;
    std::map<std::uint64_t, io::channel_info> get_channel_map() const;
    std::map<std::string, std::uint64_t, id_less_fn> get_channel_key_map() const;
    bool is_connected(const std::string& name);
    bool is_reading(const std::string& name);
    std::string make_uuid();

    // --- settings
    bool read_system_nvp(const std::string& name, std::string& value) override;
    bool write_system_nvp(const std::string& name, const std::string& value);
    template <typename T> bool read_system_value(const std::string& name, T& value);
    template <typename T> bool write_system_value(const std::string& name, const T& value);

    // --- search path
    std::vector<std::filesystem::path> get_search_path() const;
    bool set_search_path(const std::vector<std::filesystem::path>& folders);
    bool set_take_path(const std::filesystem::path& take_path);
    // The lock file of the data folder this process holds: no save or export writes over it, nor
    // over a file of its name in any other folder. Empty when none is held.
    void set_lock_file(const std::filesystem::path& file);
    bool file_exists(const std::string& name, std::filesystem::path& out) const;
    // Also what the lookup read of the file (kind, modification time).
    bool file_exists(const std::string& name, std::filesystem::path& out, file_facts& facts) const;
    // Where the name leads to a folder, the first of the index names found inside it; the roots
    // are judged as every other lookup judges them.
    bool file_exists(const std::string& name, std::filesystem::path& out, file_facts& facts,
                     const std::vector<std::filesystem::path>& index_names) const;
    bool folder_exists(const std::string& name, std::filesystem::path& out) const;
    bool path_valid(const std::string& name, std::filesystem::path& out, bool is_file,
                    std::string& extension, bool may_be_missing) const;
    bool file_relative(const std::string& name, std::filesystem::path& out) const;
    bool config_file_exists(const std::string& name, std::filesystem::path& out);
    // Held forms of the lookups above: what is found is reached one part at a time from the
    // search folder's held descriptor, each link judged, and is then used through the
    // descriptors it holds (configuration/path_search.hpp), never opened again by its path.
    std::optional<held_lookup>
    hold_file(const std::string& name,
              const std::vector<std::filesystem::path>& index_names = {}) const;
    std::optional<held_lookup> hold_folder(const std::string& name) const;
    // path_valid's held form, with its lines; make_folders makes the folders missing on the way.
    std::optional<held_lookup> hold_path(const std::string& name, bool is_file,
                                         std::string& extension, bool make_folders = false) const;
    // config_file_exists's held form.
    std::optional<held_lookup> hold_config_file(const std::string& name);

    // --- plug-ins
    enum class PluginType : int { unknown = 0, exporter = 1, source = 2, tracker = 3 };
    using plugin_key = std::pair<PluginType, std::string>;
    using plugin_factory = std::function<std::unique_ptr<plugin::base>()>;
    using plugin_map =
        boost::unordered_map<plugin_key, std::pair<std::filesystem::path, plugin_factory>,
                             boost::hash<plugin_key>>;
    struct dynamic_cast_plugin_functor {
        template <typename Interface> static constexpr PluginType get_plugin_type() {
            if constexpr (std::is_same_v<Interface, exporter::base>) {
                return PluginType::exporter;
            } else if constexpr (std::is_same_v<Interface, source::base>) {
                return PluginType::source;
            } else if constexpr (std::is_same_v<Interface, tracker::base>) {
                return PluginType::tracker;
            } else {
                return PluginType::unknown;
            }
        }
    };
    // Registers the libraries of the plug-in folders (all, or those whose stem is the name).
    bool load_plugin(const std::string& name);
    bool unload_plugin(const std::string& name);
    // A new object of the registered plug-in (kind of the interface, name); empty when none.
    template <typename Interface>
    std::unique_ptr<Interface> make_plugin_instance(const std::string& name);
    // A new object of every registered plug-in of the interface's kind (the listings of the
    // export types); an exception ends the walk with what was made so far.
    template <typename Interface> std::vector<std::unique_ptr<Interface>> make_plugin_instances();

    // --- take
    bool is_active_take() const;
    bool is_inactive_take() const;
    take::info get_take_info() const;
    bool start_take(const std::string& name, const std::string& description);
    bool stop_take();
    bool save_take(take::info& info) const;
    // Today's folder of takes, reached (and made) from the data folder's held descriptor, with the
    // record pointed at a new take folder made in it and held; none (logged) when none can be had.
    std::optional<held_name> hold_take_day(take::info& info) const;
    bool load_take(const std::filesystem::path& file);
    bool load_take_standalone(const std::filesystem::path& file, take::info& info,
                              configuration& nodes, track::hierarchy& skeleton,
                              std::map<std::string, unsigned long, id_less_fn>& keys) const;
    // Rebuilds the information file of a take whose recording ended without its stop (see
    // take::recover_take), unless the take is the one recording now; a folder of the search path
    // or an absolute one.
    void recover_take(const std::filesystem::path& info_file) const;
    // A take's information file found by one walk, as a record that holds only the take's folder
    // and the names its lines show (`given` when absolute, else the name found).
    static take::info take_place(const held_lookup& found, const std::filesystem::path& given);
    // recover_take for the take folder the place holds.
    void recover_held(const take::info& place) const;
    // recover_take for every take of the data folder (at start-up); the number rebuilt.
    std::size_t recover_takes() const;
    // The exporter and path pattern of the automatic export after every stopped take; an empty
    // exporter switches it off.
    void set_auto_export(std::unique_ptr<exporter::base> exporter, const std::string& pattern);

    // --- user database (shared_data_db*.cpp)
    // Opens an existing file that holds a "version" setting, brings its tables up to date and
    // loads what the hub keeps of it; false leaves the database closed and the file untouched.
    // A file another program holds locked past the wait is refused too, and said to be in use.
    bool open_database(const std::filesystem::path& path);
    // The same in place of the database that is open, which is saved and closed only once the
    // new file is accepted: one that is refused leaves the open database open.
    bool replace_database(const std::filesystem::path& path);
    // The same for a file found on the search path and held (configuration/path_search.hpp):
    // opened through its held folder, and only when it is the very file found (database.hpp).
    bool open_database(const held_lookup& file);
    bool replace_database(const held_lookup& file);
    // True when the last open was refused only because another program held the file.
    bool database_in_use() const;
    // True when the last open was refused for what the file itself holds (damage, no user
    // database): not because another program held it, nor for a file beside it.
    bool database_file_refused() const;
    // Saves the default node's settings, then closes; false when no database was open.
    bool close_database();
    // Finds or makes the database record of an active node.
    bool register_node_source(const configuration_node& node);
    // The node's stored filter settings, else its hardware version's, else the default node's.
    bool get_node_settings(configuration_node& node);
    bool save_default_node();
    bool load_default_node();
    bool register_location(double latitude, double longitude, double elevation,
                           const std::string& canonical_address, const std::string& name);
    // Negative dimensions take the stored or default values; the vector is updated in place.
    bool register_ractor(const std::string& name, std::vector<double>& dimensions);
    // Stored locations and actors (only the active ones when asked), in the order the database
    // gives them. Rows read before a database error stay in `rows`; false when no database is
    // open or on an error, which is logged.
    struct stored_location {
        int key = 0;
        std::string name;
        std::string address;
        double latitude = 0;
        double longitude = 0;
        double elevation = 0;
        int active = 0;
    };
    struct stored_ractor {
        int key = 0;
        std::string name;
        double height = 0;
        double arm = 0;
        double leg = 0;
        int active = 0;
    };
    bool read_locations(std::vector<stored_location>& rows, bool active_only);
    bool read_ractors(std::vector<stored_ractor>& rows, bool active_only);
    // Forgets every stored actor; false when no database is open or on an error (logged).
    bool erase_ractors();
    // The rows of a name/value table ("system" for an empty name) in the database's order. A
    // name of other characters than letters, digits and "_" is refused as the database error
    // "invalid table name" before any SQL runs. Rows read before an error stay in `rows`; false
    // when no database is open or on an error (logged).
    struct stored_setting {
        std::string name;
        std::string value;
        std::string description;
    };
    bool read_setting_table(const std::string& table, std::vector<stored_setting>& rows);

    // --- stored Wi-Fi networks (shared_data_db_wifi.cpp). A stored password is written here and
    // read only by whoever joins the network; it never comes back out of the hub.
    // Stores the network's password and marks it active, other rows keeping their flags; an
    // empty hwid marks every stored network inactive instead. False when no database is open or
    // on an error (logged; nothing of the call lands).
    bool store_wifi(const std::string& hwid, const std::string& essid, const std::string& password);
    // Forgets every stored network; false when no database is open or on an error (logged).
    bool erase_wifi();
    struct wifi_network {
        std::string hwid;
        std::string essid;
    };
    struct stored_wifi {
        bool has_password = false;
        int active = 0;
    };
    // For each network in order, what the first stored row of its name for its access point or
    // for "Any" holds; none when there is no such row. A database error ends the walk (logged):
    // the networks not reached stay none. False when no database is open or on an error.
    bool read_wifi_credentials(const std::vector<wifi_network>& networks,
                               std::vector<std::optional<stored_wifi>>& found);
    // Makes the reference actor the current one; false when it was already.
    bool reset_ractor();
    bool register_node_calibration(const configuration_node& node, bool at_location,
                                   bool gyroscope_only);
    bool read_node_calibration(configuration_node& node);
    bool get_system_channel_mask(int& mask);
    bool load_name_mapping();
    // The display name of a node's generic name; the name itself when it has none.
    std::string name_mapping(const std::string& name) const;
    // The export type whose name or one of whose file extensions is the text (lower-case), from
    // the database; false when it is closed, names none, or fails (logged).
    bool find_export_type(const std::string& text, std::string& id);

    // --- other units found on the network (shared_data_zeroconf.cpp)
    using host_table = std::unordered_map<boost::asio::ip::address_v4, zeroconf::ip::service_info>;
    using discovery_signal_type = boost::signals2::signal<void(zeroconf::ip::service_info)>;
    using name_resolver = std::function<boost::asio::ip::address_v4(const std::string& host,
                                                                    const std::string& service)>;
    // How discovery reaches the network; tests put stand-ins here before browsing starts.
    struct discovery_backend {
        // Null: the system's DNS-SD library.
        const zeroconf::dns_sd_calls* calls = nullptr;
        zeroconf::discover_limits limits;
        // Empty: the system's resolver.
        name_resolver resolve_name;
    };
    // Both on the core thread. Stopping ends and joins the browse thread; the table keeps what
    // was found.
    void start_zeroconf();
    void stop_zeroconf();
    void zeroconf_discover_callback(zeroconf::ip::service_info info);
    bool insert_host_address(boost::asio::ip::address_v4 address, zeroconf::ip::service_info info);
    bool erase_host_address(boost::asio::ip::address_v4 address);
    host_table get_hostname_map() const;
    boost::asio::ip::address_v4 get_host_address(const std::string& name, const std::string& port);
    void set_discovery_backend(discovery_backend backend);
    // Every unit the browser reports, emitted on the browser's thread with no hub lock held.
    discovery_signal_type discovery_signal;

    // --- take clean-up and export
    // The job after every stopped take, on the job thread.
    bool cleanup_and_export_take(const take::info& info, const std::string& pattern,
                                 std::unique_ptr<exporter::base>& exporter);
    // Exports the take whose information file is `take`; mode 0 is the exporter's own.
    bool export_take(const std::filesystem::path& take, const std::filesystem::path& output,
                     const std::string& options, int mode,
                     std::unique_ptr<exporter::base>& exporter);
    // The same into a name held on the search path: the export's temporary file is made in the
    // held folder, the plug-in is handed a name that reaches it through that folder, and it is
    // renamed over the held name there.
    bool export_take(const std::filesystem::path& take, const held_lookup& output,
                     const std::string& options, int mode,
                     std::unique_ptr<exporter::base>& exporter);
    // The same for a take held where its name was found: the take is read through the folder
    // that walk reached, never by its name again.
    bool export_take(const held_lookup& take, const held_lookup& output, const std::string& options,
                     int mode, std::unique_ptr<exporter::base>& exporter);

    // --- offline take tracking (private copies of the trackers; one pass at a time per take)
    using tracker_list = std::vector<std::unique_ptr<tracker::base>>;
    // Appends a copy of the chain's first tracker.
    bool copy_tracker_list(tracker_list& list) const;
    bool track_take(const std::string& name, tracker_list& list);
    bool track_take(take::info& info, track::hierarchy& skeleton, configuration& nodes,
                    tracker_list& list);
    bool track_take_online(take::info& info, track::hierarchy& skeleton, tracker_list& list);
    // Drops the channels whose values never left their defaults; `rewritten`, where given, gets
    // the take's record as the clean-up saved it (the record given when nothing was dropped).
    bool track_take_remove_zero(const take::info& info, take::info* rewritten = nullptr) const;
    bool track_take_offline(const take::info& info, track::hierarchy& skeleton, tracker_list& list);

private:
    // Lets tests reach members that only later operations fill (the database, the take).
    friend struct shared_data_access;

    std::shared_ptr<const path_search> current_search() const;
    // The name the configuration folder settings make of `name`; empty when none is set.
    std::string configured_file_name(const std::string& name);

    // Any SQL text on the open database. Kept private: nothing outside the hub's own code may run
    // free SQL, and no Lua or network binding reaches it.
    bool execute_sql(const std::string& sql, std::string& out);

    // What completing a frame found wrong, written to the log once the frame lock is released.
    struct frame_faults;

    // The mode handed to every tracker, from the settings.
    int get_track_mode();
    // The frame lock, unless this thread runs tracker code under it already: a tracker that
    // calls back into the hub is refused (logged) instead of deadlocking it.
    std::unique_lock<std::mutex> lock_frame(const char* operation) const;
    bool source_flag(const std::string& name, bool node_source_state::*flag);
    void complete_frame(frame_faults& faults);
    static void log_frame_faults(const frame_faults& faults);
    void write_take(const frame_map& frame);
    // Makes the configuration text read (or, when `read` is false, the failure `why`) of the file
    // at path the session, with the lines that name the file.
    bool load_configuration_file(const std::filesystem::path& path, bool read,
                                 const std::string& text, const std::string& why, bool drop_take);
    // The file of the open user database; empty when none is open.
    std::filesystem::path open_database_file();
    // What an export of the take must never write over: the take's own files (by the record's
    // names when it was read) and the system's files.
    std::vector<kept_file> export_kept_files(const std::filesystem::path& take_file,
                                             const take::info* record);
    // What nothing the system saves may write over: the open user database and its side files,
    // the log file and the data folder's lock file.
    std::vector<kept_file> system_kept_files(bool with_log = true);
    struct export_place;
    // The export's temporary file, made in the held folder, and the name the plug-in is handed.
    struct made_export {
        std::string temporary;
        file_identity identity;
        std::string through;
        // Keeps `through` leading into the folder while the plug-in writes.
        open_descriptor through_folder;
    };
    bool export_into(const std::filesystem::path& take, const export_place& output,
                     const std::string& options, int mode,
                     std::unique_ptr<exporter::base>& exporter);
    // The export of the take whose folder `place` holds (its working and info_path name it in
    // lines): every file of the take is read through that folder.
    bool export_held(const take::info& place, const export_place& output,
                     const std::string& options, int mode,
                     std::unique_ptr<exporter::base>& exporter);
    // load_take_standalone for the take folder the place holds: its record, configuration and
    // stream are read through that folder.
    bool load_take_held(const take::info& place, take::info& info, configuration& nodes,
                        track::hierarchy& skeleton,
                        std::map<std::string, unsigned long, id_less_fn>& keys) const;
    // track_take of the take folder the place holds.
    bool track_take_held(const take::info& place, tracker_list& list);
    // Makes the export's temporary file; none, with a line naming the take and the folder, when
    // it cannot be made.
    std::optional<made_export> make_export_file(const std::filesystem::path& take,
                                                const export_place& output);
    // The first of the names found (as config_file_exists finds them), opened, with a name that
    // reaches the open file itself in `handed`; closed when none is found.
    open_descriptor open_export_setting(const std::vector<std::string>& names, std::string& handed);
    // Holds the take folder for this thread's pass; an empty guard (logged) when another pass
    // keeps it too long.
    take_pass_lock::guard lock_take_pass(const std::filesystem::path& folder) const;
    // The same for the folder the record holds.
    take_pass_lock::guard lock_take_pass(const take::info& info) const;
    take_pass_lock::guard lock_take_pass(take_pass_lock::folder_key key,
                                         const std::filesystem::path& shown) const;
    // Empties the tracker chain and fills it with one new instance of each registered tracker.
    void rebuild_tracker_chain();
    // Loads, checks and registers one library file of the opened plug-in folder; true when it
    // registered a plug-in.
    bool register_plugin_file(const open_descriptor& folder, const std::filesystem::path& file);
    // Closes and forgets the current take, whatever state it is in.
    void drop_take_slot();
    // The slot's stopped take takes the record a pass over its files saved, while it is that
    // take and nothing records or plays it.
    void hold_rewritten_take(const take::info& rewritten);

    std::uint64_t next_key = 1;
    std::map<std::string, std::uint64_t, id_less_fn> key_map;
    mutable std::mutex key_mutex;

    shared_data_node<frame_map> frame_data;
    frame_signal_type frame_signal;
    state_signal_type state_signal;
    bool pose_requested = false;
    std::string pose_name;
    // Identical error lines of the frame road at frame rate; guarded by the frame lock.
    log::repeat_limiter frame_log_limit;

    std::map<std::uint64_t, io::channel_info> channel_map;
    mutable std::mutex channel_mutex;

    std::vector<double> location{Default::kLocation.begin(), Default::kLocation.end()};
    mutable std::mutex location_mutex;
    std::vector<double> ractor{Default::kRactor.begin(), Default::kRactor.end()};
    mutable std::mutex ractor_mutex;
    std::vector<double> reference{Default::kReference.begin(), Default::kReference.end()};
    mutable std::mutex reference_mutex;

    configuration_node_value default_node;

    std::vector<std::filesystem::path> search_path;
    // The search made over search_path (its roots' real paths worked out once), shared by every
    // lookup until the path changes.
    std::shared_ptr<const path_search> search;
    std::filesystem::path take_path;
    std::filesystem::path lock_file;
    mutable std::mutex path_mutex;

    std::shared_ptr<configuration> config;

    // The current take and the automatic export.
    std::unique_ptr<take::manager> take_slot;
    std::unique_ptr<exporter::base> auto_export;
    std::string auto_export_pattern;
    mutable std::mutex take_mutex;

    plugin_map plugins;
    mutable std::mutex plugin_mutex;

    mutable take_pass_lock take_passes;

    track::hierarchy hierarchy;
    int euler_order = 0;
    double euler_angles[3] = {0, 0, 0};

    std::unordered_map<std::uint64_t, node_source_state> source_state;
    std::mutex source_state_mutex;

    std::unordered_map<std::string, std::string> settings;
    std::mutex settings_mutex;

    std::vector<std::unique_ptr<tracker::base>> trackers;
    bool tracking = false;

    // Opens a candidate connection with `open`; lines name the file as `path`.
    bool take_database(const std::filesystem::path& path,
                       const std::function<bool(database&)>& open, bool replacing);

    database db;
    // Guarded by db_mutex.
    bool db_in_use = false;
    bool db_file_refused = false;
    mutable std::mutex db_mutex;

    system_timestamp connect_clock;
    std::mutex timestamp_mutex;

    std::unordered_map<std::string, std::string> name_map;
    mutable std::mutex name_map_mutex;

    utility::uuid uuid_generator;
    std::mutex uuid_mutex;

    boost::asio::thread_pool jobs{1};

    host_table hosts;
    // The table's addresses by name, changed with it; guarded by host_mutex.
    host_name_index host_names;
    discovery_backend discovery;
    mutable std::mutex host_mutex;
    // The lines that units of the network cause by what they announce; guarded by host_mutex.
    log::repeat_limiter host_log_limit;
    // Last, so that it goes first: its thread calls into the table and the signal until then.
    std::unique_ptr<zeroconf::discover> browser;
};

// Orders the tracker chain: lower priority first, compared as unsigned 64-bit values.
template <typename P> bool compare_priority(const P& a, const P& b) {
    return static_cast<std::uint64_t>(a->get_priority()) <
           static_cast<std::uint64_t>(b->get_priority());
}

template <> bool shared_data::read_system_value<std::string>(const std::string&, std::string&);
template <> bool shared_data::read_system_value<int>(const std::string&, int&);
template <> bool shared_data::read_system_value<double>(const std::string&, double&);
template <>
bool shared_data::write_system_value<std::string>(const std::string&, const std::string&);
template <> bool shared_data::write_system_value<int>(const std::string&, const int&);

} // namespace QTX::veltra
