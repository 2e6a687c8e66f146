#pragma once

#include "foundation/folder_walk.hpp"
#include "foundation/open_descriptor.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace QTX::veltra {

// What a search read of the object it found, so that a caller need not ask the file system
// again: its kind (links followed) and modification time as std::filesystem tells them.
struct file_facts {
    std::filesystem::file_type type = std::filesystem::file_type::none;
    std::filesystem::file_time_type last_write_time = std::filesystem::file_time_type::min();
    // It lies in the first root, the user's own folder: by its real path, or through links the
    // folder's owner made there to what that owner owns. Read off what the search settled
    // anyway, so that a caller who must keep that folder to some users need not walk the path
    // again.
    bool in_first_root = false;
};

// What a search found and holds: reached one part at a time from a root's held descriptor,
// every link judged where it stands. It is used through its descriptors (read, served, written,
// replaced in its held folder), never opened again by `path`, which is for lines and extensions.
struct held_lookup {
    held_name held;
    // The name as a line shows it: the root as set, then the parts below it.
    std::filesystem::path path;
    // The root it was reached from.
    std::size_t root = 0;
    // Read off the walk: kind and time of what stands there; in_first_root when reached from the
    // first root, or when what was reached lies in it (judged on the held descriptor).
    file_facts facts;
};

// Resolves names given by users, scripts and requests to paths inside the search folders, and
// tells whether a path lies inside them. The roots' real paths are worked out when it is made,
// so it may be kept for many queries; everything else reads the file system at the call.
class path_search {
public:
    // Flag bits of every check.
    static constexpr int kUnderRoot = 1;
    static constexpr int kFileAllowed = 2;
    static constexpr int kFolderAllowed = 4;
    // With kFileAllowed in is_valid: a missing path passes only when its folder exists.
    static constexpr int kParentMustExist = 8;

    explicit path_search(std::vector<std::filesystem::path> search_roots);
    // index_names are looked for inside a folder when a name resolves to a folder but a file is
    // wanted.
    path_search(std::vector<std::filesystem::path> search_roots,
                std::vector<std::filesystem::path> index_names);
    // The roots of another search, with the real paths that search worked out for them, and
    // index names of its own.
    path_search(const path_search& roots_of, std::vector<std::filesystem::path> index_names);

    // The file name's extension in lower case, without the dot; false when it has none.
    static bool get_extension(const std::filesystem::path& path, std::string& out);

    // True when the path, as the system would open it (symbolic links followed, dangling ones
    // too), lies under a search root, or is reached from one through links that the root's
    // owner made to what that owner owns; relative is then the rest of it below that root, in
    // the caller's own names where they lead to the same place.
    bool is_child_of_search(const std::filesystem::path& path,
                            std::filesystem::path& relative) const;
    bool get_relative_path(const std::filesystem::path& path,
                           std::filesystem::path& relative) const;
    // Why the path, as the system would open it, lies under no search root (naming the link on
    // the way that is not followed, and why); empty when it lies under one.
    std::string outside_cause(const std::filesystem::path& path) const;

    // The absolute path exists and is of a kind the flags allow.
    bool exists(const std::filesystem::path& path, int flags) const;
    // Like exists, but a missing path passes too (a file to be created).
    bool is_valid(const std::filesystem::path& path, int flags) const;

    // The first candidate, the name itself when absolute or else joined to each root in turn,
    // that is valid (complete_valid) or exists (complete_exists, with the index rule).
    bool complete_valid(const std::string& name, std::filesystem::path& out, int flags) const;
    // With facts, complete_exists also tells what it read of the object it found.
    bool complete_exists(const std::string& name, std::filesystem::path& out, int flags,
                         file_facts* facts = nullptr) const;

    // The first candidate, as complete_exists orders them (index rule included), reached and
    // held; none with why in `refusal` (the last candidate's cause) when no candidate is there
    // and of a kind the flags allow.
    std::optional<held_lookup> hold_existing(const std::string& name, int flags,
                                             std::string* refusal = nullptr) const;
    // As complete_valid orders the candidates: a missing last part passes (a file to be made in
    // its held folder); the folders before it must be there unless `make_folders`, which makes
    // them (mode 0777 less the umask) as it walks. Needs kUnderRoot's rule always: what is held
    // lies under a root.
    std::optional<held_lookup> hold_valid(const std::string& name, int flags,
                                          std::string* refusal = nullptr,
                                          bool make_folders = false) const;
    // hold_valid's walk of a relative name below one root only.
    std::optional<held_lookup> hold_below(std::size_t root, const std::string& relative, int flags,
                                          std::string* refusal = nullptr,
                                          bool make_folders = false) const;

    const std::vector<std::filesystem::path>& roots() const { return search_roots_; }

private:
    bool relative_below_root(const std::filesystem::path& path, std::filesystem::path& relative,
                             bool resolved) const;
    bool under_a_root(std::string_view real) const;
    bool under_root(std::size_t root, std::string_view real) const;
    struct reached;
    reached reach(const std::filesystem::path& path) const;
    struct found;
    std::optional<found> look(const std::filesystem::path& path, int flags) const;
    std::optional<found> look_below(std::size_t root, const std::filesystem::path& candidate,
                                    bool try_direct, int flags) const;

    struct start_point;
    std::vector<start_point> candidates(const std::string& name) const;
    std::optional<held_lookup> hold_valid_of(const std::vector<start_point>& list, int flags,
                                             std::string* refusal, bool make_folders) const;
    std::optional<held_lookup> hold_one(const start_point& where, const std::string& relative,
                                        const walk_options& options, std::string& refusal) const;
    open_descriptor root_folder(std::size_t root) const;
    bool held_in_root(std::size_t root, const held_name& held) const;

    std::vector<std::filesystem::path> search_roots_;
    std::vector<std::filesystem::path> index_names_;
    // Each root's real path (every link resolved); none for a root that was not there.
    std::vector<std::optional<std::string>> real_roots_;
    // Each root held open from when the search was made; a root missing then is opened at use.
    std::vector<open_descriptor> root_folders_;
};

} // namespace QTX::veltra
