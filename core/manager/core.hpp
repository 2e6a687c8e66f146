#pragma once

#include "foundation/scoped_thread.hpp"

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
class vcoreapi_context {
public:
    explicit vcoreapi_context(std::string data_path);
    // Stops a run that is still going, then waits for it.
    ~vcoreapi_context();
    vcoreapi_context(const vcoreapi_context&) = delete;
    vcoreapi_context& operator=(const vcoreapi_context&) = delete;

    // Enters the folder (empty: the executable's own folder) and names the product in the
    // environment unless it is named already.
    static bool init(const std::string& working_folder);

    // Blocking: the run loop on this thread; false when it ended on an exception, when the
    // start-up script is there but ended in an error, or when the handle already runs.
    // Asynchronous: starts the loop on the run thread; false when it runs.
    bool run(const std::string& script, bool async);
    // Has the running manager quit (or, while none is built yet, the next one as soon as it is),
    // then waits for an asynchronous run. False when the handle does not run or the quit threw.
    bool stop();
    // Taken by each manager built afterwards.
    void set_discover_callback(std::function<void(const char*)> callback);

private:
    bool thread_fn(std::string script);
    bool run_managers(const std::string& script);

    std::string data_path;
    // The manager running now; guarded by `mutex`, which is also held while it is destroyed.
    std::shared_ptr<manager> current;
    // Guarded by `mutex`.
    std::function<void(const char*)> discover_callback;
    std::mutex mutex;
    // A stop that came while no manager was published; guarded by `mutex`.
    bool stop_requested = false;
    // Between the start and the end of a run loop; guarded by `mutex`.
    bool running = false;
    // The asynchronous run's thread; guarded by `thread_mutex`, never joined under `mutex`.
    std::unique_ptr<utility::scoped_thread> run_thread;
    std::mutex thread_mutex;
};

} // namespace QTX::veltra
