/*
 * Opens a file in a running service by sending it Lua chunks over one client connection. The first
 * chunk asks for the service's data folder, which decides whether the file can be named where it
 * lies or has to be copied in first. The second closes and erases the node and opens the chosen
 * path. Both replies have the form of a number and a message, which NodeParseBoolString takes
 * apart. Exceptions from the file system calls end in run_open_file, which logs them and returns
 * -1.
 */
#include "manager/sdk/open_file.hpp"

#include "foundation/log_entry.hpp"
#include "foundation/log_line.hpp"
#include "manager/sdk/sdk_client.hpp"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string_view>

namespace QTX::veltra {

namespace {

namespace fs = std::filesystem;
using Veltra::SDK::LuaConsole::SendChunk;

const std::string kConsoleAddress = "127.0.0.1";
// A negative time makes the client use its own fallback for an exchange, which is one second.
constexpr std::int32_t kAskTimeout = -1;
constexpr std::int32_t kOpenTimeout = 10;
constexpr const char* kCopyFolder = "default";
constexpr const char* kCopyName = "monitor.tmp";

// The line comes back as the chunk's result, which every console reply carries; what Lua's own
// print writes goes to the service's standard output, not to the reply.
const std::string kReplyTail = " if result then   return 1 .. ' ' .. message else   "
                               "return 0 .. ' ' .. message end";
// The chunk sets the globals result and message, and the tail turns them into "1 text" or "0
// text".
const std::string kAskDataPath = "result, message = node.get_data_path()" + kReplyTail;

bool is_space(char c) {
    // The cast matters: isspace is undefined for a negative char, which bytes above 127 can be.
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

void trim(std::string& text) {
    const auto first = std::find_if_not(text.begin(), text.end(), is_space);
    const auto last = std::find_if_not(text.rbegin(), text.rend(), is_space).base();
    // In a text of spaces alone, first is the end and last is the beginning, so the comparison
    // fails and the text becomes empty.
    text = first < last ? std::string(first, last) : std::string();
}

// The folder as a list of components without a trailing empty one.
fs::path folder_form(const fs::path& folder) {
    fs::path normal = folder.lexically_normal();
    // "/data/x/" has an empty last component that no component of "/data/x/f" would match, so it
    // is cut to "/data/x". A root stays as it is.
    if (!normal.has_filename() && normal.has_parent_path() && normal != normal.root_path()) {
        normal = normal.parent_path();
    }
    return normal;
}

// Whether the file lies inside the folder, decided on resolved paths and whole components, so
// that ".../Veltra2/x" is not inside ".../Veltra" and a relative or linked path is judged by where
// it leads. An empty folder text takes every file as it is.
bool inside_folder(const fs::path& file, const std::string& folder, fs::path& resolved) {
    // A failure here throws and ends the whole call, while one on the folder below only counts as
    // outside and leads to a copy.
    resolved = fs::weakly_canonical(file);
    if (folder.empty()) {
        return true;
    }
    std::error_code error;
    const fs::path base = folder_form(fs::weakly_canonical(fs::path(folder), error));
    if (error) {
        return false;
    }
    const auto [file_end, base_end] =
        std::mismatch(resolved.begin(), resolved.end(), base.begin(), base.end());
    (void)file_end;
    // The file is inside when the comparison has used up the whole base. With base /a/b, /a/b/c
    // gets that far, while /a/bc stops at the component b.
    return base_end == base.end();
}

void say(bool verbose, std::ostream& messages, std::string_view text) {
    if (verbose) {
        messages << text << "\n" << std::flush;
    }
}

int open_in_service(const std::string& filename, bool verbose, std::uint32_t port,
                    std::ostream& messages) {
    Veltra::SDK::Client client(kConsoleAddress, port);
    if (!client.isConnected()) {
        say(verbose, messages, "failed to open Lua console connection to Veltra Service");
        return -1;
    }
    const fs::path file(filename);
    if (!fs::exists(fs::symlink_status(file))) {
        say(verbose, messages, "file not accessible \"" + file.generic_string() + "\"");
        return -1;
    }
    auto reply = SendChunk(client, kAskDataPath, kAskTimeout);
    std::string data_folder;
    if (!NodeParseBoolString(reply, data_folder)) {
        say(verbose, messages, data_folder);
        return -1;
    }
    fs::path resolved;
    std::string target;
    if (inside_folder(file, data_folder, resolved)) {
        // Without a folder to compare with, the name goes out as it was given; otherwise the
        // service gets the resolved path, which does not depend on this process's working
        // directory.
        target = data_folder.empty() ? file.generic_string() : resolved.generic_string();
    } else {
        const fs::path copy = fs::path(data_folder) / kCopyFolder / kCopyName;
        // Each outside file replaces the last copy under the same name. A failed copy throws
        // before the node is closed or erased.
        fs::copy_file(file, copy, fs::copy_options::overwrite_existing);
        target = copy.generic_string();
    }
    // The three calls travel in one chunk, and only the result of node.open is reported. Quoting
    // keeps a quote or backslash in the path from ending the literal early.
    const std::string open_chunk = "node.close() node.erase() result, message = node.open(" +
                                   lua_quoted(target) + ")" + kReplyTail;
    reply = SendChunk(client, open_chunk, kOpenTimeout);
    std::string message;
    if (!NodeParseBoolString(reply, message)) {
        say(verbose, messages, message);
        return -1;
    }
    return 0;
}

} // namespace

bool NodeParseBoolString(std::pair<Veltra::SDK::LuaConsole::ResultCode, std::string>& reply,
                         std::string& message) {
    if (reply.first != Veltra::SDK::LuaConsole::Success) {
        return false;
    }
    std::string& text = reply.second;
    trim(text);
    std::size_t at = 0;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        negative = text[at] == '-';
        ++at;
    }
    const std::size_t digits = at;
    long long value = 0;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])) != 0) {
        value = value * 10 + (text[at] - '0');
        // Checked at each digit, so value cannot overflow. One more than INT_MAX passes because
        // -2147483648 is a valid int; the positive 2147483648 is turned away below.
        if (value > static_cast<long long>(INT_MAX) + 1) {
            return false;
        }
        ++at;
    }
    // Text without a number leaves the message untouched.
    if (at == digits) {
        return false;
    }
    if (negative) {
        value = -value;
    }
    if (value > INT_MAX) {
        return false;
    }
    // "1 /data" gives the message "/data" and true; "0 not found" gives "not found" and false, so
    // the caller has the reason at hand.
    while (at < text.size() && is_space(text[at])) {
        ++at;
    }
    message = text.substr(at);
    return value > 0;
}

std::string lua_quoted(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 32 || byte == 127) {
            // Three digits always, so a digit that follows cannot join the escape.
            char escape[5];
            // A newline followed by 5 becomes \0105, read back as byte 10 and then 5. The five
            // chars hold the backslash, three digits and the terminator.
            std::snprintf(escape, sizeof escape, "\\%03u", static_cast<unsigned>(byte));
            out += escape;
        } else {
            // Bytes from 128 up pass unchanged, so UTF-8 paths keep their bytes.
            out += c;
        }
    }
    out += '"';
    return out;
}

int run_open_file(const char* filename, bool verbose, std::uint32_t port, std::ostream& messages) {
    if (filename == nullptr || *filename == '\0') {
        say(verbose, messages, "missing required filename");
        return -1;
    }
    try {
        return open_in_service(filename, verbose, port, messages);
    } catch (const std::exception& e) {
        log::log_line(QTX::log::log_entry::error, "unhandled exception, ", e.what());
    } catch (...) {
        log::log_line(QTX::log::log_entry::error, "unknown exception");
    }
    return -1;
}

} // namespace QTX::veltra
