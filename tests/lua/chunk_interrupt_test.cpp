#include "lua/chunk_interrupt.hpp"
#include "lua_fixture.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <gtest/gtest.h>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using lua_test::lua_fixture;
using QTX::veltra::detail::chunk_interrupt;

class chunk_interrupt_test : public lua_fixture, public ::testing::WithParamInterface<const char*> {
protected:
    // The chunk's reply once it ended, which must be an interruption saying `why`. Nothing can
    // stop the thread that runs it, and the future would wait for it for ever: a chunk that
    // survives ends the test program.
    template <typename Reply> void expect_interrupted(std::future<Reply>& reply, const char* why) {
        if (reply.wait_for(20s) != std::future_status::ready) {
            std::fprintf(stderr, "%s: the chunk survived (%s)\n", GetParam(), why);
            std::_Exit(EXIT_FAILURE);
        }
        const auto ended = reply.get();
        EXPECT_EQ(ended.status, QTX::veltra::lua_state::status_error);
        EXPECT_NE(ended.text.find(std::string("interrupted, ") + why), std::string::npos)
            << ended.text;
    }
};

// A chunk that never ends on its own, however it treats the errors raised inside it, ends once
// a quit is asked for from another thread; the state then runs the next chunk as before.
TEST_P(chunk_interrupt_test, ends_a_chunk_that_never_ends) {
    auto reply = std::async(std::launch::async, [this] {
        const chunk_interrupt::scope watched(state.native(), state.interrupt());
        return run(GetParam());
    });
    // The chunk runs before the quit comes, as with a client's chunk on the core thread.
    EXPECT_EQ(reply.wait_for(200ms), std::future_status::timeout);
    state.interrupt().request();
    expect_interrupted(reply, "the service is stopping");
    // Outside a watched scope, chunks run to their end, however long.
    EXPECT_EQ(run("local n = 0 for i = 1, 200000 do n = n + 1 end return n").text, "200000\n");
}

// A chunk run for a client ends once the client has gone, however it treats the errors raised
// inside it, with no quit asked for: the state runs the next chunk as before, and one whose
// client stays runs to its end.
TEST_P(chunk_interrupt_test, ends_a_chunk_whose_client_has_gone) {
    std::atomic<bool> gone = false;
    std::atomic<int> asked = 0;
    auto reply = std::async(std::launch::async, [&] {
        const chunk_interrupt::scope watched(state.native(), state.interrupt(), [&] {
            ++asked;
            return gone.load();
        });
        return run(GetParam());
    });
    // The chunk runs, and asks, before its client goes.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (asked.load() == 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_GT(asked.load(), 0);
    EXPECT_EQ(reply.wait_for(0ms), std::future_status::timeout);
    gone = true;
    expect_interrupted(reply, "the client it ran for has gone");
    EXPECT_FALSE(state.interrupt().requested());
    const chunk_interrupt::scope staying(state.native(), state.interrupt(), [] { return false; });
    EXPECT_EQ(run("local n = 0 for i = 1, 200000 do n = n + 1 end return n").text, "200000\n");
}

INSTANTIATE_TEST_SUITE_P(
    chunks, chunk_interrupt_test,
    ::testing::Values("while true do end",
                      // Errors caught in a loop: each catch would start the endless part again.
                      "while true do pcall(function() while true do end end) end",
                      "while true do local ok = pcall(function() for i = 1, 1e15 do end end) end",
                      "while true do xpcall(function() while true do end end, debug.traceback) end",
                      "while true do pcall(pcall, function() while true do end end) end",
                      "while true do coroutine.resume(coroutine.create(function() "
                      "while true do end end)) end",
                      "local t = setmetatable({}, {__index = function() while true do end end}) "
                      "while true do pcall(function() return t.x end) end"));

} // namespace
