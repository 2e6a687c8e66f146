#include "discover_callback.hpp"

#include <memory>
#include <string>
#include <utility>

namespace veltra_addon {

namespace {

bool is_set(const Napi::ThreadSafeFunction& function) {
    return static_cast<napi_threadsafe_function>(function) != nullptr;
}

} // namespace

DiscoverCallbackFunctor::~DiscoverCallbackFunctor() {
    Release();
}

void DiscoverCallbackFunctor::operator()(const char* host_name) const {
    if (host_name == nullptr) {
        return;
    }
    auto text = std::make_shared<const std::string>(host_name);
    std::lock_guard lock(mutex_);
    if (!is_set(function_)) {
        return;
    }
    // The queue has no limit, so the call never waits for room; a refused call (the function is
    // closing) drops the job.
    function_.BlockingCall([text](Napi::Env env, Napi::Function callback) {
        callback.Call(env.Undefined(), {Napi::String::New(env, *text)});
    });
}

void DiscoverCallbackFunctor::Replace(Napi::ThreadSafeFunction function) {
    Napi::ThreadSafeFunction old;
    {
        std::lock_guard lock(mutex_);
        old = std::exchange(function_, std::move(function));
    }
    // Calls still queued on the old function are delivered before it goes.
    if (is_set(old)) {
        old.Release();
    }
}

} // namespace veltra_addon

extern "C" void DiscoverCallback(const char* host_name, void* user) {
    if (user != nullptr) {
        (*static_cast<const veltra_addon::DiscoverCallbackFunctor*>(user))(host_name);
    }
}
