#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace QTX::veltra {

struct held_name;

// A file that an export must never replace, and what it is, as a log line names it ("the take's
// stream file", "the open user database"). One kept by its name is refused in every folder too
// (a data folder's lock file, whichever folder's: replaced, it would let a second process in).
struct kept_file {
    std::filesystem::path path;
    std::string what;
    bool by_name = false;
};

// Why target must not be written over as one of the kept files ("it is the log file"); empty
// when it is none of them. Judged as below: by the name given and by the file it really is.
std::string kept_file_refusal(const std::filesystem::path& target,
                              const std::vector<kept_file>& kept);
// The same for a held name (foundation/folder_walk.hpp), judged by what the walk holds rather
// than by a path looked up again: the file found there (device and inode) and its place, the held
// folder and the name in it (a kept file not made yet, a journal, has its place too).
std::string kept_file_refusal(const held_name& target, const std::vector<kept_file>& kept);

// Why a document must not be saved at target because the name is a link that leads to a take's
// own file (its information file, stream or configuration snapshot, or a copy it keeps), which
// the save would replace though the name does not show it; empty when it is no such link.
std::string linked_take_file_refusal(const std::filesystem::path& target);

// Why an export must not write its file at target; empty when it may. Refused are a target that
// is one of the kept files, one that exists and is no regular file (a FIFO, a device, a folder),
// and a file of the system's own kinds (takes, streams, node
// configurations, databases, configuration documents and scripts), judged by the name given and
// by the file it really is: every link followed, and for a file that does not exist yet its
// folder's real path and its own name.
std::string export_target_refusal(const std::filesystem::path& target,
                                  const std::vector<kept_file>& kept);

} // namespace QTX::veltra
