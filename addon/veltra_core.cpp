#include "veltra_core.hpp"

#include "vcoreapi.h"

#include <chrono>
#include <string>
#include <utility>

namespace veltra_addon {

namespace {

// An argument that is absent, undefined or null reads as the empty text; one of another type than
// a string is a misuse, which would otherwise run the core on its defaults unnoticed.
std::string text_argument(const Napi::CallbackInfo& info, std::size_t index, const char* what) {
    if (info.Length() <= index || info[index].IsUndefined() || info[index].IsNull()) {
        return {};
    }
    if (!info[index].IsString()) {
        throw Napi::TypeError::New(info.Env(), std::string(what) + " must be a string");
    }
    return info[index].As<Napi::String>().Utf8Value();
}

// The run mode: absent, undefined or null runs on a thread of its own; a number is the C
// interface's, a boolean says whether to run on a thread of its own. Any other type is a misuse,
// which would otherwise run a core on its thread where the caller asked it to block, or the
// other way round.
int mode_argument(const Napi::CallbackInfo& info, std::size_t index) {
    if (info.Length() <= index || info[index].IsUndefined() || info[index].IsNull()) {
        return 1;
    }
    if (info[index].IsNumber()) {
        return info[index].As<Napi::Number>().Int32Value();
    }
    if (info[index].IsBoolean()) {
        return info[index].As<Napi::Boolean>().Value() ? 1 : 0;
    }
    throw Napi::TypeError::New(info.Env(), "the run mode must be a number or a boolean");
}

// Empty text stands for "the core's default", which the C interface takes as null.
const char* or_null(const std::string& text) {
    return text.empty() ? nullptr : text.c_str();
}

Napi::Value result(Napi::Env env, int status) {
    return Napi::Boolean::New(env, status == 0);
}

} // namespace

void VeltraCoreDeleter::operator()(void* handle) const {
    vcoreapi_destroy(handle);
}

namespace {

// What the addon keeps per environment; released when the environment goes away.
struct AddonData {
    Napi::FunctionReference constructor;
    std::shared_ptr<CoreSet> cores = std::make_shared<CoreSet>();
};

} // namespace

Napi::Object VeltraCore::Init(Napi::Env env, Napi::Object exports) {
    Napi::Function constructor =
        DefineClass(env, "VeltraCore",
                    {
                        InstanceMethod<&VeltraCore::Run>("run"),
                        InstanceMethod<&VeltraCore::Stop>("stop"),
                        InstanceMethod<&VeltraCore::SetDiscoverCallback>("setDiscoverCallback"),
                        StaticMethod<&VeltraCore::Initialize>("init"),
                    });
    auto* data = new AddonData{Napi::Persistent(constructor)};
    env.SetInstanceData<AddonData>(data);
    Napi::Object process = env.Global().Get("process").As<Napi::Object>();
    process.Get("on").As<Napi::Function>().Call(
        process, {Napi::String::New(env, "exit"),
                  Napi::Function::New(env, &VeltraCore::StopAllForExit, "stopVeltraCores")});
    exports.Set("VeltraCore", constructor);
    return exports;
}

VeltraCore::VeltraCore(const Napi::CallbackInfo& info)
    : Napi::ObjectWrap<VeltraCore>(info), cores_(info.Env().GetInstanceData<AddonData>()->cores),
      handle_(vcoreapi_create(or_null(text_argument(info, 0, "the data folder")))) {
    cores_->insert(this);
}

VeltraCore::~VeltraCore() {
    cores_->erase(this);
    // The core's discovery thread calls the functor until the core has stopped, and the run
    // thread uses the handle: both end before the handle goes.
    EndRun();
    handle_.reset();
    discover_.Release();
}

Napi::Value VeltraCore::StopAllForExit(const Napi::CallbackInfo& info) {
    auto* data = info.Env().GetInstanceData<AddonData>();
    if (data != nullptr) {
        for (VeltraCore* core : *data->cores) {
            core->EndRun();
            core->discover_.Release();
        }
    }
    return info.Env().Undefined();
}

Napi::Value VeltraCore::Initialize(const Napi::CallbackInfo& info) {
    const std::string folder = text_argument(info, 0, "the working folder");
    return result(info.Env(), vcoreapi_init(or_null(folder)));
}

Napi::Value VeltraCore::Run(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    const std::string script = text_argument(info, 0, "the start-up script");
    const int async = mode_argument(info, 1);
    if ((async & 1) != 0) {
        return result(env, StartRun(env, script) ? 0 : -1);
    }
    // The handle runs already: as the C interface answers, without a second run.
    if (RunsOnThread()) {
        return result(env, -1);
    }
    // Armed before the core starts, so that no early discovery finds it missing; a blocking run
    // is over when it returns: its discoveries are delivered, then the event loop is let go.
    ArmDiscovery(env);
    const int status = vcoreapi_run(handle_.get(), or_null(script), async);
    discover_.Release();
    return result(env, status);
}

bool VeltraCore::RunsOnThread() const {
    return run_thread_.joinable() && !run_over_.load();
}

bool VeltraCore::StartRun(Napi::Env env, const std::string& script) {
    if (RunsOnThread()) {
        return false;
    }
    if (run_thread_.joinable()) {
        run_thread_.join();
    }
    ArmDiscovery(env);
    run_over_ = false;
    run_thread_ = std::thread([this, script] {
        vcoreapi_run(handle_.get(), or_null(script), 0);
        // Marked first: a callback set from now on waits for the next run, and one set before
        // is released here.
        run_over_ = true;
        discover_.Release();
    });
    return true;
}

int VeltraCore::EndRun() {
    int status = vcoreapi_stop(handle_.get());
    if (!run_thread_.joinable()) {
        return status;
    }
    // A thread that has not reached the C interface yet gets -1: asked again until its run has
    // taken the stop or ended by itself, since nothing else would stop it.
    while (status != 0 && !run_over_.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        status = vcoreapi_stop(handle_.get());
    }
    run_thread_.join();
    return status;
}

Napi::Value VeltraCore::Stop(const Napi::CallbackInfo& info) {
    const int status = EndRun();
    // A stopped core discovers nothing more, so a program whose core has stopped can end; the
    // function itself stays for the next run.
    discover_.Release();
    return result(info.Env(), status);
}

Napi::Value VeltraCore::SetDiscoverCallback(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    if (info.Length() > 0 && info[0].IsFunction()) {
        discover_function_ = Napi::Persistent(info[0].As<Napi::Function>());
        if (RunsOnThread()) {
            ArmDiscovery(env);
            // A run that ended while the function was being made released what it found before
            // this one came; what came after is released here, or nothing would let node end.
            if (!RunsOnThread()) {
                discover_.Release();
            }
        }
        return result(env,
                      vcoreapi_set_discover_callback(handle_.get(), &DiscoverCallback, &discover_));
    }
    discover_function_.Reset();
    discover_.Release();
    return result(env, vcoreapi_set_discover_callback(handle_.get(), nullptr, nullptr));
}

void VeltraCore::ArmDiscovery(Napi::Env env) {
    discover_.Replace(env,
                      discover_function_.IsEmpty() ? Napi::Function() : discover_function_.Value());
}

} // namespace veltra_addon
