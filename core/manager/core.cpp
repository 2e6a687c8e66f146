#include "manager/core.hpp"

#include "foundation/binreloc.hpp"
#include "foundation/environment.hpp"
#include "foundation/log_line.hpp"
#include "foundation/path_time_text.hpp"
#include "manager/manager.hpp"
#include "manager/manager_lua_private.hpp"

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace QTX::veltra {

namespace {

using severity = QTX::log::log_entry::severity;
constexpr const char* kDefaultScript = "bootstrap.lua";

void log_current_exception() {
    try {
        throw;
    } catch (const std::exception& e) {
        log::log_line(severity::error, "unhandled exception, ", e.what());
    } catch (...) {
        log::log_line(severity::error, "unknown exception");
    }
}

std::string executable_folder() {
    if (br_init(nullptr) != 1) {
        log::log_line(severity::error, "failed to get current working directory");
        return {};
    }
    char* folder = br_find_exe_dir(nullptr);
    if (folder == nullptr) {
        return {};
    }
    std::string text(folder);
    std::free(folder);
    return text;
}

} // namespace

class vcoreapi_context::in_use {
public:
    explicit in_use(vcoreapi_context& owner) : context(owner) {
        std::lock_guard lock(context.mutex);
        ++context.users;
    }
    // Signalled under the lock: a destruction that waits cannot go on before the unlock, and
    // nothing of the context is touched after it.
    ~in_use() {
        std::lock_guard lock(context.mutex);
        --context.users;
        context.settled.notify_all();
    }
    in_use(const in_use&) = delete;
    in_use& operator=(const in_use&) = delete;

private:
    vcoreapi_context& context;
};

vcoreapi_context::vcoreapi_context(std::string path) : data_path(std::move(path)) {}

vcoreapi_context::~vcoreapi_context() {
    {
        std::lock_guard lock(mutex);
        retiring = true;
    }
    quit_current(&manager::command_quit);
    {
        // A blocking run on another thread, or a stop still joining, is waited for as well as
        // the run thread.
        std::unique_lock lock(mutex);
        settled.wait(lock, [this] { return !running && users == 0; });
    }
    join_run_thread();
}

bool vcoreapi_context::init(const std::string& working_folder) {
    try {
        std::string text = working_folder.empty() ? executable_folder() : working_folder;
        text = to_string(std::filesystem::path(text));
        if (::chdir(text.c_str()) != 0) {
            text.clear();
        }
        std::error_code error;
        const std::filesystem::path here = std::filesystem::current_path(error);
        if (!error && !here.empty() && !text.empty()) {
            log::log_line(severity::info, "set current working directory, ",
                          command::quote_text(text));
            utility::environment::write("VELTRA_PRODUCT_NAME", "Veltra");
            return true;
        }
        log::log_line(severity::error, "failed to set current working directory, ",
                      command::quote_text(text));
        return false;
    } catch (const std::exception& e) {
        log::log_line(severity::error, e.what());
        return false;
    }
}

bool vcoreapi_context::run(const std::string& script, bool async) {
    const in_use use(*this);
    bool busy = false;
    {
        std::lock_guard lock(mutex);
        busy = running || retiring;
        if (!busy) {
            running = true;
            stop_requested = false;
        }
    }
    if (busy) {
        log::log_line(severity::warn, "core is already running");
        return false;
    }
    if (!async) {
        return thread_fn(script);
    }
    auto thread = std::make_unique<utility::scoped_thread>(
        [this, text = script]() mutable { thread_fn(std::move(text)); });
    std::unique_ptr<utility::scoped_thread> previous;
    {
        std::lock_guard lock(thread_mutex);
        previous = std::exchange(run_thread, std::move(thread));
    }
    // The previous run has ended (it cleared `running`); this only collects its thread.
    previous.reset();
    return true;
}

bool vcoreapi_context::thread_fn(std::string script) {
    if (script.empty()) {
        script = kDefaultScript;
    }
    bool result = false;
    try {
        result = run_managers(script);
    } catch (...) {
        log_current_exception();
    }
    std::lock_guard lock(mutex);
    running = false;
    settled.notify_all();
    return result;
}

bool vcoreapi_context::run_managers(const std::string& script) {
    for (;;) {
        auto built = std::make_shared<manager>(data_path);
        bool quit_now = false;
        std::function<void(const char*)> discovered;
        {
            std::lock_guard lock(mutex);
            current = built;
            quit_now = std::exchange(stop_requested, false);
            discovered = discover_callback;
        }
        if (discovered) {
            built->set_discover_callback(std::move(discovered));
        }
        // A script that is there and ends in an error (it found the user database damaged,
        // say) could not set the service up: the run ends as failed. One that is missing only
        // leaves nothing to run.
        bool set_up_failed = false;
        if (!built->data_folder_failure().empty()) {
            // Another process serves the folder, or it cannot be used at all: nothing of it may
            // be touched, so no script runs (the manager logged why).
            set_up_failed = true;
            built->command_quit();
        } else if (quit_now) {
            // A stop came while the manager was being built: no script runs.
            built->command_quit();
        } else if (built->command_load_script(script)) {
            log::log_line(severity::info, "loaded bootstrap script file, ",
                          command::quote_text(script));
            // Without any of the services it asked for, the core would serve nothing and end
            // at once as if stopped; a supervisor must learn that it could not start.
            set_up_failed = built->created_none_of_its_services();
            if (set_up_failed) {
                built->command_quit();
            }
        } else {
            log::log_line(severity::error, "failed to load bootstrap script file, ",
                          command::quote_text(script));
            set_up_failed = built->command_file_exists(script);
            built->command_quit();
        }
        built->run();
        const bool again = built->get_restart() && !set_up_failed;
        // Destroyed here, on the run's thread and without the lock: its teardown logs, and joins
        // threads that may be inside a host's callback.
        unpublish(std::move(built)).reset();
        if (!again) {
            return !set_up_failed;
        }
    }
}

std::shared_ptr<manager> vcoreapi_context::unpublish(std::shared_ptr<manager> built) {
    std::unique_lock lock(mutex);
    current.reset();
    settled.wait(lock, [this] { return quits == 0; });
    return built;
}

bool vcoreapi_context::quit_current(const std::function<bool(manager&)>& quit) {
    std::shared_ptr<manager> target;
    {
        std::lock_guard lock(mutex);
        if (!current) {
            // Being built, or between a restart's teardown and the next build, or winding down.
            stop_requested = running;
            return running;
        }
        target = current;
        ++quits;
    }
    bool result = false;
    try {
        result = quit(*target);
    } catch (...) {
        log_current_exception();
    }
    // The run loop destroys the manager once the last quit let it go.
    target.reset();
    std::lock_guard lock(mutex);
    --quits;
    settled.notify_all();
    return result;
}

bool vcoreapi_context::stop() {
    const in_use use(*this);
    const bool result = quit_current(&manager::command_quit);
    join_run_thread();
    return result;
}

bool vcoreapi_context::ask_to_stop() {
    const in_use use(*this);
    return quit_current([](manager& target) {
        target.request_quit();
        return true;
    });
}

void vcoreapi_context::join_run_thread() {
    std::unique_ptr<utility::scoped_thread> thread;
    {
        std::lock_guard lock(thread_mutex);
        thread = std::move(run_thread);
    }
    thread.reset();
}

void vcoreapi_context::set_discover_callback(std::function<void(const char*)> callback) {
    const in_use use(*this);
    // The host may set it while a run builds its next manager, which copies it; the one it
    // replaces is destroyed outside the lock.
    std::unique_lock lock(mutex);
    std::swap(discover_callback, callback);
    lock.unlock();
}

} // namespace QTX::veltra
