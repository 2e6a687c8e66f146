/*
 * Finds where the running program, or the library that holds this code, lies on disk and derives
 * installation folders from that path. One of the two init calls comes first and stores the path
 * in a process-wide cache; while the cache is empty, lookups return copies of the caller's
 * defaults. Folder lookups cut the file name and then its folder off the cached path to get the
 * prefix, and append a name to it. Results are malloc'ed strings for the caller to free, or null.
 * The cache has no lock, so an init must not overlap a lookup.
 */
#include "foundation/binreloc.hpp"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* kExeLink = "/proc/self/exe";
constexpr const char* kMapsPath = "/proc/self/maps";
constexpr std::size_t kPathBufferSize = 4095;
constexpr std::string_view kExecutableMapping = " r-xp ";
constexpr std::string_view kDeletedSuffix = " (deleted)";

// The cached path, owned here. A later init frees the earlier one: lookups only hand out copies.
char* exe = nullptr;

// Takes ownership of path, which must come from malloc or be null; null sends the lookups back to
// their defaults.
void set_cache(char* path) {
    std::free(exe);
    exe = path;
}

char* copy_of(std::string_view text) {
    auto* out = static_cast<char*>(std::malloc(text.size() + 1));
    if (out != nullptr) {
        std::memcpy(out, text.data(), text.size());
        out[text.size()] = '\0';
    }
    return out;
}

char* copy_or_null(const char* text) {
    return text == nullptr ? nullptr : copy_of(text);
}

// Clears the cache as well, so a failed init does not leave an earlier path in force. The code is
// stored only when the caller passed a place for it.
int fail_init(int* error, int code) {
    if (error != nullptr) {
        *error = code;
    }
    set_cache(nullptr);
    return 0;
}

// The path from the first "/" of a maps line naming an executable mapping of a file.
bool mapped_file(std::string_view line, std::string_view& file) {
    const auto slash = line.find('/');
    if (line.find(kExecutableMapping) == std::string_view::npos ||
        slash == std::string_view::npos) {
        return false;
    }
    file = line.substr(slash);
    return true;
}

bool parse_address(std::string_view hex, std::uintptr_t& out) {
    if (hex.empty()) {
        return false;
    }
    const std::string text(hex);
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 16);
    if (end != text.c_str() + text.size()) {
        return false;
    }
    out = static_cast<std::uintptr_t>(value);
    return true;
}

// A folder under the prefix (or another base), or a copy of the default when there is no base.
char* under(char* base, const char* name, const char* default_path) {
    if (base == nullptr) {
        return copy_or_null(default_path);
    }
    char* path = br_build_path(base, name);
    // The base was allocated by the lookup that produced it and is owned here, so it is freed once
    // the joined path has been built.
    std::free(base);
    return path;
}

// Any function of this file: it lies in the executable mapping of the file that holds this code.
// (A string constant would not: linkers now keep read-only data out of executable segments.)
void marker() {}

} // namespace

namespace QTX::binreloc::detail {

int init_from(const char* exe_link, const char* maps_path, int* error) {
    char* path = static_cast<char*>(std::malloc(kPathBufferSize));
    if (path == nullptr) {
        return fail_init(error, br_init_error_nomem);
    }
    // readlink adds no NUL, so one byte of the buffer stays reserved for it.
    const ssize_t size = ::readlink(exe_link, path, kPathBufferSize - 1);
    if (size != -1) {
        path[size] = '\0';
        struct stat info {};
        // The link's target can be gone, for instance when the running file was deleted; a path
        // that cannot be statted is dropped and the maps file is tried instead.
        if (::stat(path, &info) == 0) {
            set_cache(path);
            return 1;
        }
    }
    std::free(path);

    std::ifstream maps(maps_path);
    if (!maps.is_open()) {
        return fail_init(error, br_init_error_open_maps);
    }
    std::string line;
    if (!std::getline(maps, line)) {
        return fail_init(error, br_init_error_read_maps);
    }
    std::string_view file;
    if (line.empty() || !mapped_file(line, file)) {
        return fail_init(error, br_init_error_invalid_maps);
    }
    char* found = copy_of(file);
    if (found == nullptr) {
        return fail_init(error, br_init_error_nomem);
    }
    set_cache(found);
    return 1;
}

char* find_exe_for_symbol(const char* maps_path, std::uintptr_t address) {
    std::ifstream maps(maps_path);
    std::string text;
    while (maps.is_open() && std::getline(maps, text)) {
        const std::string_view line(text);
        std::string_view file;
        if (!mapped_file(line, file)) {
            continue;
        }
        const auto dash = line.find('-');
        const auto blank = line.find(' ', dash);
        // The address range stands before the path, so a dash found only after the first slash
        // belongs to the file name. With no dash at all, npos is greater than the slash position
        // and the line is skipped too.
        if (dash > line.find('/') || blank == std::string_view::npos) {
            continue;
        }
        if (file.ends_with(kDeletedSuffix)) {
            file.remove_suffix(kDeletedSuffix.size());
        }
        const auto start_text = line.substr(0, dash);
        const auto end_text = line.substr(dash + 1, blank - dash - 1);
        std::uintptr_t start = 0;
        std::uintptr_t end = 0;
        if (start_text.size() != end_text.size() || !parse_address(start_text, start) ||
            !parse_address(end_text, end)) {
            continue;
        }
        // The end address is exclusive: for 1000-2000, address 1fff lies inside and 2000 does not.
        if (start <= address && address < end) {
            return copy_of(file);
        }
    }
    return nullptr;
}

} // namespace QTX::binreloc::detail

int br_init(int* error) {
    return QTX::binreloc::detail::init_from(kExeLink, kMapsPath, error);
}

int br_init_lib(int* /*error*/) {
    // Code in a shared library is mapped from that library's file, so this address leads to the
    // library rather than to the main program.
    const auto address = reinterpret_cast<std::uintptr_t>(&marker);
    set_cache(QTX::binreloc::detail::find_exe_for_symbol(kMapsPath, address));
    return exe != nullptr ? 1 : 0;
}

char* br_find_exe(const char* default_exe) {
    return exe != nullptr ? copy_of(exe) : copy_or_null(default_exe);
}

char* br_find_exe_dir(const char* default_dir) {
    return exe != nullptr ? br_dirname(exe) : copy_or_null(default_dir);
}

char* br_find_prefix(const char* default_prefix) {
    if (exe == nullptr) {
        return copy_or_null(default_prefix);
    }
    // Two cuts reach the prefix: /opt/app/bin/tool gives /opt/app/bin, then /opt/app.
    char* dir = br_dirname(exe);
    if (dir == nullptr) {
        return nullptr;
    }
    char* prefix = br_dirname(dir);
    std::free(dir);
    return prefix;
}

char* br_find_bin_dir(const char* default_bin_dir) {
    return under(br_find_prefix(nullptr), "bin", default_bin_dir);
}

char* br_find_sbin_dir(const char* default_sbin_dir) {
    return under(br_find_prefix(nullptr), "sbin", default_sbin_dir);
}

char* br_find_data_dir(const char* default_data_dir) {
    return under(br_find_prefix(nullptr), "share", default_data_dir);
}

char* br_find_locale_dir(const char* default_locale_dir) {
    // The null default matters: without a prefix, null comes back and the caller's locale default
    // is used as it stands, with no "locale" appended.
    return under(br_find_data_dir(nullptr), "locale", default_locale_dir);
}

char* br_find_lib_dir(const char* default_lib_dir) {
    return under(br_find_prefix(nullptr), "lib", default_lib_dir);
}

char* br_find_libexec_dir(const char* default_libexec_dir) {
    return under(br_find_prefix(nullptr), "libexec", default_libexec_dir);
}

char* br_find_etc_dir(const char* default_etc_dir) {
    return under(br_find_prefix(nullptr), "etc", default_etc_dir);
}

char* br_strcat(const char* str1, const char* str2) {
    std::string joined(str1 != nullptr ? str1 : "");
    joined += str2 != nullptr ? str2 : "";
    return copy_of(joined);
}

char* br_build_path(const char* dir, const char* file) {
    const std::string_view folder(dir != nullptr ? dir : "");
    // An empty folder gets no slash, so the file stays relative instead of landing under the root.
    if (folder.empty() || folder.back() == '/') {
        return br_strcat(dir, file);
    }
    std::string joined(folder);
    joined += '/';
    joined += file != nullptr ? file : "";
    return copy_of(joined);
}

char* br_dirname(const char* path) {
    if (path == nullptr) {
        return nullptr;
    }
    const char* end = std::strrchr(path, '/');
    if (end == nullptr) {
        return copy_of(".");
    }
    // Drops the whole run of slashes before the last part but keeps the first character:
    // "/usr//tool" gives "/usr", and "/tool" gives "/".
    while (end > path && *end == '/') {
        --end;
    }
    const std::string_view folder(path, static_cast<std::size_t>(end - path) + 1);
    return copy_of(folder.empty() ? std::string_view("/") : folder);
}
