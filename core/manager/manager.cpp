#include "manager/manager.hpp"

#include "configuration/configuration.hpp"
#include "foundation/environment.hpp"
#include "foundation/log.hpp"
#include "foundation/log_line.hpp"
#include "foundation/public.hpp"
#include "foundation/scoped_thread.hpp"
#include "lua/lua_state.hpp"
#include "manager/data_folder.hpp"
#include "manager/manager_lua_bind.hpp"
#include "manager/manager_lua_private.hpp"
#include "shared_data/shared_data.hpp"
#include "sources/connector/connector.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <exception>

namespace QTX::veltra {

namespace {

constexpr const char* kGlobalName = "manager";

void log_exception(const char* where) {
    try {
        throw;
    } catch (const std::exception& e) {
        log::log_line(QTX::log::log_entry::error, where, e.what());
    } catch (...) {
        log::log_line(QTX::log::log_entry::error, "unknown exception");
    }
}

// Runs a loop until it has no work left; what escapes a handler is logged and the loop goes on,
// so one failing session never ends the others.
void run_logging(boost::asio::io_context& io) {
    for (;;) {
        try {
            io.run();
            return;
        } catch (...) {
            log_exception("unhandled exception, ");
        }
    }
}

// A loop served on a thread of its own for the whole run: its work is counted from the start, so
// that a service (or a console's connections) a command makes later is served though nothing
// waited on the loop at first.
class served_loop {
public:
    explicit served_loop(boost::asio::io_context& io)
        : io_(io), work_(boost::asio::make_work_guard(io)), thread_([&io] { run_logging(io); }) {}

    // Lets the loop end once nothing waits on it, and waits for its thread.
    void finish() {
        work_.reset();
        thread_ = utility::scoped_thread();
    }
    // Ends the loop at once, whatever still waits on it.
    void abandon() { io_.stop(); }

private:
    boost::asio::io_context& io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    utility::scoped_thread thread_;
};

} // namespace

manager::manager(const std::string& data_path)
    : lua(std::make_shared<lua_state>()), config(std::make_shared<configuration>()),
      hub(std::make_shared<shared_data>(config)), sources(std::make_unique<connector>(hub)) {
    bind_manager_usertype(lua->native());
    lua->register_global(kGlobalName, this);
    const std::string folder = settle_data_folder(data_path, &utility::environment::read);
    // A folder this manager cannot serve ends its run: without one, the log and the database
    // would be looked for on the search path, the installation with its template database, and
    // no lock would keep a second process off them.
    if (!command_set_data_path(folder) && folder_failure.empty()) {
        folder_failure = "failed to use data folder " + command::quote_text(folder);
        log::log_line(QTX::log::log_entry::error, folder_failure);
    }
    const std::string session = hub->make_uuid();
    if (!session.empty()) {
        hub->write_system_nvp("_session_uuid", session);
    }
}

manager::~manager() {
    if (lua) {
        try {
            lua->register_global(kGlobalName, nullptr);
        } catch (...) {
            log_exception("unhandled exception, ");
        }
    }
    control.clear();
    data.clear();
    // Whatever the run left waiting on a loop goes before any loop does, and while the hub still
    // serves: a stop queued on the core loop that never ran (the run ended in an exception) holds
    // the console, whose sockets and timers belong to its connections' loop.
    control.drop_waiting();
    data.drop_waiting();
    console_connections.drop_waiting();
    sources->close_all();
    sources.reset();
    hub->clear();
    hub.reset();
    config->clear();
    config.reset();
    lua.reset();
}

bool manager::get_restart() const {
    std::lock_guard lock(mutex);
    return restart;
}

bool manager::is_quitting() const {
    std::lock_guard lock(mutex);
    return quitting;
}

void manager::set_discover_callback(std::function<void(const char*)> callback) {
    discover_callback = std::move(callback);
}

void manager::run() {
    log::log_line(QTX::log::log_entry::info, "starting ", version.product_name,
                  " hardware management services, version ", version.version, " (", __DATE__, ")");
    // A quit that came before the loops started (during the start-up script) has queued its
    // stops already; services the script made after it are stopped here too.
    if (is_quitting()) {
        control.stop();
        data.stop();
    }
    // The callback is copied into the slot, which runs on the browse thread.
    const boost::signals2::scoped_connection discovery = hub->discovery_signal.connect(
        [callback = discover_callback](const zeroconf::ip::service_info& info) {
            if (callback) {
                callback(info.hostname.c_str());
            }
        });
    hub->start_zeroconf();
    // Both serve for as long as the control loop runs.
    served_loop data_loop(data.context());
    served_loop console_loop(console_connections);
    // Whichever way the control loop ended; the discovery slot goes last, with the scope.
    const auto wind_down = [&] {
        control.clear();
        console_loop.finish();
        data_loop.finish();
        data.clear();
        // A core that has stopped reports no more units, and its browse thread is joined here
        // rather than whenever the hub happens to go.
        hub->stop_zeroconf();
    };
    try {
        control.context().run();
    } catch (...) {
        // The data services and the console's connections would be served for ever: stop
        // their loops before waiting for them.
        console_loop.abandon();
        data_loop.abandon();
        wind_down();
        throw;
    }
    wind_down();
}

bool manager::command_quit() {
    // First, and not through the hub: a chunk from outside that never ends holds the core
    // thread, where every stop below waits its turn. Only this arms the interruption: a client
    // may announce a quit as a state change, which must not break every later chunk.
    if (lua) {
        lua->interrupt().request();
    }
    hub->set_state_change(state_change(state_change::Quit));
    {
        std::lock_guard lock(mutex);
        quitting = true;
    }
    quit_signal.notify_all();
    if (hub->is_active_take()) {
        hub->stop_take();
    }
    stop_sources();
    control.stop();
    data.stop();
    hub->clear();
    config->clear();
    hub->unload_plugin("");
    return true;
}

void manager::request_quit() {
    if (lua) {
        lua->interrupt().request();
    }
    {
        std::lock_guard lock(mutex);
        quitting = true;
    }
    quit_signal.notify_all();
    // A loop that has ended already never runs it: that manager is being torn down anyway.
    boost::asio::post(control.context(), [this] { command_quit(); });
}

bool manager::command_restart() {
    hub->set_state_change(state_change(state_change::Restart));
    {
        std::lock_guard lock(mutex);
        restart = true;
    }
    return command_quit();
}

bool manager::wait_for_quit(int seconds) {
    std::unique_lock lock(mutex);
    return quit_signal.wait_for(lock, std::chrono::seconds(seconds), [this] { return quitting; });
}

void manager::stop_sources() {
    if (command_is_reading(command::all_nodes)) {
        command_stop(command::all_nodes);
    }
    if (command_is_connected(command::all_nodes)) {
        command_close(command::all_nodes);
        if (auto still = command_connected()) {
            for (const lua_configuration_node& node : still->items) {
                command_close(node.get_id());
            }
        }
    }
}

} // namespace QTX::veltra
