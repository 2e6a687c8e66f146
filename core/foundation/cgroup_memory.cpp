#include "foundation/cgroup_memory.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace QTX::veltra {

namespace {

// Where one kind of group is mounted, and which group of the hierarchy its folder shows.
struct group_mount {
    fs::path point;
    std::string root;
};

std::vector<std::string> fields_of(const std::string& line, char separator) {
    std::vector<std::string> fields;
    std::istringstream stream(line);
    std::string field;
    while (std::getline(stream, field, separator)) {
        fields.push_back(field);
    }
    return fields;
}

// mountinfo writes a blank, a tab, a newline and a backslash in a path as octal escapes.
std::string unescaped(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && text.size() - i > 3) {
            int code = 0;
            const auto digits = text.substr(i + 1, 3);
            if (std::from_chars(digits.data(), digits.data() + 3, code, 8).ptr ==
                digits.data() + 3) {
                out.push_back(static_cast<char>(code));
                i += 3;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

// The mounts of the unified hierarchy (v2) and of v1's memory controller.
void find_mounts(std::istream& mountinfo, std::optional<group_mount>& unified,
                 std::optional<group_mount>& memory) {
    std::string line;
    while (std::getline(mountinfo, line)) {
        const auto fields = fields_of(line, ' ');
        const auto dash = std::find(fields.begin(), fields.end(), "-");
        if (fields.size() < 5 || dash == fields.end() || fields.end() - dash < 4) {
            continue;
        }
        const std::string& type = dash[1];
        const group_mount mount{unescaped(fields[4]), unescaped(fields[3])};
        if (type == "cgroup2" && !unified) {
            unified = mount;
        } else if (type == "cgroup" && !memory) {
            const auto options = fields_of(dash[3], ',');
            if (std::ranges::find(options, "memory") != options.end()) {
                memory = mount;
            }
        }
    }
}

// A limit as the file states it: a number of bytes, or "max" for none.
std::optional<std::size_t> limit_in(const fs::path& file) {
    std::ifstream stream(file);
    std::string text;
    if (!(stream >> text) || text == "max") {
        return std::nullopt;
    }
    std::size_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// The lowest limit of the group and the groups above it, up to the mount's own folder.
std::optional<std::size_t> lowest_limit(const group_mount& mount, const std::string& group,
                                        const char* file_name) {
    std::string_view below(group);
    // A group namespace shows the mount's root as "/": what lies below the root is the path.
    if (mount.root != "/" && below.starts_with(mount.root)) {
        below.remove_prefix(mount.root.size());
    }
    fs::path folder = mount.point;
    for (const auto& part : fs::path(below).relative_path()) {
        if (part == "..") {
            return std::nullopt;
        }
        folder /= part;
    }
    std::optional<std::size_t> lowest;
    for (;;) {
        if (const auto limit = limit_in(folder / file_name)) {
            lowest = lowest ? std::min(*lowest, *limit) : *limit;
        }
        if (folder == mount.point || !folder.has_relative_path()) {
            return lowest;
        }
        folder = folder.parent_path();
    }
}

fs::path under(const fs::path& system_root, const fs::path& path) {
    return system_root / path.relative_path();
}

} // namespace

std::optional<std::size_t> cgroup_memory_limit(const fs::path& system_root) {
    std::ifstream mountinfo(system_root / "proc/self/mountinfo");
    std::ifstream groups(system_root / "proc/self/cgroup");
    if (!mountinfo || !groups) {
        return std::nullopt;
    }
    std::optional<group_mount> unified;
    std::optional<group_mount> memory;
    find_mounts(mountinfo, unified, memory);
    std::optional<std::size_t> lowest;
    const auto take = [&lowest](std::optional<std::size_t> limit) {
        if (limit) {
            lowest = lowest ? std::min(*lowest, *limit) : *limit;
        }
    };
    // Each line: hierarchy id, controllers, group path. The unified hierarchy's has no
    // controllers named.
    std::string line;
    while (std::getline(groups, line)) {
        const std::size_t first = line.find(':');
        const std::size_t second = line.find(':', first == std::string::npos ? first : first + 1);
        if (second == std::string::npos) {
            continue;
        }
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string group = line.substr(second + 1);
        if (controllers.empty() && unified) {
            take(lowest_limit({under(system_root, unified->point), unified->root}, group,
                              "memory.max"));
        } else if (memory) {
            const auto names = fields_of(controllers, ',');
            if (std::ranges::find(names, "memory") != names.end()) {
                take(lowest_limit({under(system_root, memory->point), memory->root}, group,
                                  "memory.limit_in_bytes"));
            }
        }
    }
    return lowest;
}

} // namespace QTX::veltra
