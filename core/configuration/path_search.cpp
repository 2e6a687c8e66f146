#include "configuration/path_search.hpp"

#include "foundation/log_line.hpp"
#include "foundation/lower_case.hpp"

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace QTX::veltra {

namespace {

enum class presence { missing, present, failed };

// The kind of the object a path names, symbolic links followed. A missing object is no error;
// any other failure is logged.
presence status_of(const fs::path& path, fs::file_type& type) {
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    type = status.type();
    if (type == fs::file_type::not_found) {
        return presence::missing;
    }
    if (ec || type == fs::file_type::none) {
        QTX::log::log_error(fs::filesystem_error("status", path, ec).what());
        return presence::failed;
    }
    return presence::present;
}

bool kind_allowed(fs::file_type type, int flags) {
    return type == fs::file_type::directory ? (flags & path_search::kFolderAllowed) != 0
                                            : (flags & path_search::kFileAllowed) != 0;
}

// As many links as the kernel follows before it gives up with ELOOP.
constexpr int kMaxLinks = 40;

// The absolute path the system reaches when it opens path: every symbolic link along it is
// followed, also one whose target does not exist yet (a dangling link is where a new file would
// be created). False for a loop, too many links or a component that cannot be examined.
bool resolve(const fs::path& path, fs::path& resolved) {
    std::vector<fs::path> pending(path.begin(), path.end());
    std::reverse(pending.begin(), pending.end());
    resolved = path.root_path();
    int links = 0;
    while (!pending.empty()) {
        const fs::path element = std::move(pending.back());
        pending.pop_back();
        if (element.empty() || element == "." || element.has_root_directory()) {
            continue;
        }
        if (element == "..") {
            resolved = resolved.parent_path();
            continue;
        }
        const fs::path next = resolved / element;
        std::error_code ec;
        const fs::file_status status = fs::symlink_status(next, ec);
        if (status.type() != fs::file_type::symlink) {
            if (ec && status.type() != fs::file_type::not_found) {
                return false;
            }
            resolved = next;
            continue;
        }
        if (++links > kMaxLinks) {
            return false;
        }
        const fs::path target = fs::read_symlink(next, ec);
        if (ec) {
            return false;
        }
        if (target.has_root_directory()) {
            resolved = target.root_path();
        }
        for (auto it = target.end(); it != target.begin();) {
            pending.push_back(*--it);
        }
    }
    return true;
}

} // namespace

path_search::path_search(std::vector<fs::path> search_roots)
    : search_roots_(std::move(search_roots)) {}

path_search::path_search(std::vector<fs::path> search_roots, std::vector<fs::path> index_names)
    : search_roots_(std::move(search_roots)), index_names_(std::move(index_names)) {}

bool path_search::get_extension(const fs::path& path, std::string& out) {
    const std::string extension = path.filename().extension().string();
    if (extension.empty()) {
        return false;
    }
    out = lower_case(extension.substr(1));
    return true;
}

// The root whose object is the shortest prefix of path; relative is then the rest of path.
bool path_search::relative_below_root(const fs::path& path, fs::path& relative) const {
    fs::path prefix;
    for (auto element = path.begin(); element != path.end(); ++element) {
        prefix /= *element;
        if (!prefix.has_root_directory()) {
            continue;
        }
        for (const auto& root : search_roots_) {
            std::error_code root_ec;
            if (!fs::equivalent(root, prefix, root_ec)) {
                continue;
            }
            relative.clear();
            for (auto rest = std::next(element); rest != path.end(); ++rest) {
                if (!rest->empty()) {
                    relative /= *rest;
                }
            }
            return true;
        }
    }
    return false;
}

// Containment is judged on the path the system would actually open, every symbolic link
// followed (dangling ones too), so neither "link/.." nor a link inside a root can lead to a file
// outside the roots. The relative path keeps the caller's names ("latest/x" for a link
// "latest -> take/t5") whenever they lead to the same place.
bool path_search::is_child_of_search(const fs::path& path, fs::path& relative) const {
    relative.clear();
    if (!path.has_root_directory()) {
        return false;
    }
    fs::path resolved;
    fs::path below;
    if (!resolve(path, resolved) || !relative_below_root(resolved, below)) {
        return false;
    }
    const fs::path named = path.lexically_normal();
    fs::path named_resolved;
    fs::path named_below;
    if (resolve(named, named_resolved) && named_resolved == resolved &&
        relative_below_root(named, named_below)) {
        below = std::move(named_below);
    }
    relative = std::move(below);
    return true;
}

bool path_search::get_relative_path(const fs::path& path, fs::path& relative) const {
    return is_child_of_search(path, relative);
}

bool path_search::exists(const fs::path& path, int flags) const {
    if (!path.has_root_directory()) {
        return false;
    }
    fs::file_type type{};
    if (status_of(path, type) != presence::present || !kind_allowed(type, flags)) {
        return false;
    }
    fs::path relative;
    return (flags & kUnderRoot) == 0 || is_child_of_search(path, relative);
}

bool path_search::is_valid(const fs::path& path, int flags) const {
    if (!path.has_root_directory()) {
        return false;
    }
    fs::file_type type{};
    switch (status_of(path, type)) {
    case presence::failed:
        return false;
    case presence::present:
        if (!kind_allowed(type, flags)) {
            return false;
        }
        break;
    case presence::missing:
        if ((flags & kFileAllowed) != 0 && (flags & kParentMustExist) != 0) {
            fs::file_type parent_type{};
            if (!path.has_parent_path() ||
                status_of(path.parent_path(), parent_type) != presence::present) {
                return false;
            }
        }
        break;
    }
    fs::path relative;
    return (flags & kUnderRoot) == 0 || is_child_of_search(path, relative);
}

bool path_search::complete_valid(const std::string& name, fs::path& out, int flags) const {
    out.clear();
    const fs::path given(name);
    if (given.has_root_directory()) {
        fs::path candidate = fs::absolute(given);
        if (!is_valid(candidate, flags)) {
            return false;
        }
        out = std::move(candidate);
        return true;
    }
    for (const auto& root : search_roots_) {
        fs::path candidate = fs::absolute(root / given);
        if (is_valid(candidate, flags)) {
            out = std::move(candidate);
            return true;
        }
    }
    return false;
}

bool path_search::complete_exists(const std::string& name, fs::path& out, int flags) const {
    out.clear();
    const fs::path given(name);
    if (given.has_root_directory()) {
        fs::path candidate = fs::absolute(given);
        if (exists(candidate, flags)) {
            out = std::move(candidate);
            return true;
        }
    }
    // An absolute name joined to a root is the name itself: it is tried again with the index
    // rule.
    const int as_folder = flags ^ (kFileAllowed | kFolderAllowed);
    for (const auto& root : search_roots_) {
        fs::path candidate = root / given;
        if (!index_names_.empty() && (flags & kFileAllowed) != 0 &&
            exists(fs::absolute(candidate), as_folder)) {
            for (const auto& index : index_names_) {
                fs::file_type type{};
                if (status_of(candidate / index, type) == presence::present &&
                    type != fs::file_type::directory) {
                    candidate /= index;
                    break;
                }
            }
        }
        candidate = fs::absolute(candidate);
        if (exists(candidate, flags)) {
            out = std::move(candidate);
            return true;
        }
    }
    return false;
}

} // namespace QTX::veltra
