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

// Writes the text as the whole file (created or truncated). An empty text is refused before the
// file is touched; false when the file cannot be opened, written or closed.
bool string_to_file(const std::filesystem::path& path, const std::string& text);

} // namespace QTX::veltra
