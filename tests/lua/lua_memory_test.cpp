// Lua's memory bound: a quarter of what the process may hold, the machine's memory or its
// control group's limit, whichever is less.
#include "lua/lua_memory.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using QTX::veltra::lua_memory_limit_of;

constexpr std::size_t kMiB = std::size_t{1} << 20;

TEST(LuaMemoryLimit, AQuarterOfTheLeastOfMachineAndGroup) {
    const struct {
        std::optional<std::size_t> machine;
        std::optional<std::size_t> group;
        std::size_t limit;
    } cases[] = {
        {16384 * kMiB, std::nullopt, 4096 * kMiB},
        {16384 * kMiB, 256 * kMiB, 64 * kMiB},
        {1024 * kMiB, 7168 * kMiB, 256 * kMiB},
        {std::nullopt, 256 * kMiB, 64 * kMiB},
        {std::nullopt, std::nullopt, QTX::veltra::lua_memory{}.limit},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lua_memory_limit_of(c.machine, c.group), c.limit);
    }
}

// The folder of this process's memory group as cgroup v1 mounts it on most systems, or v2's.
std::optional<fs::path> own_memory_group() {
    std::ifstream groups("/proc/self/cgroup");
    std::string line;
    while (std::getline(groups, line)) {
        // For a line such as "4:memory:/a" the colons sit at 1 and 8, so the controllers are
        // "memory" and the path is "/a". A version 2 line has nothing between its colons and
        // yields empty controllers.
        const auto second = line.find(':', line.find(':') + 1);
        const std::string controllers =
            line.substr(line.find(':') + 1, second - line.find(':') - 1);
        const std::string path = line.substr(second + 1);
        // The path in the line starts with a slash. Joining an absolute path would replace the
        // mount folder, so relative_path strips the root first.
        const fs::path v1 = fs::path("/sys/fs/cgroup/memory") / fs::path(path).relative_path();
        const fs::path v2 = fs::path("/sys/fs/cgroup") / fs::path(path).relative_path();
        // The line alone does not prove that the hierarchy is mounted at this place, so a file
        // expected in the folder must exist too. If it does not, the search goes on with the next
        // line.
        if (controllers.find("memory") != std::string::npos &&
            fs::exists(v1 / "memory.limit_in_bytes")) {
            return v1;
        }
        if (controllers.empty() && fs::exists(v2 / "cgroup.subtree_control")) {
            return v2;
        }
    }
    return std::nullopt;
}

bool write_text(const fs::path& file, const std::string& text) {
    std::ofstream stream(file);
    stream << text;
    // The kernel may refuse a value only when the bytes reach the file. Flushing here brings that
    // refusal into the stream state before it is returned; left to the destructor, it would be
    // lost.
    stream.flush();
    return static_cast<bool>(stream);
}

// A service held to 256 MiB by its group gets a Lua bound of a quarter of that, whatever the
// machine has.
TEST(LuaMemoryLimit, AMemoryLimitedGroupBoundsLua) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only root can make a memory-limited control group";
    }
    const auto parent = own_memory_group();
    if (!parent) {
        GTEST_SKIP() << "this system shows no memory control group of this process";
    }
    // The process id keeps test runs going on at the same time from sharing a group.
    const fs::path group = *parent / ("veltra-lua-test-" + std::to_string(::getpid()));
    std::error_code ec;
    if (!fs::create_directory(group, ec)) {
        GTEST_SKIP() << "no group can be made in " << *parent << ": " << ec.message();
    }
    const bool v1 = fs::exists(group / "memory.limit_in_bytes");
    const fs::path limit_file = group / (v1 ? "memory.limit_in_bytes" : "memory.max");
    // The limit goes in as decimal bytes, 268435456 for 256 MiB. Without the memory controller the
    // limit file is absent, and the new group is removed again before the skip.
    if (!fs::exists(limit_file) || !write_text(limit_file, std::to_string(256 * kMiB))) {
        fs::remove(group, ec);
        GTEST_SKIP() << "the memory controller cannot limit a group in " << *parent;
    }
    // A child joins the group in place of the test process, which therefore stays unlimited and
    // can remove the group once the child has gone.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0) << std::strerror(errno);
    if (child == 0) {
        // Writing 0 to cgroup.procs moves the writing process itself. This must come before the
        // limit is asked for, or the child would still be measured by its old group.
        const bool moved = write_text(group / "cgroup.procs", "0");
        // The exit code carries the result to the parent: 2 if the move failed, 0 for the expected
        // 64 MiB, 1 for another bound. Leaving by _exit keeps the child from running the exit
        // handlers it inherited from the test program.
        const std::size_t limit = QTX::veltra::default_lua_memory_limit();
        ::_exit(!moved ? 2 : limit == 64 * kMiB ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A group can be removed only when no process is left in it, hence after waitpid. It comes
    // before the checks on the status, which may leave the test early.
    fs::remove(group, ec);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2) {
        GTEST_SKIP() << "a process cannot be moved into " << group;
    }
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the bound is not a quarter of the group's limit";
}

} // namespace
