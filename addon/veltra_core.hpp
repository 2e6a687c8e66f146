#pragma once

#include "discover_callback.hpp"

#include <memory>
#include <napi.h>

namespace veltra_addon {

// Frees a core handle (stopping a core that still runs first).
struct VeltraCoreDeleter {
    void operator()(void* handle) const;
};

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
    Napi::Value Run(const Napi::CallbackInfo& info);
    Napi::Value Stop(const Napi::CallbackInfo& info);
    Napi::Value SetDiscoverCallback(const Napi::CallbackInfo& info);
    // Hands the function set last (or none) to the core's discovery thread.
    void ArmDiscovery(Napi::Env env);

    std::unique_ptr<void, VeltraCoreDeleter> handle_;
    // The function set last: kept until replaced or until this object goes, across runs.
    Napi::FunctionReference discover_function_;
    // Its thread-safe form, which holds the event loop: made for a run and released when the
    // run is over, so a program whose core has stopped can end.
    DiscoverCallbackFunctor discover_;
    // Started on a thread of its own and not stopped since.
    bool running_ = false;
};

} // namespace veltra_addon
