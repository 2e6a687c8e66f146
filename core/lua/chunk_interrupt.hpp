#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

struct lua_State;
struct lua_Debug;

namespace QTX::veltra::detail {

// Lets a quit end a chunk from outside (console, HTTP) that would otherwise run for ever on the
// core thread, where the quit's own work waits for it. Any thread may ask; while a chunk runs, a
// count hook looks at the request and, once it has stood for a short grace (so a chunk that asked
// for the quit itself still finishes), fails the chunk with a Lua error, raised again at every
// instruction that follows, so a chunk that catches errors cannot go on. Chunks run before any
// request, or that end within the grace, are untouched.
class chunk_interrupt {
public:
    // Lua instructions between two looks at the request.
    static constexpr int kHookCount = 1000;
    static constexpr std::chrono::milliseconds kGrace{100};

    // Asks every chunk from now on to end (the first request's time counts).
    void request();
    bool requested() const;

    // Makes the state's entry that scopes replace, so that no scope needs memory to begin (a
    // state at its memory limit could not give it), and installs the hook, idle while no scope
    // is open: a coroutine starts with the hook of the thread that made it, so one that a chunk
    // made before any scope (the start-up script) is watched too when a later chunk resumes it.
    // Call once, where Lua may raise.
    static void prepare(lua_State* L);
    // How often at most a chunk asks whether the one it runs for is still there.
    static constexpr std::chrono::milliseconds kAbandonedLook{50};

    // Installs the hook on the state for the life of the object; the previous hook comes back.
    // `abandoned`, when given, tells whether the one the chunk runs for has gone (an HTTP client
    // that left): asked every kAbandonedLook at most, and once it says so the chunk fails as on
    // a quit, at once, since nobody waits for what it makes.
    class scope {
    public:
        scope(lua_State* L, const chunk_interrupt& interrupt,
              std::function<bool()> abandoned = nullptr);
        ~scope();
        scope(const scope&) = delete;
        scope& operator=(const scope&) = delete;

    private:
        friend class chunk_interrupt;
        // What the hook reaches through the state's registry while the scope lasts.
        struct watch {
            const chunk_interrupt* interrupt = nullptr;
            std::function<bool()> abandoned;
            std::int64_t next_look = 0;
            bool gone = false;
        };

        lua_State* L_;
        void (*previous_hook_)(lua_State*, lua_Debug*);
        int previous_mask_;
        int previous_count_;
        const void* previous_owner_;
        watch watch_;
    };

private:
    friend class scope;
    static void hook(lua_State* L, lua_Debug* ar);

    // Steady-clock nanoseconds of the first request; 0 while none came.
    std::atomic<std::int64_t> requested_at_{0};
};

} // namespace QTX::veltra::detail
