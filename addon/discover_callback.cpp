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
    std::lock_guard lock(held_->mutex);
    if (!is_set(held_->function)) {
        return;
    }
    // The queue has no limit, so the call never waits for room; a refused call (the function is
    // closing) drops the job.
    held_->function.BlockingCall([text](Napi::Env env, Napi::Function callback) {
        try {
            callback.Call(env.Undefined(), {Napi::String::New(env, *text)});
        } catch (const Napi::Error& error) {
            // Node would only warn of an exception left pending here and go on; thrown from a
            // callback, it is uncaught as anywhere else in the program.
            napi_fatal_exception(env, error.Value());
        }
    });
}

void DiscoverCallbackFunctor::Replace(Napi::Env env, Napi::Function callback) {
    if (callback.IsEmpty()) {
        Release();
        return;
    }
    auto tag = std::make_unique<Tag>(Tag{held_});
    auto function = Napi::ThreadSafeFunction::New(env, callback, "DiscoverCallback", 0, 1,
                                                  static_cast<void*>(nullptr), &Forget, tag.get());
    // Node owns the tag from here on and hands it to the finaliser.
    Swap(std::move(function), tag.release());
}

void DiscoverCallbackFunctor::Release() {
    Swap(Napi::ThreadSafeFunction(), nullptr);
}

void DiscoverCallbackFunctor::Swap(Napi::ThreadSafeFunction function, const Tag* tag) {
    Napi::ThreadSafeFunction old;
    {
        std::lock_guard lock(held_->mutex);
        old = std::exchange(held_->function, std::move(function));
        held_->tag = tag;
    }
    // Calls still queued on the old function are delivered before it goes.
    if (is_set(old)) {
        old.Release();
    }
}

void DiscoverCallbackFunctor::Forget(Napi::Env /*env*/, Tag* tag, void* /*context*/) {
    const std::unique_ptr<Tag> owned(tag);
    const std::shared_ptr<Held> held = owned->held.lock();
    if (!held) {
        return;
    }
    // Still held only when node closed it with its environment: it is neither called nor
    // released once freed. One that was released has been replaced already.
    std::lock_guard lock(held->mutex);
    if (held->tag == owned.get()) {
        held->function = Napi::ThreadSafeFunction();
        held->tag = nullptr;
    }
}

} // namespace veltra_addon

extern "C" void DiscoverCallback(const char* host_name, void* user) {
    if (user != nullptr) {
        (*static_cast<const veltra_addon::DiscoverCallbackFunctor*>(user))(host_name);
    }
}
