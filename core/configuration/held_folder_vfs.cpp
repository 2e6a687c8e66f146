#include "configuration/held_folder_vfs.hpp"

#include <cstring>
#include <mutex>
#include <sqlite3.h>

namespace QTX::veltra {

namespace {

constexpr const char* kName = "veltra-held-folder";

sqlite3_vfs* system_vfs = nullptr;
sqlite3_vfs held_vfs{};

// An absolute name is the full name as it stands; a relative one is made absolute as the
// system's layer makes it.
int name_as_given(sqlite3_vfs*, const char* name, int size, char* out) {
    if (name[0] != '/') {
        return system_vfs->xFullPathname(system_vfs, name, size, out);
    }
    const std::size_t length = std::strlen(name);
    if (size <= 0 || length >= static_cast<std::size_t>(size)) {
        return SQLITE_CANTOPEN;
    }
    std::memcpy(out, name, length + 1);
    return SQLITE_OK;
}

} // namespace

const char* held_folder_vfs() {
    static std::once_flag made;
    std::call_once(made, [] {
        system_vfs = sqlite3_vfs_find(nullptr);
        if (system_vfs == nullptr) {
            return;
        }
        // Its functions, and the data they find through the layer they are handed, are the
        // system layer's own.
        held_vfs = *system_vfs;
        held_vfs.pNext = nullptr;
        held_vfs.zName = kName;
        held_vfs.xFullPathname = &name_as_given;
        if (sqlite3_vfs_register(&held_vfs, 0) != SQLITE_OK) {
            system_vfs = nullptr;
        }
    });
    return system_vfs != nullptr ? kName : nullptr;
}

} // namespace QTX::veltra
