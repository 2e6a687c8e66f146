#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace QTX::veltra {

// Files up to this size are read whole.
inline constexpr std::uint64_t max_whole_file_size = 1'000'000'000;

// Reads a whole file of 1 byte to max_whole_file_size bytes; false (out unchanged) when it cannot
// be opened, is empty or too large, and false with out cleared when reading fails.
bool file_to_string(const std::filesystem::path& path, std::string& out);

// Replaces the whole file with the text: the text goes to a new file beside it, is synced and is
// renamed over the old one, so a failed write (full disk, size limit) leaves the old file whole
// and readers never see half a document. A replaced file keeps its access rights; a symbolic
// link is followed to the file it names. An empty text is refused before anything is touched;
// false when the new file cannot be made, written, synced or renamed, or when the path names
// something other than a regular file (a device, a pipe, a folder). Creates no folders.
bool string_to_file(const std::filesystem::path& path, const std::string& text);

} // namespace QTX::veltra
