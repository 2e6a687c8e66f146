/*
 * Reads the whole template into memory, then writes those bytes under the held target name, and
 * turns a failure of either step into one log line and a false result.
 */
#include "manager/database_template.hpp"

#include "configuration/path_search.hpp"
#include "foundation/log_line.hpp"
#include "foundation/path_time_text.hpp"
#include "foundation/whole_file.hpp"
#include "manager/manager_lua_private.hpp"

#include <string>
#include <sys/stat.h>

namespace QTX::veltra {

bool copy_database_template(const held_lookup& from, const held_lookup& to) {
    std::string bytes;
    std::string why;
    // It will hold the user's Wi-Fi passwords: its owner's alone, whatever the template's.
    if (file_to_string(from.held, bytes, why) &&
        string_to_file(to.held, bytes, why, S_IRUSR | S_IWUSR)) {
        return true;
    }
    // Reached from both steps: a failed read skips the write, so the target is not touched then.
    log::log_line(QTX::log::log_entry::error, "failed to copy the template user database ",
                  command::quote_text(to_string(from.path)), " to ",
                  command::quote_text(to_string(to.path)), ", ", why);
    return false;
}

} // namespace QTX::veltra
