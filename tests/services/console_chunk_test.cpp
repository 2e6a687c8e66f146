#include "lua/lua_state.hpp"
#include "services/console/console_chunk.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using QTX::veltra::console_chunk;
using QTX::veltra::lua_state;

// Requests as a console client sends them, each continuing the chunk on a new line. After each
// one, the scan may call the chunk incomplete only when Lua cannot load it (a chunk that is
// wrong inside an open block gets its error once the block closes); `certain` lists where it must
// call it so, so that a large chunk is not parsed again and again.
TEST(ConsoleChunk, CallsAChunkIncompleteOnlyWhenLuaCannotLoadIt) {
    const struct {
        std::vector<std::string> requests;
        std::vector<bool> certain;
    } cases[] = {
        {{"--[[", "text", "]] return 1"}, {true, true, false}},
        {{"--[==[", "]] ]=] still", "]==]"}, {true, true, false}},
        {{"x = [[", "]]"}, {true, false}},
        {{"x = [=[ ]] ", "]=]"}, {true, false}},
        {{"-- a line comment with [[", "return 1"}, {false, false}},
        {{"--[ not long", "return 1"}, {false, false}},
        {{"for i = 1, 3 do", "x = i", "end"}, {true, true, false}},
        {{"while false do if x then", "elseif y then else", "end end"}, {true, true, false}},
        {{"local function f()", "return function() end", "end"}, {true, true, false}},
        {{"repeat", "until true"}, {true, false}},
        {{"f(", "1,", "2)"}, {true, true, false}},
        {{"t = {", "a = {1, 2},", "}"}, {true, true, false}},
        {{"t[", "1] = 2"}, {true, false}},
        // Keywords, brackets and comment marks inside strings and comments count for nothing.
        {{"s = 'do (' -- function {", "return s"}, {false, false}},
        {{"s = \"end ]] \\\" do\"", "return s"}, {false, false}},
        {{"s = 'a\\", "do' return s"}, {false, false}},
        {{"s = 'a\\z", "   do' return s"}, {false, false}},
        {{"local do_it, ending, functions = 1, 2, 3"}, {false}},
        {{"x = 0x1end"}, {false}},
        // Wrong inside an open block.
        {{"s = 'a", "do"}, {false, true}},
        {{"do x = = 1", "end"}, {true, false}},
        {{"return 1 +", "2"}, {false, false}},
        {{"end end do"}, {false}},
    };
    lua_state lua;
    for (const auto& c : cases) {
        console_chunk chunk;
        for (std::size_t i = 0; i < c.requests.size(); ++i) {
            if (i > 0) {
                chunk.end_line();
            }
            ASSERT_TRUE(chunk.append(c.requests[i], 1 << 20));
            const std::string label = c.requests.front() + " / request " + std::to_string(i);
            if (chunk.surely_incomplete()) {
                EXPECT_FALSE(lua.is_chunk(chunk.text())) << label;
            }
            EXPECT_EQ(chunk.surely_incomplete(), c.certain[i]) << label;
        }
    }
}

TEST(ConsoleChunk, RefusesARequestThatWouldPassTheBound) {
    console_chunk chunk;
    ASSERT_TRUE(chunk.append("--[[", 10));
    chunk.end_line();
    EXPECT_TRUE(chunk.append("12345", 10));
    EXPECT_FALSE(chunk.append("x", 10));
    EXPECT_EQ(chunk.text(), "--[[\n12345");
    chunk.clear();
    EXPECT_TRUE(chunk.append("return 1", 10));
    EXPECT_FALSE(chunk.surely_incomplete());
}

} // namespace
