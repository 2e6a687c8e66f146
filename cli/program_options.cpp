/*
 * Turns argv into a program_options value in one pass from left to right, writing help, version or
 * error text to the streams it is given. The loop fills in fields as it meets options, but help
 * and version are held back until the whole line has been read, so that an error can take their
 * place. Option values come from a helper that looks one place ahead without moving, and the
 * loop's index is advanced where a value is actually taken.
 */
#include "program_options.hpp"

#include <string_view>

namespace veltra_cli {

namespace {

constexpr std::string_view kHelp = "Allowed options:\n"
                                   "  -h [ --help ]             show help message\n"
                                   "  --version                 show version information\n"
                                   "  -v [ --verbose ]          show more progress information\n"
                                   "  -a [ --application ]      run VeltraService application\n"
                                   "  -c [ --console ] [=arg(=127.0.0.1:32075)]\n"
                                   "                            run interactive Lua console\n"
                                   "  -f [ --file ] arg         open a configuration file\n"
                                   "  -w [ --working ] arg      working folder\n"
                                   "  -d [ --data ] arg         user data folder\n";

constexpr std::string_view kVersion = "Veltra CLI " VELTRA_VERSION "\n";

// An empty short form stands for an option that has none. Without the emptiness test an empty
// argument would match it and be read as --version.
bool is_option(std::string_view arg, std::string_view short_form, std::string_view long_form) {
    return (!short_form.empty() && arg == short_form) || arg == long_form;
}

} // namespace

std::optional<std::string> get_positional_argument(int index, int argc, const char* const* argv) {
    const int next = index + 1;
    // A leading dash rules a value out, so "-5" or a lone "-" counts as missing.
    if (next >= argc || argv[next] == nullptr || argv[next][0] == '\0' || argv[next][0] == '-') {
        return std::nullopt;
    }
    return std::string(argv[next]);
}

program_options parse_command_line(int argc, const char* const* argv, std::ostream& out,
                                   std::ostream& err) {
    program_options options;
    if (argc <= 1) {
        out << kHelp;
        options.result = 1;
        return options;
    }
    bool help = false;
    bool version = false;
    std::string missing;
    // An option whose value is required: the value is taken, or what is missing is remembered.
    auto required_value = [&](int& index, const char* error_text) {
        auto value = get_positional_argument(index, argc, argv);
        if (value) {
            ++index;
        } else {
            // Parsing goes on after this, and a later gap overwrites the text: "-f -w" finds no
            // value for either and reports the working folder.
            missing = error_text;
            options.result = 2;
        }
        return value;
    };
    for (int i = 1; i < argc; ++i) {
        // A null entry is read as an empty argument, which matches no option and ends as an
        // unknown parameter.
        const std::string_view arg = argv[i] != nullptr ? argv[i] : "";
        if (is_option(arg, "-h", "--help")) {
            help = true;
        } else if (is_option(arg, "", "--version")) {
            version = true;
        } else if (is_option(arg, "-v", "--verbose")) {
            options.verbose = true;
        } else if (is_option(arg, "-a", "--application")) {
            options.application = true;
        } else if (is_option(arg, "-c", "--console")) {
            auto value = get_positional_argument(i, argc, argv);
            options.console = value ? std::move(*value) : std::string(kDefaultConsoleAddress);
            // Moving the string out leaves the optional engaged, so it still tells whether an
            // argument was used up. With "-c -v" there is no value: the default address is stored
            // and -v is parsed next.
            i += value ? 1 : 0;
        } else if (is_option(arg, "-f", "--file")) {
            if (auto value = required_value(i, "missing required file")) {
                options.file = std::move(*value);
            }
        } else if (is_option(arg, "-w", "--working")) {
            if (auto value = required_value(i, "missing required working folder")) {
                options.working_folder = std::move(*value);
            }
        } else if (is_option(arg, "-d", "--data")) {
            if (auto value = required_value(i, "missing required data folder")) {
                options.data_folder = std::move(*value);
            }
        } else {
            err << "unknown parameter \"" << arg << "\"\n";
            options.result = 2;
            return options;
        }
    }
    // Errors outrank help, and help outranks version: "--help -f" prints the missing file error
    // and gives 2, "--version --help" prints the help text.
    if (options.result == 2) {
        err << missing << "\n";
    } else if (help) {
        out << kHelp;
        options.result = 1;
    } else if (version) {
        out << kVersion;
        options.result = 1;
    }
    return options;
}

} // namespace veltra_cli
