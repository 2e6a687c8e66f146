#pragma once

#include <memory>
#include <mutex>
#include <napi.h>

namespace veltra_addon {

// Hands the host name of each discovered unit from the core's discovery thread to a JavaScript
// function. The thread-safe function is swapped and released on the JavaScript thread while the
// discovery thread may be calling it, so both sides hold the lock: a call never meets a function
// that is being released. Node itself closes and frees the function when its environment goes (a
// worker that is terminated, a program that ends) while the core may still run: the function's
// finaliser takes it out of the functor first, so neither a call nor a release meets it freed.
class DiscoverCallbackFunctor {
public:
    DiscoverCallbackFunctor() = default;
    ~DiscoverCallbackFunctor();
    DiscoverCallbackFunctor(const DiscoverCallbackFunctor&) = delete;
    DiscoverCallbackFunctor& operator=(const DiscoverCallbackFunctor&) = delete;

    // Called on the core's discovery thread; a call that finds no function, or one that is
    // closing, is dropped.
    void operator()(const char* host_name) const;

    // On the JavaScript thread: makes a thread-safe function over the callback (or none, for an
    // empty callback) and releases the one it replaces, which then no longer holds the event
    // loop.
    void Replace(Napi::Env env, Napi::Function callback);
    void Release();

private:
    struct Tag;
    struct Held {
        std::mutex mutex;
        Napi::ThreadSafeFunction function;
        // The tag of `function`.
        const Tag* tag = nullptr;
    };
    // Tells a function's finaliser which function it finalises, and whether the functor is
    // still there.
    struct Tag {
        std::weak_ptr<Held> held;
    };
    // On the JavaScript thread, once node is done with the function whose tag it is.
    static void Forget(Napi::Env env, Tag* tag, void* context);
    void Swap(Napi::ThreadSafeFunction function, const Tag* tag);

    // Shared with the finalisers of the functions it made, which may run after the functor went.
    std::shared_ptr<Held> held_ = std::make_shared<Held>();
};

} // namespace veltra_addon

// Registered with the core; `user` is the functor's address.
extern "C" void DiscoverCallback(const char* host_name, void* user);
