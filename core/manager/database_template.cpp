#include "manager/database_template.hpp"

#include "foundation/log_line.hpp"
#include "foundation/path_time_text.hpp"
#include "foundation/whole_file.hpp"
#include "manager/manager_lua_private.hpp"

#include <cerrno>
#include <string>
#include <sys/stat.h>
#include <system_error>

namespace QTX::veltra {

namespace fs = std::filesystem;

bool copy_database_template(const fs::path& from, const fs::path& to) {
    std::string bytes;
    std::string why;
    if (file_to_string(from, bytes, why)) {
        // It will hold the user's Wi-Fi passwords: its owner's alone, whatever the template's.
        if (string_to_file(to, bytes, S_IRUSR | S_IWUSR)) {
            return true;
        }
        why = std::error_code(errno, std::generic_category()).message();
    }
    log::log_line(QTX::log::log_entry::error, "failed to copy the template user database ",
                  command::quote_text(to_string(from)), " to ", command::quote_text(to_string(to)),
                  ", ", why);
    return false;
}

} // namespace QTX::veltra
