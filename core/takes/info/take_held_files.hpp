#pragma once

// A take's files reached from its folder held open (take::info::folder): made, read, renamed and
// removed relative to that descriptor, so a take folder moved or swapped by someone who can
// change the folders above it is still the one written, and nothing its path names meanwhile is
// ever touched.

#include "foundation/folder_walk.hpp"
#include "foundation/open_descriptor.hpp"
#include "takes/info/take_info.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace QTX::veltra::take {

// The take's folder for one use: a copy of the held descriptor, or, for a record that holds none
// (named by a path of the caller's own: a tool, a test), that path opened now. Closed, with the
// cause in `why`, when it cannot be had.
open_descriptor folder_of(const info& record, std::string& why);

// Makes the record hold its folder from now on, opened by its path when it holds none yet.
bool hold_folder(info& record, std::string& why);

// `relative` (one of the take's file names, as its record gives them) walked from the take's
// folder, each link judged by the rule of the folder's owner; a missing last part is held in its
// folder. None with the cause in `why`.
std::optional<held_name> reach_file(const info& record, const std::filesystem::path& relative,
                                    std::string& why, bool follow_last = true);

// The take's file opened for reading: a regular file only, never waited on; closed with why.
open_descriptor open_file(const info& record, const std::filesystem::path& relative,
                          std::string& why);

// The take's file made anew and open for writing; refused when anything, a link too, stands at
// its name.
open_descriptor create_file(const info& record, const std::filesystem::path& relative,
                            std::string& why);

// What stands at the take's file name, a link not followed; none when nothing does or it cannot
// be reached.
std::optional<struct stat> file_facts(const info& record, const std::filesystem::path& relative);

// Renames one of the take's files to another of its names; whatever stands at `to` is replaced,
// never followed. The names lie in one folder of the take.
bool rename_file(const info& record, const std::filesystem::path& from,
                 const std::filesystem::path& to, std::string& why);

// Removes the take's file (a link itself, never what it leads to).
bool remove_file(const info& record, const std::filesystem::path& relative, std::string& why);

} // namespace QTX::veltra::take
