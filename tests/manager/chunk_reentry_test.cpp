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

} // namespace
