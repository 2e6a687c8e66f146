// The search path every file name given by a user, a script or a request is resolved against:
// the take folder first, then the folders the manager set.
#include "configuration/configuration_io.hpp"
#include "configuration/path_search.hpp"
#include "foundation/log_line.hpp"
#include "foundation/path_time_text.hpp"
#include "foundation/quote.hpp"
#include "shared_data/shared_data.hpp"

#include <boost/algorithm/string/replace.hpp>
#include <system_error>
#include <utility>

namespace fs = std::filesystem;

namespace QTX::veltra {

namespace {

constexpr int kFile = path_search::kUnderRoot | path_search::kFileAllowed;
constexpr int kFolder = path_search::kUnderRoot | path_search::kFolderAllowed;

constexpr const char* kConfFolderSetting = "kavrel_conf";
constexpr const char* kConfPathSetting = "kavrel_conf_path";
constexpr const char* kConfPathDefault = "conf/{path}/{name}";

bool already_listed(const fs::path& folder, const std::vector<fs::path>& list) {
    for (const auto& entry : list) {
        std::error_code error;
        if (fs::equivalent(folder, entry, error)) {
            return true;
        }
    }
    return false;
}

// Why a write cannot use a name of the first folder of the search because of a link on the way
// that is not followed; empty when none stands in its way.
std::string refused_link(const path_search& search, const fs::path& path) {
    std::error_code error;
    if (!fs::exists(search.roots().front(), error)) {
        return {};
    }
    return search.outside_cause(path);
}

// What stands at a name of the first folder of the search that a write cannot use there; empty
// when the name is free. A file written under such a name must not land in a later folder's file
// of that name (the installation's), where it would be reported as done but found nowhere the
// user looks, or read back in place of the user's own.
std::string unusable_occupant(const fs::path& path) {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(path, error);
    if (error && status.type() != fs::file_type::not_found) {
        return "it cannot be examined: " + error.message();
    }
    switch (status.type()) {
    case fs::file_type::not_found:
        return {};
    case fs::file_type::directory:
        return "it is a folder";
    case fs::file_type::regular:
        return "it is a file";
    case fs::file_type::symlink:
        return "it is a link";
    default:
        return "it is no regular file";
    }
}

} // namespace

std::vector<fs::path> shared_data::get_search_path() const {
    std::lock_guard lock(path_mutex);
    return search_path;
}

bool shared_data::set_search_path(const std::vector<fs::path>& folders) {
    try {
        fs::path take;
        {
            std::lock_guard lock(path_mutex);
            take = take_path;
        }
        // Built aside and swapped in whole, so a lookup on another thread sees the old list or
        // the new one, never a half-built or empty one.
        std::vector<fs::path> list;
        if (!take.empty()) {
            list.push_back(take);
        }
        for (const auto& folder : folders) {
            if (folder.empty() || already_listed(folder, list)) {
                continue;
            }
            std::error_code error;
            fs::path canonical = fs::canonical(folder, error);
            list.push_back(error ? folder : std::move(canonical));
        }
        const bool result = !list.empty();
        auto made = std::make_shared<const path_search>(list);
        std::lock_guard lock(path_mutex);
        search_path = std::move(list);
        search = std::move(made);
        return result;
    } catch (const fs::filesystem_error& e) {
        log::log_line(log::log_entry::error, e.what());
        return false;
    }
}

bool shared_data::set_take_path(const fs::path& new_take_path) {
    std::vector<fs::path> list;
    fs::path old_take_path;
    {
        std::lock_guard lock(path_mutex);
        list = search_path;
        old_take_path = std::exchange(take_path, new_take_path);
    }
    if (!list.empty()) {
        // The take folder stands first exactly as it was set; the last one gives way to the new.
        try {
            if (old_take_path == list.front() || fs::equivalent(old_take_path, list.front())) {
                list.erase(list.begin());
            }
        } catch (const fs::filesystem_error& e) {
            log::log_line(log::log_entry::error, e.what());
        }
    }
    return set_search_path(list);
}

std::shared_ptr<const path_search> shared_data::current_search() const {
    std::lock_guard lock(path_mutex);
    return search;
}

bool shared_data::file_exists(const std::string& name, fs::path& out) const {
    file_facts ignored;
    return file_exists(name, out, ignored);
}

bool shared_data::file_exists(const std::string& name, fs::path& out, file_facts& facts) const {
    const auto found = current_search();
    return found && !found->roots().empty() && found->complete_exists(name, out, kFile, &facts);
}

bool shared_data::file_exists(const std::string& name, fs::path& out, file_facts& facts,
                              const std::vector<fs::path>& index_names) const {
    const auto found = current_search();
    return found && !found->roots().empty() &&
           path_search(*found, index_names).complete_exists(name, out, kFile, &facts);
}

bool shared_data::folder_exists(const std::string& name, fs::path& out) const {
    const auto found = current_search();
    return found && !found->roots().empty() && found->complete_exists(name, out, kFolder);
}

bool shared_data::path_valid(const std::string& name, fs::path& out, bool is_file,
                             std::string& extension, bool may_be_missing) const {
    const auto found_search = current_search();
    if (!found_search || found_search->roots().empty()) {
        return false;
    }
    // A place that need not exist yet (a file or folder to be made); with may_be_missing a
    // missing file also needs its folder to exist.
    const int mode =
        (is_file ? kFile : kFolder) | (may_be_missing ? path_search::kParentMustExist : 0);
    bool found = found_search->complete_valid(name, out, mode);
    if (fs::path(name).is_relative()) {
        const fs::path first = fs::absolute(found_search->roots().front() / name);
        if (out != first) {
            // A link refused is named whether or not another folder offered the name; what
            // merely stands there only when another folder's name would be used in its place.
            std::string cause = refused_link(*found_search, first);
            if (cause.empty() && found) {
                cause = unusable_occupant(first);
            }
            if (!cause.empty()) {
                log::log_line(log::log_entry::error, "failed to use path name ",
                              basic_quote<fs::path>(first), ": ", cause,
                              "; no other search folder is used in its place");
                out.clear();
                found = false;
            }
        }
    }
    if (found && is_file) {
        path_search::get_extension(out, extension);
    }
    return found;
}

bool shared_data::file_relative(const std::string& name, fs::path& out) const {
    const auto found = current_search();
    return found && !found->roots().empty() && found->get_relative_path(fs::path(name), out);
}

std::string shared_data::configured_file_name(const std::string& name) {
    std::string folder;
    if (!read_system_value<std::string>(kConfFolderSetting, folder) || folder.empty()) {
        return {};
    }
    const fs::path file_name = fs::path(name).filename();
    std::string pattern;
    if (!read_system_value<std::string>(kConfPathSetting, pattern) || pattern.empty()) {
        pattern = kConfPathDefault;
    }
    boost::algorithm::ireplace_all(pattern, "{path}", folder);
    boost::algorithm::ireplace_all(pattern, "{name}", to_string(file_name));
    return pattern;
}

bool shared_data::config_file_exists(const std::string& name, fs::path& out) {
    if (const std::string configured = configured_file_name(name);
        !configured.empty() && file_exists(configured, out)) {
        return true;
    }
    return file_exists(name, out);
}

std::optional<held_lookup> shared_data::hold_config_file(const std::string& name) {
    if (const std::string configured = configured_file_name(name); !configured.empty()) {
        if (auto found = hold_file(configured)) {
            return found;
        }
    }
    return hold_file(name);
}

std::optional<held_lookup> shared_data::hold_file(const std::string& name,
                                                  const std::vector<fs::path>& index_names) const {
    const auto found = current_search();
    if (!found || found->roots().empty()) {
        return std::nullopt;
    }
    return index_names.empty() ? found->hold_existing(name, kFile)
                               : path_search(*found, index_names).hold_existing(name, kFile);
}

std::optional<held_lookup> shared_data::hold_folder(const std::string& name) const {
    const auto found = current_search();
    return found && !found->roots().empty() ? found->hold_existing(name, kFolder) : std::nullopt;
}

std::optional<held_lookup> shared_data::hold_path(const std::string& name, bool is_file,
                                                  std::string& extension, bool make_folders) const {
    const auto found_search = current_search();
    if (!found_search || found_search->roots().empty()) {
        return std::nullopt;
    }
    const int flags = is_file ? kFile : kFolder;
    std::string refusal;
    // A relative name is only ever written in the first folder: in a later one (the
    // installation's) it would be reported as done but found nowhere the user looks.
    auto found = fs::path(name).is_relative()
                     ? found_search->hold_below(0, name, flags, &refusal, make_folders)
                     : found_search->hold_valid(name, flags, &refusal, make_folders);
    if (!found && fs::path(name).is_relative()) {
        log::log_line(log::log_entry::error, "failed to use path name ",
                      basic_quote<fs::path>(fs::absolute(found_search->roots().front() / name)),
                      ": ", refusal, "; no other search folder is used in its place");
        return std::nullopt;
    }
    if (found && is_file) {
        path_search::get_extension(found->path, extension);
    }
    return found;
}

} // namespace QTX::veltra
