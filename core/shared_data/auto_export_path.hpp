#pragma once

#include <filesystem>
#include <string>

namespace QTX::veltra {

// The automatic export's path pattern with its placeholders replaced for one take folder (which
// lies in a date folder of the take root): "{path}" the take root's name, "{date}" the date
// folder's name, "{number}" the take folder's name; in any letter case, every occurrence.
// Throws std::filesystem::filesystem_error when a folder name cannot be had; `text` then holds
// what was replaced so far.
void replace_take_placeholders(std::string& text, const std::filesystem::path& take_folder);

} // namespace QTX::veltra
