#include "configuration/path_search.hpp"

#include "foundation/log.hpp"
#include "foundation/log_entry.hpp"

#include <locale>
#include <system_error>
#include <utility>

namespace fs = std::filesystem;

namespace QTX::veltra {

namespace {

void log_error(const fs::path& path, const std::error_code& ec) {
    QTX::log::log_entry entry(QTX::log::log_entry::error, 0);
    entry.message << fs::filesystem_error("status", path, ec).what();
    QTX::log::log::system_log().write(entry);
}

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
        log_error(path, ec);
        return presence::failed;
    }
    return presence::present;
}

bool kind_allowed(fs::file_type type, int flags) {
    return type == fs::file_type::directory ? (flags & path_search::kFolderAllowed) != 0
                                            : (flags & path_search::kFileAllowed) != 0;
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
    const auto& ctype = std::use_facet<std::ctype<char>>(std::locale());
    std::string lower = extension.substr(1);
    ctype.tolower(lower.data(), lower.data() + lower.size());
    out = std::move(lower);
    return true;
}

// Judged on the path the system would actually open: symbolic links are resolved before the
// walk, so neither "link/.." nor a link inside a root can lead to a file outside the roots.
bool path_search::is_child_of_search(const fs::path& path, fs::path& relative) const {
    relative.clear();
    if (!path.has_root_directory()) {
        return false;
    }
    std::error_code ec;
    const fs::path resolved = fs::weakly_canonical(path, ec).lexically_normal();
    if (ec || !resolved.has_root_directory()) {
        return false;
    }
    fs::path prefix;
    for (auto element = resolved.begin(); element != resolved.end(); ++element) {
        prefix /= *element;
        if (!prefix.has_root_directory()) {
            continue;
        }
        for (const auto& root : search_roots_) {
            std::error_code root_ec;
            if (!fs::equivalent(root, prefix, root_ec)) {
                continue;
            }
            for (auto rest = std::next(element); rest != resolved.end(); ++rest) {
                if (!rest->empty()) {
                    relative /= *rest;
                }
            }
            return true;
        }
    }
    return false;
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
