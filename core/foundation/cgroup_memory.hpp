#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>

namespace QTX::veltra {

// The memory limit of the control group this process runs in, or of a group above it where that
// is lower (cgroup v2 "memory.max", v1 "memory.limit_in_bytes"): what the kernel lets the
// process hold before it kills it, whatever the machine has. None when no group limits memory or
// the groups cannot be read. The files are read below `system_root` ("/" but in tests):
// proc/self/cgroup, proc/self/mountinfo and the groups' own folders.
std::optional<std::size_t> cgroup_memory_limit(const std::filesystem::path& system_root = "/");

} // namespace QTX::veltra
