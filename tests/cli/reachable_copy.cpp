/*
 * Copies the program, its core library and the syslog shim into a fresh temporary folder and opens
 * their modes to every user. The first error stops the copying and is kept as text, with the
 * program's path left empty. environment() points the loader at the same folder, so the object
 * must outlive the programs started from it.
 */
#include "cli/reachable_copy.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>
#include <unistd.h>

namespace cli_test {

namespace fs = std::filesystem;

reachable_copy::reachable_copy() {
    std::string pattern = (fs::temp_directory_path() / "veltra-cli-copy-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        why_ = "no folder for the copy: " + std::string(std::strerror(errno));
        return;
    }
    // mkdtemp has put the real name into pattern. Kept before the copying starts, so the
    // destructor also removes a folder that was only partly filled.
    folder_ = pattern;
    const fs::path files[][2] = {
        {VELTRA_CLI, "veltra-cli"},
        {VELTRA_CORE_LIBRARY, VELTRA_CORE_SONAME},
        {VELTRA_SYSLOG_SHIM, fs::path(VELTRA_SYSLOG_SHIM).filename()},
    };
    std::error_code error;
    // mkdtemp makes the folder owner-only.
    fs::permissions(folder_, fs::perms(0755), error);
    for (const auto& [from, name] : files) {
        if (error) {
            break;
        }
        fs::copy_file(from, folder_ / name, error);
        if (!error) {
            fs::permissions(folder_ / name, fs::perms(0755), error);
        }
    }
    if (error) {
        why_ = "the program could not be copied to " + folder_.string() + ": " + error.message();
        return;
    }
    // Set last, so a path that is not empty means all three files are in place with their modes.
    program_ = (folder_ / "veltra-cli").string();
}

reachable_copy::~reachable_copy() {
    if (!folder_.empty()) {
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
}

cli_process::environment reachable_copy::environment() const {
    return {{"LD_LIBRARY_PATH", folder_.string()},
            {"LD_PRELOAD", (folder_ / fs::path(VELTRA_SYSLOG_SHIM).filename()).string()}};
}

} // namespace cli_test
