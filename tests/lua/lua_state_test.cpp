/*
 * Runs Lua chunks through an interpreter and checks what comes back: status, text, and how many
 * bound objects are still alive. Chunks mostly go through the fixture's run, which splits the raw
 * reply into its status byte and the rest. Globals set by one run are visible to the next within a
 * test, and several tests build on that. Nested chunks re-enter the same interpreter through the
 * bound nest function, whose result is the raw reply with the status byte still in front. Object
 * counts are compared with a value read at the start of the test, since a shared probe already
 * counts.
 */
#include "lua_fixture.hpp"

#include <algorithm>
#include <gmock/gmock.h>
#include <regex>

namespace {

using lua_test::lua_fixture;
using QTX::veltra::lua_chunk_mode;
using QTX::veltra::lua_state;
using ::testing::HasSubstr;

// One chunk and the reply it must give. The status is -1 for an empty reply, 0 for success, 1 for
// a failure and 2 for a chunk that ends too early, such as a loop without its end.
struct chunk_case {
    const char* chunk;
    int status;
    const char* pattern; // ECMAScript regular expression over the whole reply text
};

// GoogleTest finds this by argument-dependent lookup and names a failing case by its chunk instead
// of dumping the struct's bytes.
void PrintTo(const chunk_case& c, std::ostream* out) {
    *out << c.chunk;
}

class command_line_test : public lua_fixture, public ::testing::WithParamInterface<chunk_case> {};

TEST_P(command_line_test, status_byte_and_text) {
    const chunk_case& c = GetParam();
    const lua_test::reply r = run(c.chunk);
    EXPECT_EQ(r.status, c.status) << r.text;
    // regex_match must cover the whole text, so a pattern without a wildcard at its end also rules
    // out extra output. In the patterns [^]* takes newlines as well, which a dot would not.
    EXPECT_TRUE(std::regex_match(r.text, std::regex(c.pattern))) << '"' << r.text << '"';
}

// Each result is followed by a newline, while emitted text gets none: emit('x') return 1 gives
// "x1\n". A failing chunk loses what it had emitted, as 'lost' shows. Results go through the
// global tostring as the chunk left it, so a replacement that returns a table gives empty lines,
// and one that emits puts its text ahead of the value.
INSTANTIATE_TEST_SUITE_P(
    replies, command_line_test,
    ::testing::Values(
        chunk_case{"", -1, ""}, chunk_case{"=1+1", 0, "2\n"}, chunk_case{"=", 0, ""},
        chunk_case{"return 1, nil, 'a'", 0, "1\nnil\na\n"},
        chunk_case{"emit('x') return 1", 0, "x1\n"}, chunk_case{"emit('a') emit('b')", 0, "ab"},
        chunk_case{"=2^53", 0, "9\\.007199254741e\\+15\n"},
        chunk_case{"for i = 1, 2 do", 2, "[^]*<eof>\n"}, chunk_case{"x = = 1", 1, "[^]*\n"},
        chunk_case{"emit('lost') error('boom')", 1,
                   "\\[string \"console\"\\]:1: boom\nstack traceback:\n[^]*\n"},
        chunk_case{
            "error({})", 1,
            "An unknown error has triggered the default error handler\nstack traceback:[^]*"},
        // A result whose text cannot be made is a failure, not an empty success.
        chunk_case{"return setmetatable({}, {__tostring = function() error('no text') end})", 1,
                   "[^]*no text\nstack traceback:[^]*"},
        chunk_case{"tostring = function() return {} end return 1, 2", 0, "\n\n"},
        chunk_case{"tostring = nil return 1", 1, "[^]*attempt to call a nil value[^]*"},
        chunk_case{"emit('p') tostring = function(v) emit('[') return v end return 'r'", 0,
                   "p\\[r\n"}));

TEST_F(lua_fixture, unnamed_chunk_is_named_by_its_first_508_bytes) {
    const std::string head = "return debug.getinfo(1, 'S').source --";
    // The padding follows a Lua comment mark, so the chunk grows to 600 bytes and still runs. The
    // name must then be its first 508 bytes and three dots.
    const std::string chunk = head + std::string(600 - head.size(), 'x');
    const lua_test::reply r = run(chunk, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.text, chunk.substr(0, 508) + "...\n");

    // The leading equals sign becomes "return " before the name is taken, so the source shows the
    // rewritten text.
    const lua_test::reply rewritten = run("=debug.getinfo(1, 'S').source", "");
    EXPECT_EQ(rewritten.text, "return debug.getinfo(1, 'S').source\n");
}

TEST_F(lua_fixture, chunk_name_copes_with_any_length) {
    // Far past any fixed buffer: the name is cut, the chunk runs whole.
    const std::string chunk = "return #debug.getinfo(1, 'S').source --" + std::string(1 << 20, 'y');
    // 508 bytes of the chunk and three dots make 511.
    EXPECT_EQ(run(chunk, "").text, "511\n");
    EXPECT_EQ(run("return debug.getinfo(1, 'S').source", "script.lua").text, "script.lua\n");
}

TEST_F(lua_fixture, binary_chunks_run_only_where_the_caller_allows_them) {
    const std::string compiled = state.compile_chunk("return 1 + 1");
    ASSERT_TRUE(lua_state::is_bytecode_chunk(compiled));

    // The same bytes are run twice, and only the mode differs: allowed here, then refused under
    // the fixture's default of text.
    const lua_test::reply trusted = run(compiled, "page", lua_chunk_mode::text_or_binary);
    EXPECT_EQ(trusted.status, 0);
    EXPECT_EQ(trusted.text, "2\n");

    const lua_test::reply outside = run(compiled, "console");
    EXPECT_EQ(outside.status, 1);
    EXPECT_THAT(outside.text, HasSubstr("attempt to load a binary chunk"));
    EXPECT_FALSE(state.is_chunk(compiled));
    EXPECT_TRUE(state.is_chunk(compiled, lua_chunk_mode::text_or_binary));
}

TEST_F(lua_fixture, binary_chunk_is_never_rewritten_by_the_equals_shortcut) {
    // Bytecode that happens to contain '=' anywhere keeps its bytes: only text is rewritten.
    const std::string compiled = state.compile_chunk("local s = '=' return s");
    EXPECT_EQ(run(compiled, "", lua_chunk_mode::text_or_binary).text, "=\n");
}

TEST(lua_state_static, bytecode_signature) {
    EXPECT_TRUE(lua_state::is_bytecode_chunk("\x1bLua"));
    // The explicit length keeps the zero byte in the view; built from the bare literal, the view
    // would end before it.
    EXPECT_TRUE(lua_state::is_bytecode_chunk(std::string_view("\x1bLuaT\0", 6)));
    EXPECT_FALSE(lua_state::is_bytecode_chunk("\x1bLu"));
    EXPECT_FALSE(lua_state::is_bytecode_chunk(""));
    EXPECT_FALSE(lua_state::is_bytecode_chunk("Lua\x1b"));
}

TEST_F(lua_fixture, is_chunk_and_compile_chunk) {
    // An empty chunk is not counted as one, although Lua itself would compile it.
    EXPECT_FALSE(state.is_chunk(""));
    EXPECT_TRUE(state.is_chunk("return"));
    EXPECT_FALSE(state.is_chunk("if"));
    // Empty input and a syntax error both give an empty string, so the result does not tell them
    // apart.
    EXPECT_EQ(state.compile_chunk(""), "");
    EXPECT_EQ(state.compile_chunk("x ="), "");
    EXPECT_TRUE(state.compile_chunk("return 1").starts_with("\x1bLua"));
    // Nothing is left behind on the stack by either.
    EXPECT_EQ(lua_gettop(state.native()), 0);
}

TEST(lua_chunk_writer_test, appends_blocks_and_stops_on_empty_block) {
    std::string out;
    EXPECT_EQ(QTX::veltra::lua_chunk_writer(nullptr, "ab", 2, &out), 0);
    EXPECT_EQ(QTX::veltra::lua_chunk_writer(nullptr, "c", 1, &out), 0);
    // A block of size zero appends nothing even though its pointer is valid, and the nonzero
    // return is what tells lua_dump to stop.
    EXPECT_EQ(QTX::veltra::lua_chunk_writer(nullptr, "d", 0, &out), 1);
    EXPECT_EQ(out, "abc");
}

TEST_F(lua_fixture, nested_chunks_keep_their_own_output) {
    const lua_test::reply outer = run("emit('a') inner = nest(\"emit('b') return 5\") emit('c')");
    EXPECT_EQ(outer.status, 0);
    EXPECT_EQ(outer.text, "ac");
    // The inner reply is a zero status byte, "b" and "5\n"; printing it as a result adds the last
    // newline. The length of 5 is needed because the expected text starts with a zero byte.
    EXPECT_EQ(run("return inner").text, std::string("\0b5\n\n", 5));
}

TEST_F(lua_fixture, nested_failures_restore_the_outer_output) {
    // The three inner chunks fail by a Lua error, by an unfinished loop and by a C++ exception,
    // giving status bytes 1, 2 and 1. Their 'lost' text reaches neither reply, while the outer 'a'
    // and 'c' both survive.
    const lua_test::reply outer =
        run("emit('a') local r1 = nest(\"emit('lost') error('x')\") "
            "local r2 = nest('for') local r3 = nest(\"emit('lost') fail_standard()\") "
            "emit('c') return r1:byte(1), r2:byte(1), r3:byte(1)");
    EXPECT_EQ(outer.status, 0);
    EXPECT_EQ(outer.text, "ac1\n2\n1\n");
}

TEST_F(lua_fixture, nested_call_keeps_the_outer_results_in_place) {
    // The inner chunk runs while the outer one has values on the stack.
    const lua_test::reply r = run("return 1, #nest('return 2, 3, 4'), 5");
    EXPECT_EQ(r.text, "1\n7\n5\n");
}

TEST_F(lua_fixture, value_left_unreferenced_is_collected_before_the_reply) {
    const int before = lua_test::probe::alive;
    const lua_test::reply r = run("=make_probe(7)");
    EXPECT_EQ(r.text, "{\"number\": 7, \"text\": \"\"}\n");
    EXPECT_EQ(lua_test::probe::alive, before);

    // A global still refers to this probe, so it must outlive the reply until the name is cleared.
    run("kept = make_probe(1)");
    EXPECT_EQ(lua_test::probe::alive, before + 1);
    run("kept = nil");
    EXPECT_EQ(lua_test::probe::alive, before);
}

TEST_F(lua_fixture, owned_values_are_destroyed_with_the_state) {
    const int before = lua_test::probe::alive;
    {
        // A second interpreter needs its own binding of the types. The active state is still the
        // fixture's, so the chunk run here uses neither emit nor nest.
        QTX::veltra::lua_state other;
        std::string message;
        ASSERT_TRUE(QTX::veltra::lua_bind::call_protected(
            other.native(), &lua_test::bind_test_types, nullptr, message));
        other.command_line("kept = make_probe(1) owned = make_owned(true)", "");
        // One probe was returned by value and one through a unique_ptr; both must go when the
        // inner scope ends.
        EXPECT_EQ(lua_test::probe::alive, before + 2);
    }
    EXPECT_EQ(lua_test::probe::alive, before);
}

TEST_F(lua_fixture, print_outside_a_chunk_stays_in_the_buffer) {
    // No chunk is running here, so the text belongs to no reply: neither of the next two may
    // contain it.
    state.print("early ");
    EXPECT_EQ(run("emit('x')").text, "x");
    EXPECT_EQ(run("=1").text, "1\n");
}

// A chunk that allocates without end meets Lua's memory error, wherever the allocation falls
// (its own code, a bound call making its result, a nested chunk), and the state serves on with
// nothing of the failed chunk left alive.
TEST_F(lua_fixture, a_chunk_past_the_memory_limit_fails_and_the_state_serves_on) {
    // The limit is set 8 MiB above present use, so the room does not depend on what the bindings
    // already take.
    state.set_memory_limit(state.memory_used() + (8u << 20));
    const int before = lua_test::probe::alive;
    // The nested case passes the inner failure on: r:sub(2) drops the status byte, and level 0
    // adds no position. In the pcall case a caught failure only stores false, so the loop ends at
    // an allocation outside pcall.
    const char* chunks[] = {
        "local t = {} for i = 1, 1e9 do t[i] = string.rep('x', 1000) .. i end",
        "local t = {} for i = 1, 1e9 do t[i] = make_probe(i) end",
        "local t = {} for i = 1, 1e9 do t[i] = make_list(3) end",
        "kept = {} for i = 1, 1e9 do kept[i] = make_probe(i).tag end",
        "local r = nest('local t = {} for i = 1, 1e9 do t[i] = {i} end') error(r:sub(2), 0)",
        "local t = {} while true do t[#t + 1] = pcall(make_probe, 1) and make_owned(true) end",
        // What a chunk prints is held for its reply: bounded with the rest.
        "local s = string.rep('x', 1 << 16) for i = 1, 1e9 do emit(s) end",
    };
    for (const char* chunk : chunks) {
        const lua_test::reply r = run(chunk);
        EXPECT_NE(r.status, 0) << chunk;
        EXPECT_THAT(r.text, HasSubstr("not enough memory")) << chunk;
        // One of the chunks fills the global kept, which would otherwise hold its memory into the
        // next round.
        run("kept = nil");
        EXPECT_EQ(lua_test::probe::alive, before) << chunk;
        EXPECT_EQ(run("return make_probe(2).number + 1").text, "3\n") << chunk;
    }
}

// A nested chunk's output is bounded with that of the chunk it runs in, which is held aside
// meanwhile, not as if the outer output had gone.
TEST_F(lua_fixture, a_nested_chunks_output_counts_the_outer_output_held_aside) {
    // The outer chunk prints 5 MiB and the inner one tries 5 more. Either alone fits in 8 MiB, so
    // the inner one fails only if both are counted.
    state.set_memory_limit(state.memory_used() + (8u << 20));
    const lua_test::reply r =
        run("s = string.rep('x', 1 << 20) for i = 1, 5 do emit(s) end "
            "local inner = nest('for i = 1, 5 do emit(s) end') s = nil emit('|') "
            "return inner:byte(1) ~= 0, inner:find('not enough memory', 1, true) ~= nil");
    ASSERT_EQ(r.status, 0) << r.text.substr(0, 200);
    // Five blocks of 1 MiB, the bar, and two lines of "true" with their newlines: 1 + 10 = 11
    // bytes more.
    EXPECT_EQ(r.text.size(), (5u << 20) + 11);
    EXPECT_TRUE(r.text.ends_with("|true\ntrue\n"))
        << r.text.substr(r.text.size() - std::min<std::size_t>(r.text.size(), 200));
    // Once it is back, the outer output holds nothing aside any more.
    EXPECT_EQ(run("local s = string.rep('y', 3 << 20) emit(s) return #s").status, 0);
}

TEST_F(lua_fixture, register_global_sets_and_clears_a_reference) {
    int stand_in = 0;
    // Only the address matters. The int is no manager, so nothing may reach through the pointer,
    // and the check at the end confirms that it was not written to.
    auto* object = reinterpret_cast<QTX::veltra::manager*>(&stand_in);
    state.register_global("manager", object);
    EXPECT_EQ(run("=type(manager)").text, "userdata\n");
    state.register_global("manager", nullptr);
    EXPECT_EQ(run("=manager == nil").text, "true\n");
    EXPECT_EQ(stand_in, 0);
}

} // namespace
