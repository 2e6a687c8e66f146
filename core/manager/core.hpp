#pragma once

#include "foundation/scoped_thread.hpp"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace QTX::veltra {

class manager;

// What stands behind a handle of the C interface: the data folder, the manager that runs now, the
// discovery callback and the thread of an asynchronous run. The run loop builds a manager, runs
// the start-up script and the main loop, destroys the manager, and builds a fresh one when a
// restart was asked for.
//
// Nothing here calls out (logs, quits a manager, destroys one) while holding `mutex`: a host's
// log or discover callback may come back into the C interface on any thread.
class vcoreapi_context {
public:
    explicit vcoreapi_context(std::string data_path);
    // Refuses further runs, has a run that is still going quit, and waits until no run and no
    // other call uses the context any more.
    ~vcoreapi_context();
    vcoreapi_context(const vcoreapi_context&) = delete;
    vcoreapi_context& operator=(const vcoreapi_context&) = delete;

    // Enters the folder (empty: the executable's own folder) and names the product in the
    // environment unless it is named already.
    static bool init(const std::string& working_folder);

    // Blocking: the run loop on this thread; false when it ended on an exception, when the
    // start-up script is there but ended in an error or created none of the services it asked
    // for, or when the handle already runs. Asynchronous: starts the loop on the run thread;
    // false when it runs.
    bool run(const std::string& script, bool async);
    // Has the running manager quit on this thread (or, while none is built yet, the next one as
    // soon as it is), then waits for an asynchronous run. False when the handle does not run or
    // the quit threw.
    bool stop();
    // For a thread the core itself called (a callback): asks the running manager to quit on its
    // own thread and returns at once, so that nothing waits for the thread asking. False when
    // the handle does not run.
    bool ask_to_stop();
    // Taken by each manager built afterwards.
    void set_discover_callback(std::function<void(const char*)> callback);

private:
    // Counts a call of the host as a user of the context, which its destruction waits for.
    class in_use;
    bool thread_fn(std::string script);
    bool run_managers(const std::string& script);
    // Runs the quit on the manager that runs now, without `mutex` held and with the manager
    // kept until it is done; a run between managers quits its next one. False when none runs.
    bool quit_current(const std::function<bool(manager&)>& quit);
    // Unpublishes the manager once its run is over and gives it back for destruction, after the
    // quits still working on it are done.
    std::shared_ptr<manager> unpublish(std::shared_ptr<manager> built);
    void join_run_thread();

    std::string data_path;
    // The manager running now; guarded by `mutex`. Only the run loop destroys a manager.
    std::shared_ptr<manager> current;
    // Guarded by `mutex`.
    std::function<void(const char*)> discover_callback;
    std::mutex mutex;
    // Signalled under `mutex` whenever `running`, `quits` or `users` drops.
    std::condition_variable settled;
    // A stop that came while no manager was published; guarded by `mutex`.
    bool stop_requested = false;
    // Between the start and the end of a run loop; guarded by `mutex`.
    bool running = false;
    // Quits working on `current` outside the lock; guarded by `mutex`.
    int quits = 0;
    // Calls of the host inside the context; guarded by `mutex`.
    int users = 0;
    // Set when the handle is being destroyed: no run starts any more; guarded by `mutex`.
    bool retiring = false;
    // The asynchronous run's thread; guarded by `thread_mutex`, never joined under `mutex`.
    std::unique_ptr<utility::scoped_thread> run_thread;
    std::mutex thread_mutex;
};

} // namespace QTX::veltra
