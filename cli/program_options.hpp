#pragma once

#include <optional>
#include <ostream>
#include <string>

namespace veltra_cli {

// What the command line asks for.
struct program_options {
    // 0 go on, 1 information was printed (help or version), 2 the command line is wrong.
    int result = 0;
    bool verbose = false;
    bool application = false;
    std::optional<std::string> console;
    std::optional<std::string> file;
    std::string data_folder;
    std::string working_folder;
};

inline constexpr const char* kDefaultConsoleAddress = "127.0.0.1:32075";

// Each option is one whole argument: no "--name=value", no bundled short options. Help and version
// go to `out`, what is wrong with the command line to `err`.
program_options parse_command_line(int argc, const char* const* argv, std::ostream& out,
                                   std::ostream& err);

// The argument after position `index` when it is a value: present, not empty, not an option.
std::optional<std::string> get_positional_argument(int index, int argc, const char* const* argv);

} // namespace veltra_cli
