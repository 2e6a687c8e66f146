#include "configuration/path_search.hpp"

#include "foundation/log_line.hpp"
#include "foundation/lower_case.hpp"
#include "foundation/path_time_text.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <optional>
#include <string_view>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace QTX::veltra {

namespace {

// Failures to examine a path are logged as the filesystem library words them.
void log_status_error(const fs::path& path, const std::error_code& ec) {
    QTX::log::log_error(fs::filesystem_error("status", path, ec).what());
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
        log_status_error(path, ec);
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

// What an object that is there holds and the real path the system reached it by, every link
// followed.
struct examined {
    file_facts facts;
    std::string real;
};

fs::file_type type_of(mode_t mode) {
    switch (mode & S_IFMT) {
    case S_IFREG:
        return fs::file_type::regular;
    case S_IFDIR:
        return fs::file_type::directory;
    case S_IFLNK:
        return fs::file_type::symlink;
    case S_IFBLK:
        return fs::file_type::block;
    case S_IFCHR:
        return fs::file_type::character;
    case S_IFIFO:
        return fs::file_type::fifo;
    case S_IFSOCK:
        return fs::file_type::socket;
    default:
        return fs::file_type::unknown;
    }
}

// The modification time as std::filesystem::last_write_time gives it, so times read here and
// times read there compare: a time too far ahead for the system clock reads as the minimum.
fs::file_time_type write_time_of(const struct stat& info) {
    using std::chrono::nanoseconds;
    using std::chrono::seconds;
    if (static_cast<double>(info.st_mtim.tv_sec) >=
        static_cast<double>(nanoseconds::max().count()) / 1e9) {
        return fs::file_time_type::min();
    }
    const std::chrono::sys_time<nanoseconds> time{seconds(info.st_mtim.tv_sec) +
                                                  nanoseconds(info.st_mtim.tv_nsec)};
    return fs::file_time_type::clock::from_sys(time);
}

file_facts facts_of(const struct stat& info) {
    file_facts facts;
    facts.type = type_of(info.st_mode);
    facts.last_write_time = write_time_of(info);
    return facts;
}

// The path the kernel holds for an open descriptor; empty when it names none (no /proc, or a
// name longer than a path may be).
std::string real_path_of(int fd) {
    std::array<char, PATH_MAX> real{};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t size = ::readlink(link.c_str(), real.data(), real.size());
    if (size > 0 && static_cast<std::size_t>(size) < real.size() && real[0] == '/') {
        return std::string(real.data(), static_cast<std::size_t>(size));
    }
    return {};
}

// One open of the path (a handle that reads nothing, so neither a pipe nor a device is
// touched), its kind from the handle, and the path the kernel resolved it to: a few system calls
// however deep the path, where walking it costs one per component. Missing (or reached through
// something that is no folder) answers none silently, any other failure is logged.
std::optional<examined> examine(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (error != ENOENT && error != ENOTDIR) {
            log_status_error(path, std::error_code(error, std::generic_category()));
        }
        return std::nullopt;
    }
    examined out;
    struct stat info {};
    if (::fstat(fd, &info) == 0) {
        out.facts = facts_of(info);
        out.real = real_path_of(fd);
    } else {
        log_status_error(path, std::error_code(errno, std::generic_category()));
    }
    ::close(fd);
    if (out.facts.type == fs::file_type::none) {
        return std::nullopt;
    }
    // Without /proc the library asks for each component instead.
    if (out.real.empty()) {
        std::error_code ec;
        const fs::path real = fs::canonical(path, ec);
        if (ec) {
            return std::nullopt;
        }
        out.real = real.string();
    }
    return out;
}

enum class direct_look { found, missing, unsettled };

// One open that refuses every symbolic link on the way, the last component's included
// (openat2 has no C library wrapper here). Once it succeeds nothing redirected the path, so its
// text, read plainly, is where it leads. Missing (or reached through something that is no
// folder) is settled as the ordinary open would settle it, since both walk the same components
// up to there; a link on the way, a kernel without openat2 or any other failure is left to the
// ordinary open, which also words its failures.
direct_look open_without_links(const fs::path& path, file_facts& facts) {
    // A kernel that lacks the call lacks it for good: no call is spent on asking again.
    static std::atomic<bool> lacking{false};
    if (lacking.load(std::memory_order_relaxed)) {
        return direct_look::unsettled;
    }
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS;
    const auto fd =
        static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how));
    if (fd < 0) {
        const int error = errno;
        if (error == ENOSYS) {
            lacking.store(true, std::memory_order_relaxed);
        }
        return error == ENOENT || error == ENOTDIR ? direct_look::missing : direct_look::unsettled;
    }
    struct stat info {};
    const bool read = ::fstat(fd, &info) == 0;
    ::close(fd);
    if (!read) {
        return direct_look::unsettled;
    }
    facts = facts_of(info);
    return direct_look::found;
}

// The real path of a root; none while it is not there.
std::optional<std::string> real_root(const fs::path& root) {
    std::error_code ec;
    const fs::path real = fs::canonical(root, ec);
    if (ec) {
        return std::nullopt;
    }
    return real.string();
}

// `path` is `root` or lies below it; both are real paths, so text decides.
bool text_below(std::string_view path, std::string_view root) {
    if (!path.starts_with(root)) {
        return false;
    }
    return path.size() == root.size() || root.ends_with('/') || path[root.size()] == '/';
}

// Read as plain text, the path never climbs above where it starts ("a/../b" stays, "a/../../b"
// does not).
bool climbs_nowhere(std::string_view path) {
    std::size_t depth = 0;
    while (!path.empty()) {
        const std::size_t end = path.find('/');
        const std::string_view segment = path.substr(0, end);
        path.remove_prefix(end == std::string_view::npos ? path.size() : end + 1);
        if (segment.empty() || segment == ".") {
            continue;
        }
        if (segment != "..") {
            ++depth;
        } else if (depth-- == 0) {
            return false;
        }
    }
    return true;
}

// Read as plain text, the path names every folder on the way by name: no "", "." or "..".
bool names_each_step(std::string_view path) {
    return path.find("//") == std::string_view::npos &&
           path.find("/./") == std::string_view::npos &&
           path.find("/../") == std::string_view::npos && !path.ends_with("/.") &&
           !path.ends_with("/..");
}

std::string quoted(const fs::path& path) {
    return '"' + to_string(path) + '"';
}

// A place links are followed into: a root's real path, or where a link its owner made there led,
// named as the root names it.
struct area {
    std::string real;
    fs::path named;
    std::size_t root;
    std::optional<uid_t> owner;
};

std::optional<uid_t> owner_of(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return std::nullopt;
    }
    return info.st_uid;
}

const area* area_holding(const std::vector<area>& areas, std::string_view real) {
    for (const auto& place : areas) {
        if (text_below(real, place.real)) {
            return &place;
        }
    }
    return nullptr;
}

fs::path named_in(const area& place, const fs::path& real) {
    const fs::path rest = real.lexically_relative(place.real);
    return rest.empty() || rest == "." ? place.named : place.named / rest;
}

// Where the link at `at` leads, as a real path, and who owns what stands there. A link made for
// a file still to come (a log kept elsewhere, say) leads into the folder the file would be made
// in: that folder is what stands there. False, with the cause in `error`, when it leads nowhere.
bool follow(const fs::path& at, const fs::path& target, fs::path& real, struct stat& reached,
            std::error_code& error) {
    if (::stat(at.c_str(), &reached) == 0) {
        real = fs::canonical(at, error);
        return !error;
    }
    error = std::error_code(errno, std::generic_category());
    const fs::path made = target.has_root_directory() ? target : at.parent_path() / target;
    const fs::path name = made.filename();
    struct stat there {};
    if (error != std::errc::no_such_file_or_directory || name.empty() || name == "." ||
        name == ".." || ::lstat(made.c_str(), &there) == 0 ||
        ::stat(made.parent_path().c_str(), &reached) != 0 || !S_ISDIR(reached.st_mode)) {
        return false;
    }
    real = fs::canonical(made.parent_path(), error) / name;
    return !error;
}

// Why a link in a place its owner keeps is not followed as the owner's own, empty when it is and
// `real` then the real path it leads to (the owner made it and owns what it leads to, as a web
// server's "follow links only when the owners match" has it).
std::string distrust(const area& place, const struct stat& link, const fs::path& at,
                     const fs::path& target, fs::path& real) {
    if (!place.owner || link.st_uid != *place.owner) {
        return quoted(at) + " is a link that the owner of " + quoted(place.named) + " did not make";
    }
    struct stat reached {};
    std::error_code error;
    if (!follow(at, target, real, reached, error)) {
        return quoted(at) + " is a link to " + quoted(target) +
               ", which cannot be reached: " + error.message();
    }
    if (reached.st_uid != *place.owner) {
        return quoted(at) + " is a link to " + quoted(target) + ", which another user owns";
    }
    return {};
}

// The absolute name as the system reads it, less the parts that change nothing ("" and "."); ".."
// is kept, for the walk to take where the system does, after a link too.
std::string plain_spelling(const fs::path& absolute) {
    std::string out;
    for (const auto& part : absolute.relative_path()) {
        if (!part.empty() && part != ".") {
            out += '/';
            out += part.native();
        }
    }
    return out.empty() ? "/" : out;
}

// A root held for the walks below it; closed while it is not there.
open_descriptor open_root(const fs::path& root) {
    std::string ignored;
    return open_start_folder(fs::absolute(root).string(), ignored);
}

walk_options must_exist() {
    walk_options options;
    options.may_be_missing = false;
    return options;
}

walk_options may_be_missing(bool make_folders) {
    walk_options options;
    options.make_folders = make_folders;
    return options;
}

} // namespace

struct path_search::reached {
    // Where the system opens the path.
    fs::path real;
    // The same place as the root it is reached through names it (through the links followed).
    fs::path named;
    // The root it is reached through; none outside every root.
    std::optional<std::size_t> root;
    bool in_first_root = false;
    // Why it lies outside every root.
    std::string refusal;
};

struct path_search::found {
    file_facts facts;
    // Under a root, or no root was asked for.
    bool under = false;
    // Settled by the open that refuses links.
    bool direct = false;
};

path_search::path_search(std::vector<fs::path> search_roots)
    : path_search(std::move(search_roots), {}) {}

path_search::path_search(std::vector<fs::path> search_roots, std::vector<fs::path> index_names)
    : search_roots_(std::move(search_roots)), index_names_(std::move(index_names)) {
    real_roots_.reserve(search_roots_.size());
    root_folders_.reserve(search_roots_.size());
    for (const auto& root : search_roots_) {
        real_roots_.push_back(real_root(root));
        root_folders_.push_back(open_root(root));
    }
}

path_search::path_search(const path_search& roots_of, std::vector<fs::path> index_names)
    : search_roots_(roots_of.search_roots_), index_names_(std::move(index_names)),
      real_roots_(roots_of.real_roots_) {
    root_folders_.reserve(roots_of.root_folders_.size());
    for (const auto& folder : roots_of.root_folders_) {
        root_folders_.push_back(folder.duplicate());
    }
}

// A root that was missing when the search was made counts once it is there.
bool path_search::under_a_root(std::string_view real) const {
    for (std::size_t i = 0; i < search_roots_.size(); ++i) {
        if (under_root(i, real)) {
            return true;
        }
    }
    return false;
}

bool path_search::under_root(std::size_t root, std::string_view real) const {
    const auto real_root_text =
        real_roots_[root] ? real_roots_[root] : real_root(search_roots_[root]);
    return real_root_text && text_below(real, *real_root_text);
}

bool path_search::get_extension(const fs::path& path, std::string& out) {
    const std::string extension = path.filename().extension().string();
    if (extension.empty()) {
        return false;
    }
    out = lower_case(extension.substr(1));
    return true;
}

// The root whose object is the shortest prefix of path; relative is then the rest of path. A
// path with every link resolved matches a root by its real path alone; the caller's own names
// may reach a root through a link, so they are compared by identity.
bool path_search::relative_below_root(const fs::path& path, fs::path& relative,
                                      bool resolved) const {
    fs::path prefix;
    for (auto element = path.begin(); element != path.end(); ++element) {
        prefix /= *element;
        if (!prefix.has_root_directory()) {
            continue;
        }
        for (std::size_t i = 0; i < search_roots_.size(); ++i) {
            const auto real = real_roots_[i] ? real_roots_[i] : real_root(search_roots_[i]);
            if (!real) {
                continue;
            }
            std::error_code root_ec;
            if (prefix.native() != *real &&
                (resolved || !fs::equivalent(search_roots_[i], prefix, root_ec))) {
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
// outside the roots, unless the root's owner made the link and owns what it leads to: that is
// the owner's own, wherever it lies. The relative path keeps the caller's names ("latest/x" for
// a link "latest -> take/t5") whenever they lead to the same place.
bool path_search::is_child_of_search(const fs::path& path, fs::path& relative) const {
    relative.clear();
    if (!path.has_root_directory()) {
        return false;
    }
    const reached way = reach(path);
    fs::path below;
    if (!way.root || !relative_below_root(way.named, below, true)) {
        return false;
    }
    const fs::path named = path.lexically_normal();
    fs::path named_below;
    if (reach(named).real == way.real && relative_below_root(named, named_below, false)) {
        below = std::move(named_below);
    }
    relative = std::move(below);
    return true;
}

std::string path_search::outside_cause(const fs::path& path) const {
    if (!path.has_root_directory()) {
        return "a relative name";
    }
    return reach(path).refusal;
}

// The walk the system makes when it opens the path, one component at a time, so that each link
// is met where it stands and judged by who made it.
path_search::reached path_search::reach(const fs::path& path) const {
    reached out;
    std::vector<area> areas;
    for (std::size_t i = 0; i < search_roots_.size(); ++i) {
        if (const auto real = real_roots_[i] ? real_roots_[i] : real_root(search_roots_[i])) {
            areas.push_back({*real, *real, i, owner_of(*real)});
        }
    }
    std::vector<fs::path> pending(path.begin(), path.end());
    std::reverse(pending.begin(), pending.end());
    fs::path resolved = path.root_path();
    std::string distrusted;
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
        struct stat link {};
        if (::lstat(next.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) {
            resolved = next;
            continue;
        }
        std::error_code ec;
        const fs::path target = fs::read_symlink(next, ec);
        if (++links > kMaxLinks || ec) {
            out.refusal = quoted(next) + " is a link that cannot be followed: " +
                          (ec ? ec.message() : std::strerror(ELOOP));
            return out;
        }
        // A link that stands where a place itself stood (a root replaced by a link) is no link
        // made inside that place.
        if (const area* from = area_holding(areas, resolved.native())) {
            fs::path real;
            std::string why = distrust(*from, link, next, target, real);
            if (why.empty()) {
                areas.push_back({real.native(), named_in(*from, next), from->root, from->owner});
                resolved = std::move(real);
                continue;
            }
            distrusted = std::move(why);
        }
        if (target.has_root_directory()) {
            resolved = target.root_path();
        }
        for (auto it = target.end(); it != target.begin();) {
            pending.push_back(*--it);
        }
    }
    out.real = resolved;
    if (const area* in = area_holding(areas, resolved.native())) {
        out.root = in->root;
        out.named = named_in(*in, resolved);
        out.in_first_root = std::ranges::any_of(areas, [&](const area& place) {
            return place.root == 0 && text_below(resolved.native(), place.real);
        });
        return out;
    }
    out.refusal =
        distrusted.empty() ? quoted(path) + " leads out of the search folders" : distrusted;
    return out;
}

bool path_search::get_relative_path(const fs::path& path, fs::path& relative) const {
    return is_child_of_search(path, relative);
}

// The object a path names, every link followed, and whether it lies under a root.
std::optional<path_search::found> path_search::look(const fs::path& path, int flags) const {
    auto object = examine(path);
    if (!object) {
        return std::nullopt;
    }
    object->facts.in_first_root = !search_roots_.empty() && under_root(0, object->real);
    bool under = (flags & kUnderRoot) == 0 || under_a_root(object->real);
    // Only a link on the way can place it otherwise than its real path does.
    if (!search_roots_.empty() && (!under || !object->facts.in_first_root)) {
        const reached way = reach(path);
        under = under || way.root.has_value();
        object->facts.in_first_root = object->facts.in_first_root || way.in_first_root;
    }
    return found{object->facts, under, false};
}

// A candidate that reads as a root's real path followed by a part that climbs nowhere, opened
// without meeting a link, is that text: under the root, with no need to ask the system where it
// led. Anything else (a root that is a link or was missing when the search was made, a link on
// the way, a name that climbs) is looked at as the system opens it and judged by where it leads.
std::optional<path_search::found> path_search::look_below(std::size_t root,
                                                          const fs::path& candidate,
                                                          bool try_direct, int flags) const {
    const auto& real = real_roots_[root];
    const std::string_view text = candidate.native();
    if (try_direct && real && text_below(text, *real) &&
        climbs_nowhere(text.substr(std::min(real->size(), text.size())))) {
        file_facts facts;
        switch (open_without_links(candidate, facts)) {
        case direct_look::found:
            // No link on the way: the name, read plainly, is the real path. The first root
            // holds what lies below it, and may lie inside another root.
            facts.in_first_root =
                root == 0 ||
                (names_each_step(text) ? under_root(0, text)
                                       : under_root(0, candidate.lexically_normal().native()));
            return found{facts, true, true};
        case direct_look::missing:
            return std::nullopt;
        case direct_look::unsettled:
            break;
        }
    }
    return look(candidate, flags);
}

bool path_search::exists(const fs::path& path, int flags) const {
    if (!path.has_root_directory()) {
        return false;
    }
    const auto object = look(path, flags);
    return object && kind_allowed(object->facts.type, flags) && object->under;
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

bool path_search::complete_exists(const std::string& name, fs::path& out, int flags,
                                  file_facts* facts) const {
    out.clear();
    const auto take = [&](fs::path& candidate, const found& object) {
        out = std::move(candidate);
        if (facts != nullptr) {
            *facts = object.facts;
        }
        return true;
    };
    const fs::path given(name);
    if (given.has_root_directory()) {
        fs::path candidate = fs::absolute(given);
        if (const auto object = look(candidate, flags);
            object && kind_allowed(object->facts.type, flags) && object->under) {
            return take(candidate, *object);
        }
    }
    // An absolute name joined to a root is the name itself: it is tried again with the index
    // rule. Each candidate is examined once; a folder is then looked into for an index file.
    const bool by_index = !index_names_.empty() && (flags & kFileAllowed) != 0;
    const int as_folder = flags ^ (kFileAllowed | kFolderAllowed);
    for (std::size_t root = 0; root < search_roots_.size(); ++root) {
        fs::path candidate = fs::absolute(search_roots_[root] / given);
        auto object = look_below(root, candidate, true, flags);
        if (!object) {
            continue;
        }
        if (by_index && object->under && kind_allowed(object->facts.type, as_folder)) {
            for (const auto& index : index_names_) {
                auto inner = look_below(root, candidate / index, object->direct, flags);
                if (inner && inner->facts.type != fs::file_type::directory) {
                    candidate /= index;
                    object = std::move(inner);
                    break;
                }
            }
        }
        if (kind_allowed(object->facts.type, flags) && object->under) {
            return take(candidate, *object);
        }
    }
    return false;
}

// Where a candidate is walked from: a root and the parts below it.
struct path_search::start_point {
    std::size_t root;
    std::string relative;
};

open_descriptor path_search::root_folder(std::size_t root) const {
    return root_folders_[root].is_open() ? root_folders_[root].duplicate()
                                         : open_root(search_roots_[root]);
}

// An absolute name is walked from the root it names (by the root's name as set or its real
// path); one that reaches a root only through links, or that climbs out of the root it names, is
// also placed where the system's path leads (reach()), named as that root names it. A relative
// name is tried below each root in turn.
std::vector<path_search::start_point> path_search::candidates(const std::string& name) const {
    std::vector<start_point> out;
    const fs::path given(name);
    if (!given.has_root_directory()) {
        for (std::size_t root = 0; root < search_roots_.size(); ++root) {
            out.push_back({root, name});
        }
        return out;
    }
    const std::string spelt = plain_spelling(fs::absolute(given));
    const auto add = [&](std::size_t root, std::string_view below) {
        while (below.starts_with('/')) {
            below.remove_prefix(1);
        }
        for (const auto& known : out) {
            if (known.root == root && known.relative == below) {
                return;
            }
        }
        out.push_back({root, std::string(below)});
    };
    for (std::size_t root = 0; root < search_roots_.size() && out.empty(); ++root) {
        const std::string set =
            plain_spelling(fs::absolute(search_roots_[root]).lexically_normal());
        const auto real = real_roots_[root] ? real_roots_[root] : real_root(search_roots_[root]);
        for (const std::string* text : {&set, real ? &*real : nullptr}) {
            if (text != nullptr && text_below(spelt, *text)) {
                add(root, std::string_view(spelt).substr(std::min(spelt.size(), text->size())));
                break;
            }
        }
    }
    if (!out.empty() && climbs_nowhere(out.front().relative)) {
        return out;
    }
    const reached way = reach(fs::path(spelt));
    if (way.root) {
        const auto real =
            real_roots_[*way.root] ? real_roots_[*way.root] : real_root(search_roots_[*way.root]);
        if (real) {
            const fs::path below = way.named.lexically_relative(*real);
            add(*way.root, below == "." ? std::string() : below.string());
        }
    }
    return out;
}

std::optional<held_lookup> path_search::hold_one(const start_point& where,
                                                 const std::string& relative,
                                                 const walk_options& options,
                                                 std::string& refusal) const {
    const open_descriptor start = root_folder(where.root);
    const fs::path root_name = fs::absolute(search_roots_[where.root]);
    const std::string shown = root_name.string();
    if (!start.is_open()) {
        refusal = quoted(root_name) + " is no folder that can be opened";
        return std::nullopt;
    }
    walk_options walk = options;
    walk.shown = shown;
    walk.places = "the search folders";
    auto held = walk_below(start, relative, walk, refusal);
    if (!held) {
        return std::nullopt;
    }
    held_lookup out;
    out.path = (root_name / fs::path(relative).relative_path()).lexically_normal();
    if (out.path.filename().empty() && out.path.has_parent_path()) {
        out.path = out.path.parent_path();
    }
    out.root = where.root;
    if (held->facts) {
        out.facts = facts_of(*held->facts);
    }
    out.held = std::move(*held);
    out.facts.in_first_root = where.root == 0 || held_in_root(0, out.held);
    return out;
}

// Where the kernel holds what a walk reached (the object, or the folder a missing one would be
// made in), so a name swapped after the walk cannot move it: a root may lie inside another, and
// a link of a later root may lead into the first. What cannot be placed counts as inside.
bool path_search::held_in_root(std::size_t root, const held_name& held) const {
    const int fd = held.object.is_open() ? held.object.get() : held.folder.get();
    const std::string real = real_path_of(fd);
    return real.empty() || under_root(root, real);
}

std::optional<held_lookup> path_search::hold_existing(const std::string& name, int flags,
                                                      std::string* refusal) const {
    std::string why = quoted(fs::path(name)) + " is in no search folder";
    const bool by_index = !index_names_.empty() && (flags & kFileAllowed) != 0;
    const int as_folder = flags ^ (kFileAllowed | kFolderAllowed);
    for (const start_point& where : candidates(name)) {
        auto hit = hold_one(where, where.relative, must_exist(), why);
        if (!hit) {
            continue;
        }
        if (by_index && kind_allowed(hit->facts.type, as_folder)) {
            for (const auto& index : index_names_) {
                std::string ignored;
                auto inner = hold_one(where, (fs::path(where.relative) / index).string(),
                                      must_exist(), ignored);
                if (inner && inner->facts.type != fs::file_type::directory) {
                    hit = std::move(inner);
                    break;
                }
            }
        }
        if (kind_allowed(hit->facts.type, flags)) {
            return hit;
        }
        why = quoted(hit->path) + (hit->facts.type == fs::file_type::directory
                                       ? " is a folder"
                                       : " is of a kind not wanted here");
    }
    if (refusal != nullptr) {
        *refusal = std::move(why);
    }
    return std::nullopt;
}

std::optional<held_lookup> path_search::hold_valid(const std::string& name, int flags,
                                                   std::string* refusal, bool make_folders) const {
    return hold_valid_of(candidates(name), flags, refusal, make_folders);
}

std::optional<held_lookup> path_search::hold_below(std::size_t root, const std::string& relative,
                                                   int flags, std::string* refusal,
                                                   bool make_folders) const {
    if (root >= search_roots_.size()) {
        if (refusal != nullptr) {
            *refusal = "there is no such search folder";
        }
        return std::nullopt;
    }
    return hold_valid_of({{root, relative}}, flags, refusal, make_folders);
}

std::optional<held_lookup> path_search::hold_valid_of(const std::vector<start_point>& list,
                                                      int flags, std::string* refusal,
                                                      bool make_folders) const {
    std::string why = "the name is in no search folder";
    for (const start_point& where : list) {
        auto hit = hold_one(where, where.relative, may_be_missing(make_folders), why);
        if (hit && (!hit->held.facts || kind_allowed(hit->facts.type, flags))) {
            return hit;
        }
        if (hit) {
            why = hit->facts.type == fs::file_type::directory ? "it is a folder"
                  : hit->facts.type == fs::file_type::regular ? "it is a file"
                                                              : "it is no regular file";
        }
    }
    if (refusal != nullptr) {
        *refusal = std::move(why);
    }
    return std::nullopt;
}

} // namespace QTX::veltra
