#include "manager_fixture.hpp"

#include <gmock/gmock.h>

// Chunks that reach the commands in roundabout ways: from finalizers, nested scripts, hooks and
// coroutines, and through references kept past the manager's life.
namespace {

using manager_test::manager_fixture;
using ::testing::HasSubstr;

TEST_F(manager_fixture, a_kept_reference_reaches_nothing_once_the_manager_is_gone) {
    // Lua closes after the manager has let go of its parts; the finalizer runs then and writes
    // what its call answered.
    const std::string outcome = (root / "outcome.txt").string();
    const reply r = run("local keep = manager "
                        "held = setmetatable({}, {__gc = function() "
                        "  local ok, why = pcall(keep.is_connected, keep, '') "
                        "  local version = pcall(function() return keep.version end) "
                        "  local f = io.open('" +
                        outcome +
                        "', 'w') "
                        "  f:write(tostring(ok), ' ', tostring(version), ' ', tostring(why)) "
                        "  f:close() "
                        "end})");
    ASSERT_EQ(r.status, 0) << r.text;
    core.reset();
    const std::string written = read(outcome);
    EXPECT_THAT(written, ::testing::StartsWith("false false "));
    EXPECT_THAT(written, HasSubstr("bad argument #1 (manager expected, got userdata)"));
}

// Commands called until the interpreter's memory runs out fail in the chunk that called them;
// the manager answers the next chunk as before.
TEST_F(manager_fixture, commands_called_past_the_memory_limit_fail_in_the_chunk) {
    const auto& lua = core->get_lua();
    lua->set_memory_limit(lua->memory_used() + (4u << 20));
    const char* chunks[] = {
        "local t = {} while true do t[#t + 1] = manager:get_preference() end",
        "local t = {} while true do t[#t + 1] = manager:get_node_visit_order() end",
        "local t = {} while true do t[#t + 1] = manager:file_canonical('x') .. #t end",
        "local s = string.rep('x', 1 << 16) while true do manager:print(s) end",
        "local t = {} for i = 1, 1e9 do t[i] = i end",
    };
    for (const char* chunk : chunks) {
        const reply r = run(chunk);
        EXPECT_EQ(r.status, 1) << chunk;
        EXPECT_THAT(r.text, HasSubstr("not enough memory")) << chunk;
        EXPECT_EQ(run("manager:print('x') return manager:is_id('Hips')").text, "xtrue\n") << chunk;
    }
}

} // namespace
