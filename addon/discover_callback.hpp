#pragma once

#include <mutex>
#include <napi.h>

namespace veltra_addon {

// Hands the host name of each discovered unit from the core's discovery thread to a JavaScript
// function. The thread-safe function is swapped and released on the JavaScript thread while the
// discovery thread may be calling it, so both sides hold the lock: a call never meets a function
// that is being released.
class DiscoverCallbackFunctor {
public:
    DiscoverCallbackFunctor() = default;
    ~DiscoverCallbackFunctor();
    DiscoverCallbackFunctor(const DiscoverCallbackFunctor&) = delete;
    DiscoverCallbackFunctor& operator=(const DiscoverCallbackFunctor&) = delete;

    // Called on the core's discovery thread; a call that finds no function, or one that is
    // closing, is dropped.
    void operator()(const char* host_name) const;

    // On the JavaScript thread: takes the new function (or none) and releases the one it
    // replaces, which then no longer holds the event loop.
    void Replace(Napi::ThreadSafeFunction function);
    void Release() { Replace(Napi::ThreadSafeFunction()); }

private:
    mutable std::mutex mutex_;
    Napi::ThreadSafeFunction function_;
};

} // namespace veltra_addon

// Registered with the core; `user` is the functor's address.
extern "C" void DiscoverCallback(const char* host_name, void* user);
