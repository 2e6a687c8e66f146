#pragma once

// Opening what the plug-in registry loads code from. A plug-in runs as this process's user, so
// its file and its folder must belong to that user or root and be writable by no one else (the
// rule the dynamic loader and sshd apply to what they load): whoever else could change them
// could run code as this user. The checks look at what was opened, and the library is loaded
// from that descriptor, so nothing can be swapped in between the look and the load.

#include "foundation/open_descriptor.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace QTX::veltra {

// The plug-in folder, opened; a closed descriptor with why in `refusal` when it may hold no
// code this process runs. A folder that cannot be opened throws the file-system error.
open_descriptor open_plugin_folder(const std::filesystem::path& folder, std::string& refusal);
// The same for a folder already reached (any descriptor of it, O_PATH will do); `shown` names it
// in the error thrown when it cannot be opened for listing.
open_descriptor open_plugin_folder(const open_descriptor& reached,
                                   const std::filesystem::path& shown, std::string& refusal);

// The names of the regular files (links followed) in the opened folder, as the folder lists
// them: read from the descriptor, so the folder listed is the one that was judged.
std::vector<std::string> plugin_file_names(const open_descriptor& folder);

// The entry `name` of the opened folder (links followed), opened for reading; a closed descriptor
// with why in `refusal` when it cannot be opened or may hold no code this process runs.
open_descriptor open_plugin_file(const open_descriptor& folder, const std::filesystem::path& name,
                                 std::string& refusal);

// A file name under which the dynamic loader opens the file the descriptor holds, one that no
// earlier call gave in this process. The loader answers a name it has seen before with the
// library it loaded under that name (or under a name it added when that library was asked for
// again), whatever the name leads to now, and descriptor numbers are reused. Under a new name it
// opens the file, and answers with a library already loaded only when that is the very file
// (device and inode): what loads is the file that was checked.
std::string loader_name(const open_descriptor& file);

} // namespace QTX::veltra
