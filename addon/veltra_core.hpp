#pragma once

#include "discover_callback.hpp"

#include <atomic>
#include <memory>
#include <napi.h>
#include <string>
#include <thread>
#include <unordered_set>

namespace veltra_addon {

// Frees a core handle (stopping a core that still runs first).
struct VeltraCoreDeleter {
    void operator()(void* handle) const;
};

class VeltraCore;

// The objects of one environment (the main thread's, or a worker's) whose core may run; used only
// on that environment's JavaScript thread.
using CoreSet = std::unordered_set<VeltraCore*>;

// One core, driven from JavaScript: `new VeltraCore(dataFolder)`, the static `init`, `run`,
// `stop` and `setDiscoverCallback`.
class VeltraCore : public Napi::ObjectWrap<VeltraCore> {
public:
    static Napi::Object Init(Napi::Env env, Napi::Object exports);

    explicit VeltraCore(const Napi::CallbackInfo& info);
    // A core that still runs is stopped before the discovery function goes away.
    ~VeltraCore() override;

private:
    static Napi::Value Initialize(const Napi::CallbackInfo& info);
    // The program's "exit" event: node ends the process right after it without finalising
    // objects, and a core still running would meet the library's statics destroyed under it.
    static Napi::Value StopAllForExit(const Napi::CallbackInfo& info);
    Napi::Value Run(const Napi::CallbackInfo& info);
    Napi::Value Stop(const Napi::CallbackInfo& info);
    Napi::Value SetDiscoverCallback(const Napi::CallbackInfo& info);
    // Hands the function set last (or none) to the core's discovery thread.
    void ArmDiscovery(Napi::Env env);
    // A run on the addon's run thread that has not ended yet.
    bool RunsOnThread() const;
    // The C interface's blocking run on the addon's run thread; false while one runs.
    bool StartRun(Napi::Env env, const std::string& script);
    // Stops the core and waits for the run thread; the C interface's answer to the stop.
    int EndRun();

    // Shared with the environment: finalisers and its data may go in either order.
    std::shared_ptr<CoreSet> cores_;
    std::unique_ptr<void, VeltraCoreDeleter> handle_;
    // The function set last: kept until replaced or until this object goes, across runs.
    Napi::FunctionReference discover_function_;
    // Its thread-safe form, which holds the event loop: made for a run and released when the
    // run is over, however it ends (a stop, a quit from the console, a start that failed), so a
    // program whose core has stopped can end.
    DiscoverCallbackFunctor discover_;
    // An asynchronous run is a blocking run of the C interface on this thread, so that the addon
    // sees it end; joined before the handle and the functor go.
    std::thread run_thread_;
    // Set by the run thread once its run has returned.
    std::atomic<bool> run_over_{true};
};

} // namespace veltra_addon
