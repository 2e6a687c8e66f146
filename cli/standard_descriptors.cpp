#include "standard_descriptors.hpp"

#include <cerrno>
#include <fcntl.h>
#include <initializer_list>
#include <unistd.h>

namespace veltra_cli {

void fill_closed_standard_descriptors() {
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) {
            continue;
        }
        // Those below this number are open by now, so the lowest free one, which open takes, is
        // this. Inherited by the programs a chunk starts, as the standard streams are.
        ::open("/dev/null", O_RDONLY);
    }
}

} // namespace veltra_cli
