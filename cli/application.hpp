#pragma once

#include <string>

namespace veltra_cli {

// Runs the core in the foreground with the default start-up script until it quits or a
// termination signal stops it. 0 when the run ended normally, 3 when the core could not be
// initialised, created or run. A core that has not stopped 10 s after the first termination
// signal, or a second signal before it stopped, ends the process with 4 at once.
int run_application(const std::string& data_folder, const std::string& working_folder);

// The core's log callback: errors, warnings and information go to syslog, the rest nowhere.
int application_log(int severity, const char* text, int code);

} // namespace veltra_cli
