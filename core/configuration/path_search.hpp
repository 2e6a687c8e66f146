#pragma once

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

    std::vector<std::filesystem::path> search_roots_;
    std::vector<std::filesystem::path> index_names_;
    // Each root's real path (every link resolved); none for a root that was not there.
    std::vector<std::optional<std::string>> real_roots_;
};

} // namespace QTX::veltra
