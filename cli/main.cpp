#include "application.hpp"
#include "program_options.hpp"
#include "standard_descriptors.hpp"
#include "vcoreapi.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <system_error>

namespace {

// A client has no log of its own: what the core logs while it works for one (a file that cannot be
// copied for the service to open, say) is said on standard error with its other messages.
int print_client_log(int severity, const char* text, int /*code*/) {
    if (text == nullptr || *text == '\0' || severity < 0 || severity > 1) {
        return -1;
    }
    std::fprintf(stderr, "%s\n", text);
    std::fflush(stderr);
    return 0;
}

// Help or version text that did not reach its reader (a full disk, a closed output) is no success:
// a script that captures it would otherwise take nothing for the text.
int text_written() {
    errno = 0;
    std::cout.flush();
    if (std::cout) {
        return EXIT_SUCCESS;
    }
    const int cause = errno;
    std::cerr << "failed to write to standard output: "
              << (cause != 0 ? std::generic_category().message(cause) : "the stream failed")
              << std::endl;
    return EXIT_FAILURE;
}

} // namespace

int main(int argc, char** argv) {
    // Before the core opens its first descriptor: the service's stop pipe and the console's
    // event loop would otherwise take the numbers of closed standard streams.
    veltra_cli::fill_closed_standard_descriptors();
    // Output whose reader has gone (a closed pipe) fails its write like any other, so the failure
    // is reported with its cause and exit code instead of ending the process without a word.
    std::signal(SIGPIPE, SIG_IGN);
    // The DNS-SD compatibility layer warns on every use unless told not to; the environment is
    // written here, before any thread can read it.
    ::setenv("AVAHI_COMPAT_NOWARN", "1", 1);

    const auto options = veltra_cli::parse_command_line(argc, argv, std::cout, std::cerr);
    if (options.result == 1) {
        return text_written();
    }
    if (options.result == 2) {
        return 2;
    }
    if (options.application) {
        return veltra_cli::run_application(options.data_folder, options.working_folder);
    }
    if (options.verbose) {
        vcoreapi_set_log_callback(print_client_log);
    }
    // The C interface gives -1 for a failure, which the process reports as 255.
    if (options.console) {
        return vcoreapi_run_console(options.console->c_str(), options.verbose ? 1 : 0);
    }
    if (options.file) {
        return vcoreapi_run_open_file(options.file->c_str(), options.verbose ? 1 : 0);
    }
    return EXIT_SUCCESS;
}
