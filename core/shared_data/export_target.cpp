#include "shared_data/export_target.hpp"

#include "foundation/lower_case.hpp"
#include "foundation/path_time_text.hpp"

#include <array>
#include <string_view>
#include <system_error>

namespace QTX::veltra {

namespace fs = std::filesystem;

namespace {

// The extensions (lower case) of what the system reads back as its own: take information files,
// take streams, node configurations, databases, and the configuration documents and start-up
// scripts that configure it.
constexpr std::array<std::string_view, 7> kOwnKinds{".vtake", ".vstream", ".vnode", ".db",
                                                    ".json",  ".xml",     ".lua"};

// Every link followed; a file that does not exist yet (a dangling link included, which the
// rename into place replaces) is its folder's real path and its own name.
fs::path real_path(const fs::path& path) {
    std::error_code ec;
    fs::path real = fs::canonical(path, ec);
    if (!ec) {
        return real;
    }
    const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    real = fs::canonical(folder, ec);
    return ec ? path.lexically_normal() : real / path.filename();
}

bool is_own_kind(const fs::path& path) {
    const std::string extension = lower_case(to_string(path.extension()));
    for (const std::string_view kind : kOwnKinds) {
        if (extension == kind) {
            return true;
        }
    }
    return false;
}

// The same file: the same real path, or (a hard link) the same file on the disk.
bool same_file(const fs::path& target, const fs::path& real_target, const fs::path& file) {
    if (real_path(file) == real_target) {
        return true;
    }
    std::error_code ec;
    return fs::equivalent(target, file, ec) && !ec;
}

} // namespace

std::string export_target_refusal(const fs::path& target, const std::vector<kept_file>& kept) {
    const fs::path real = real_path(target);
    for (const kept_file& file : kept) {
        if (!file.path.empty() && same_file(target, real, file.path)) {
            return "it is " + file.what;
        }
    }
    for (const fs::path& name : {target, real}) {
        if (is_own_kind(name)) {
            return "an export never writes a file of the system's own kind \"" +
                   to_string(name.extension()) + "\"";
        }
    }
    return {};
}

} // namespace QTX::veltra
