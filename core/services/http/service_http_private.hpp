#pragma once

#include "foundation/open_descriptor.hpp"

#include <filesystem>
#include <string_view>

// What the HTTP service never serves or lists, wherever it lies on the search path: user
// databases (and the journals beside them), system log documents and the installation's
// start-up script (it holds what a unit is set up with). Judged by name and, since a database or
// a log may be named anything, by the first bytes of the content.
namespace QTX::veltra::http_private {

// Bytes of a file's head that is_private_content needs.
inline constexpr std::size_t kHeadSize = 256;

// A name ending in ".db", ".sqlite" or ".sqlite3" (any case), also with "-journal", "-wal" or
// "-shm" after it, or the start-up script's name "bootstrap.lua" (any case).
bool is_private_name(const std::filesystem::path& name);
// The head of an SQLite database or of a JSON or XML system log document.
bool is_private_content(std::string_view head);
// is_private_content for the head of an open file; one that cannot be read counts as private.
bool is_private_file(const open_descriptor& file);

} // namespace QTX::veltra::http_private
