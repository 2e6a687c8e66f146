#include "veltra_core.hpp"

#include "vcoreapi.h"

#include <string>
#include <utility>

namespace veltra_addon {

namespace {

// An argument that is absent or not a string reads as the empty text.
std::string text_argument(const Napi::CallbackInfo& info, std::size_t index) {
    if (info.Length() <= index || !info[index].IsString()) {
        return {};
    }
    return info[index].As<Napi::String>().Utf8Value();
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

Napi::Object VeltraCore::Init(Napi::Env env, Napi::Object exports) {
    Napi::Function constructor =
        DefineClass(env, "VeltraCore",
                    {
                        InstanceMethod<&VeltraCore::Run>("run"),
                        InstanceMethod<&VeltraCore::Stop>("stop"),
                        InstanceMethod<&VeltraCore::SetDiscoverCallback>("setDiscoverCallback"),
                        StaticMethod<&VeltraCore::Initialize>("init"),
                    });
    // Released when the environment goes away.
    auto* reference = new Napi::FunctionReference(Napi::Persistent(constructor));
    env.SetInstanceData<Napi::FunctionReference>(reference);
    exports.Set("VeltraCore", constructor);
    return exports;
}

VeltraCore::VeltraCore(const Napi::CallbackInfo& info)
    : Napi::ObjectWrap<VeltraCore>(info),
      handle_(vcoreapi_create(or_null(text_argument(info, 0)))) {}

VeltraCore::~VeltraCore() {
    // The core's discovery thread calls the functor until the core has stopped; the handle goes
    // first, and with it the running core.
    handle_.reset();
    discover_.Release();
}

Napi::Value VeltraCore::Initialize(const Napi::CallbackInfo& info) {
    const std::string folder = text_argument(info, 0);
    return result(info.Env(), vcoreapi_init(or_null(folder)));
}

Napi::Value VeltraCore::Run(const Napi::CallbackInfo& info) {
    const std::string script = text_argument(info, 0);
    int async = 1;
    if (info.Length() > 1 && info[1].IsNumber()) {
        async = info[1].As<Napi::Number>().Int32Value();
    }
    // Armed before the core starts, so that no early discovery finds it missing.
    if (!running_) {
        ArmDiscovery(info.Env());
    }
    const int status = vcoreapi_run(handle_.get(), or_null(script), async);
    if (status == 0) {
        running_ = (async & 1) != 0;
    }
    // A blocking run is over when it returns: its discoveries are delivered, then the event
    // loop is let go.
    if (!running_) {
        discover_.Release();
    }
    return result(info.Env(), status);
}

Napi::Value VeltraCore::Stop(const Napi::CallbackInfo& info) {
    const int status = vcoreapi_stop(handle_.get());
    // A stopped core discovers nothing more, so a program whose core has stopped can end; the
    // function itself stays for the next run.
    running_ = false;
    discover_.Release();
    return result(info.Env(), status);
}

Napi::Value VeltraCore::SetDiscoverCallback(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    if (info.Length() > 0 && info[0].IsFunction()) {
        discover_function_ = Napi::Persistent(info[0].As<Napi::Function>());
        if (running_) {
            ArmDiscovery(env);
        }
        return result(env,
                      vcoreapi_set_discover_callback(handle_.get(), &DiscoverCallback, &discover_));
    }
    discover_function_.Reset();
    discover_.Release();
    return result(env, vcoreapi_set_discover_callback(handle_.get(), nullptr, nullptr));
}

void VeltraCore::ArmDiscovery(Napi::Env env) {
    if (discover_function_.IsEmpty()) {
        discover_.Release();
        return;
    }
    discover_.Replace(
        Napi::ThreadSafeFunction::New(env, discover_function_.Value(), "DiscoverCallback", 0, 1));
}

} // namespace veltra_addon
