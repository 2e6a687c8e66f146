/*
 * Settles the path by looking only: variables come through the caller's reader, the disk is asked
 * just whether a candidate exists, and nothing is created.
 */
#include "manager/data_folder.hpp"

#include <filesystem>
#include <system_error>

namespace QTX::veltra {

namespace {

constexpr const char* kFallback = "data";
constexpr const char* kFolderName = "Veltra";

bool entry_exists(const std::filesystem::path& path) {
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    // A status of none means the lookup itself failed; it counts as absence, so the search moves
    // on instead of throwing.
    return status.type() != std::filesystem::file_type::none &&
           status.type() != std::filesystem::file_type::not_found;
}

} // namespace

std::string settle_data_folder(const std::string& given, const environment_reader& read) {
    if (!given.empty()) {
        return given;
    }
    std::string value;
    // Once set, this variable ends the search, even when its folder does not exist.
    if (read("VELTRA_DATA", value)) {
        return value.empty() ? kFallback : value;
    }
    struct candidate {
        const char* variable;
        const char* below;
    };
    for (const candidate c : {candidate{"VELTRA_HOME", nullptr}, candidate{"HOME", "Documents"},
                              candidate{"HOME", nullptr}}) {
        std::string root;
        if (!read(c.variable, root)) {
            continue;
        }
        // An empty HOME still counts and gives relative candidates, Documents/Veltra and then
        // Veltra.
        std::filesystem::path path(root);
        if (c.below != nullptr) {
            path /= c.below;
        }
        path /= kFolderName;
        if (entry_exists(path)) {
            return path.string();
        }
    }
    return kFallback;
}

} // namespace QTX::veltra
