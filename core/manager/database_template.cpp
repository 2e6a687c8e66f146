#include "manager/database_template.hpp"

#include "foundation/log_line.hpp"
#include "foundation/path_time_text.hpp"
#include "foundation/whole_file.hpp"
#include "manager/manager_lua_private.hpp"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <system_error>
#include <unistd.h>

namespace QTX::veltra {

namespace fs = std::filesystem;

namespace {

// Writes the bytes into the existing file from its start; false (errno set) when a write fails
// (a full disk: ENOSPC, a size limit: EFBIG), where a copy routine would hide the cause.
bool write_bytes(const fs::path& file, const std::string& bytes) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            const int error = n < 0 ? errno : EIO;
            ::close(fd);
            errno = error;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return ::close(fd) == 0;
}

} // namespace

bool copy_database_template(const fs::path& from, const fs::path& to) {
    std::string bytes;
    fs::path temporary;
    std::error_code error;
    if (!file_to_string(from, bytes)) {
        error = std::make_error_code(std::errc::io_error);
    } else if (!make_temporary_sibling(to, temporary)) {
        error.assign(errno, std::generic_category());
    } else {
        // It will hold the user's Wi-Fi passwords: its owner's alone, whatever the template's.
        fs::permissions(temporary, fs::perms::owner_read | fs::perms::owner_write, error);
        if (!error && !write_bytes(temporary, bytes)) {
            error.assign(errno, std::generic_category());
        }
        if (!error && !rename_whole(temporary, to)) {
            error.assign(errno, std::generic_category());
        }
        if (error) {
            std::error_code ignored;
            fs::remove(temporary, ignored);
        }
    }
    if (error) {
        log::log_line(QTX::log::log_entry::error, "failed to copy the template user database ",
                      command::quote_text(to_string(from)), " to ",
                      command::quote_text(to_string(to)), ", ", error.message());
        return false;
    }
    return true;
}

} // namespace QTX::veltra
