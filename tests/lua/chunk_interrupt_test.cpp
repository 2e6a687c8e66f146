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

// Runs chunks watched on another thread, as the core thread runs a client's chunk.
class watched_chunks : public lua_fixture {
protected:
    // The chunk's reply once it ended, which must be an interruption saying `why`. Nothing can
    // stop the thread that runs it, and the future would wait for it for ever: a chunk that
    // survives ends the test program.
    void expect_interrupted(std::future<lua_test::reply>& reply, const char* chunk,
                            const char* why) {
        if (reply.wait_for(20s) != std::future_status::ready) {
            std::fprintf(stderr, "%s: the chunk survived (%s)\n", chunk, why);
            std::_Exit(EXIT_FAILURE);
        }
        const auto ended = reply.get();
        EXPECT_EQ(ended.status, QTX::veltra::lua_state::status_error);
        EXPECT_NE(ended.text.find(std::string("interrupted, ") + why), std::string::npos)
            << ended.text;
    }
    // A chunk that never ends on its own ends once a quit is asked for while it runs; the state
    // then runs the next chunk as before: outside a watched scope, chunks run to their end,
    // however long.
    void expect_ended_by_quit(const char* chunk) {
        auto reply = std::async(std::launch::async, [this, chunk] {
            const chunk_interrupt::scope watched(state.native(), state.interrupt());
            return run(chunk);
        });
        // The chunk runs before the quit comes.
        EXPECT_EQ(reply.wait_for(200ms), std::future_status::timeout);
        state.interrupt().request();
        expect_interrupted(reply, chunk, "the service is stopping");
        EXPECT_EQ(run("local n = 0 for i = 1, 200000 do n = n + 1 end return n").text, "200000\n");
    }
};

class chunk_interrupt_test : public watched_chunks,
                             public ::testing::WithParamInterface<const char*> {};

// A chunk that never ends on its own, however it treats the errors raised inside it, ends once
// a quit is asked for from another thread; the state then runs the next chunk as before.
TEST_P(chunk_interrupt_test, ends_a_chunk_that_never_ends) {
    expect_ended_by_quit(GetParam());
}

// A coroutine made by a chunk that ran outside any watched scope (the start-up script) and
// resumed by a watched one ends with it.
TEST_F(watched_chunks, ends_a_coroutine_made_before_any_watched_chunk) {
    ASSERT_EQ(run("spin = coroutine.wrap(function() while true do end end)").status, 0);
    expect_ended_by_quit("spin()");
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
    expect_interrupted(reply, GetParam(), "the client it ran for has gone");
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
