// The memory limit of the process's control group, read from fixture trees laid out as the
// kernel lays out /proc and the cgroup file systems.
#include "foundation/cgroup_memory.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using QTX::veltra::cgroup_memory_limit;

// In a mountinfo line the fourth field is the part of the file system that is mounted, the fifth
// is the mount point, and the type follows the lone dash.
constexpr const char* kV2Mount = "30 22 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw\n";
// Version 1 mounts each controller apart; the word "memory" in the last field marks the one that
// counts.
constexpr const char* kV1Mount =
    "35 31 0:32 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n";
constexpr const char* kOtherMounts = "22 1 0:21 / /sys rw - sysfs sysfs rw\n"
                                     "32 31 0:29 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n";

// The temporary folder plays the part of "/": the function under test gets it as its root and
// finds both /proc and the mount points below it.
class CgroupMemory : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("veltra-cgroup-" + std::to_string(::getpid()));
        // A run that was cut short may have left a tree under the same process id.
        fs::remove_all(root_);
        fs::create_directories(root_ / "proc/self");
    }
    void TearDown() override { fs::remove_all(root_); }

    void write(const std::string& name, const std::string& text) const {
        // Names must be relative, since joining an absolute one would drop root_ and write to the
        // real system.
        fs::create_directories((root_ / name).parent_path());
        std::ofstream(root_ / name) << text;
    }

    fs::path root_;
};

TEST_F(CgroupMemory, TheLowestLimitOfTheGroupAndTheGroupsAboveIt) {
    const struct {
        const char* name;
        // The mounted part is taken off the group path before the rest is added to the mount
        // point: with /docker/abc mounted, the group /docker/abc is the mount point itself.
        // "\\040" is how the kernel writes a blank.
        std::string mountinfo;
        // Each line is an id, a list of controllers and a path; version 2 leaves the list empty.
        std::string groups;
        std::vector<std::pair<const char*, const char*>> files;
        // The lowest number wins wherever it stands: 900000000 in a/b and 500000000 in a give
        // 500000000. "max" and text that is no number set no limit.
        std::optional<std::size_t> limit;
    } cases[] = {
        {"v2 service group",
         kV2Mount,
         "0::/system.slice/veltra.service\n",
         {{"sys/fs/cgroup/system.slice/veltra.service/memory.max", "268435456\n"},
          {"sys/fs/cgroup/system.slice/memory.max", "max\n"}},
         268435456},
        {"v2 without a limit",
         kV2Mount,
         "0::/user.slice\n",
         {{"sys/fs/cgroup/user.slice/memory.max", "max\n"}},
         std::nullopt},
        {"v2 a lower limit above",
         kV2Mount,
         "0::/a/b\n",
         {{"sys/fs/cgroup/a/b/memory.max", "900000000\n"},
          {"sys/fs/cgroup/a/memory.max", "500000000\n"}},
         500000000},
        {"v2 in a group namespace",
         "30 22 0:26 /machine/c1 /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
         "0::/\n",
         {{"sys/fs/cgroup/memory.max", "134217728\n"}},
         134217728},
        {"v1 memory controller",
         std::string(kOtherMounts) + kV1Mount,
         "5:cpu,cpuacct:/x\n4:memory:/docker/abc\n0::/\n",
         {{"sys/fs/cgroup/memory/docker/abc/memory.limit_in_bytes", "268435456\n"},
          {"sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n"}},
         268435456},
        {"v1 mounted at its group",
         std::string(kOtherMounts) +
             "35 31 0:32 /docker/abc /sys/fs/cgroup/memory ro - cgroup cgroup rw,memory\n",
         "4:memory:/docker/abc\n",
         {{"sys/fs/cgroup/memory/memory.limit_in_bytes", "67108864\n"}},
         67108864},
        {"hybrid: both count",
         std::string(kV1Mount) + "41 31 0:38 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n",
         "4:memory:/s\n0::/s\n",
         {{"sys/fs/cgroup/memory/s/memory.limit_in_bytes", "300000000\n"},
          {"sys/fs/cgroup/unified/s/memory.max", "200000000\n"}},
         200000000},
        {"no memory controller", kOtherMounts, "5:cpu:/x\n", {}, std::nullopt},
        {"a limit that is no number",
         kV2Mount,
         "0::/s\n",
         {{"sys/fs/cgroup/s/memory.max", "lots\n"}},
         std::nullopt},
        {"a group path that climbs", kV2Mount, "0::/../../etc\n", {}, std::nullopt},
        {"a mount point with a blank",
         "30 22 0:26 / /cg\\040root rw - cgroup2 cgroup2 rw\n",
         "0::/s\n",
         {{"cg root/s/memory.max", "100000000\n"}},
         100000000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty tree, so a limit file from the case before can't answer
        // for it.
        fs::remove_all(root_);
        write("proc/self/mountinfo", c.mountinfo);
        write("proc/self/cgroup", c.groups);
        for (const auto& [name, text] : c.files) {
            write(name, text);
        }
        EXPECT_EQ(cgroup_memory_limit(root_), c.limit);
    }
}

TEST_F(CgroupMemory, NoProcMeansNoLimit) {
    // A missing tree is an ordinary answer, not an exception.
    EXPECT_EQ(cgroup_memory_limit(root_ / "missing"), std::nullopt);
}

} // namespace
