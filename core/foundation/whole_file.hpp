#pragma once

#include "foundation/open_descriptor.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>

namespace QTX::veltra {

struct held_name;

// Files up to this size are read whole.
inline constexpr std::uint64_t max_whole_file_size = 1'000'000'000;

// Reads a whole file of 1 byte to max_whole_file_size bytes; false (out unchanged) when it cannot
// be opened, is no regular file (a FIFO or a device is refused without waiting on it), is empty or
// too large, and false with out cleared when reading fails.
bool file_to_string(const std::filesystem::path& path, std::string& out);
// The same; on failure `why` says what went wrong, for a line that names the file: "the file is a
// FIFO, not a regular file", "the file is empty", or the system's words.
bool file_to_string(const std::filesystem::path& path, std::string& out, std::string& why);

// Replaces the whole file with the text: the text goes to a new file beside it, is synced and is
// renamed over the old one, so a failed write (full disk, size limit) leaves the old file whole
// and readers never see half a document. A replaced file keeps its access rights; a symbolic
// link is followed to the file it names. An empty text is refused before anything is touched;
// false when the new file cannot be made, written, synced or renamed, or when the path names
// something other than a regular file (a device, a pipe, a folder). Creates no folders.
// Before it makes its temporary file, it removes the stale ones of its folder (see below).
bool string_to_file(const std::filesystem::path& path, const std::string& text);
// The same; on failure `why` says what went wrong, for a line that names the file: "the file is a
// folder, not a regular file", or the system's words ("No space left on device").
bool string_to_file(const std::filesystem::path& path, const std::string& text, std::string& why);
// The same; a file that did not exist yet is made with the access rights `new_file_mode` (a
// document only its owner may read), errno set on failure.
bool string_to_file(const std::filesystem::path& path, const std::string& text,
                    mode_t new_file_mode);

// A name beside target of the temporary files' pattern (".NAME.tmp-PID-N", N new in this process)
// for a writer that creates the file itself, exclusively; no file is made. This process holds
// the name from now on (see remove_stale_temporaries) until release_temporary.
std::filesystem::path temporary_sibling_name(const std::filesystem::path& target);

// Gives up a temporary name this process holds, once its file was renamed or removed.
// rename_whole and string_to_file do it themselves; a writer that renames or removes its
// temporary file otherwise calls this after.
void release_temporary(const std::filesystem::path& temporary);

// The device and inode numbers of a file: what tells it from another file later put at its name.
struct file_identity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

// A new, empty file beside target that no one else has opened, named as the temporary files
// above are (".NAME.tmp-PID-N"), for a document written whole before it is renamed over target;
// false (errno set) when none can be made. The name is held as temporary_sibling_name's are; the
// second form also gives the file's identity, for a writer that opens it again by its name.
bool make_temporary_sibling(const std::filesystem::path& target, std::filesystem::path& temporary);
bool make_temporary_sibling(const std::filesystem::path& target, std::filesystem::path& temporary,
                            file_identity& made);

// Whether the file at path (a link not followed) is the regular file of that identity.
bool is_file(const std::filesystem::path& path, const file_identity& identity);

// Puts a temporary file written whole in place of target: syncs it, renames it over target (a
// link at target is replaced, never followed) and syncs the folder. False (errno set) when the
// sync or the rename fails, or when what is at temporary is no regular file (EINVAL; never
// waited on); the temporary file then stays for the caller to remove (and release). A renamed
// name is released.
bool rename_whole(const std::filesystem::path& temporary, const std::filesystem::path& target);

// Removes from folder the temporary files that writers of this system left when their process
// died (a crash between making the file and renaming it): names of the pattern above whose
// process no longer runs, and those bearing this process's id that it does not hold (an earlier
// process had the same id: a container's first process, or an id the system reused). The files
// another live process is writing, and those this one holds, stay.
void remove_stale_temporaries(const std::filesystem::path& folder);

// --- Through a held name (foundation/folder_walk.hpp): the file is opened relative to its held
// folder without following a link, and only when it is the very file the walk judged (device and
// inode), so nothing swapped in after the walk is ever read or written.

// The held name's object, opened with `flags` (O_NOFOLLOW and, for the open itself, O_NONBLOCK
// added: a FIFO swapped in is never waited on); closed with why in `why` when nothing was
// there, or what is there now is not what the walk found ("the file was replaced while it was
// opened"). O_TRUNC empties the file only once it is known to be the one walked.
open_descriptor open_held(const held_name& name, int flags, std::string& why);

// file_to_string for a held name.
bool file_to_string(const held_name& name, std::string& out, std::string& why);

// string_to_file for a held name: the temporary file is made in the held folder (O_EXCL) and
// renamed over the leaf there (renameat: whatever stands at the leaf then is replaced, never
// followed); a replaced file keeps the rights the walk saw, a new one gets `new_file_mode` when
// given. Stale temporaries of that folder are removed first.
bool string_to_file(const held_name& name, const std::string& text, std::string& why,
                    std::optional<mode_t> new_file_mode = std::nullopt);

// remove_stale_temporaries for a held folder (an O_PATH descriptor will do).
void remove_stale_temporaries(const open_descriptor& folder);

// Makes a rename in the held folder survive a power cut.
void sync_folder(const open_descriptor& folder);

// make_temporary_sibling in a held folder: a new, empty file beside the held name's leaf, made in
// its held folder (O_EXCL, never through a link), open for writing; its name (held as
// temporary_sibling_name's are) in `temporary`. Closed, errno set, when none can be made.
open_descriptor make_temporary_sibling(const held_name& target, std::string& temporary);

// is_file for an entry of a held folder.
bool is_file(const open_descriptor& folder, const std::string& name, const file_identity& identity);

// rename_whole inside a held folder: the temporary file there, a regular file, is synced and
// renamed over `target` there (renameat: whatever stands at target is replaced, never followed),
// then the folder is synced. False (errno set) as rename_whole; a renamed name is released.
bool rename_whole(const open_descriptor& folder, const std::string& temporary,
                  const std::string& target);

} // namespace QTX::veltra
