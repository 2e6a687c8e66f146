#pragma once

#include <filesystem>
#include <string>
#include <sys/types.h>

namespace QTX::veltra {

// Opens path for reading only when it is a regular file (links followed), and never waits to do
// so: a FIFO without a writer, a device or a folder in its place is refused without being read,
// and, unless it is put there in the instant between the look and the open, without being opened.
// The descriptor (closed on exec, blocking reads), or -1 with the cause in `error`: the system's
// words, or "the file is a FIFO, not a regular file".
int open_regular_file(const std::filesystem::path& path, std::string& error);

// Why a file of this mode is refused, as a line names it: "the file is a FIFO, not a regular
// file".
std::string irregular_refusal(mode_t mode);

// What stands at path when it is there and is no regular file, as a line names it ("a FIFO",
// "a folder", "a device", "a socket"); empty for a regular file or nothing at all. Links are
// followed.
std::string irregular_kind(const std::filesystem::path& path);
// The same for what a walk or a descriptor already found, of this mode.
std::string irregular_kind(mode_t mode);

} // namespace QTX::veltra
