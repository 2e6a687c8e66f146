/*
 * Decides whether a file is one the HTTP service must keep to itself, by its name or by the first
 * bytes of its content. The name test needs no file access; the content test reads a bounded head
 * and compares it with the opening of an SQLite database and of the JSON and XML log documents.
 */
#include "services/http/service_http_private.hpp"

#include "configuration/database.hpp"

#include <array>
#include <cerrno>
#include <string>
#include <unistd.h>

namespace QTX::veltra::http_private {

namespace {

// The length is given because the signature ends in a NUL, which a view made from the bare literal
// would leave out.
constexpr std::string_view kSqliteMagic{"SQLite format 3\0", 16};
constexpr std::array<std::string_view, 3> kDatabaseExtensions{".db", ".sqlite", ".sqlite3"};
constexpr std::string_view kStartupScript = "bootstrap.lua";

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

void skip_blanks(std::string_view& text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' ||
                             text.front() == '\r')) {
        text.remove_prefix(1);
    }
}

// Consumes the token (after blanks) when the text begins with it.
bool take(std::string_view& text, std::string_view token) {
    // Blanks stay consumed even when the token does not match. The callers give up at the first
    // failure, so the shortened view is not used again.
    skip_blanks(text);
    if (!text.starts_with(token)) {
        return false;
    }
    text.remove_prefix(token.size());
    return true;
}

// {"type": "log", ... as the log writer opens its JSON document.
bool is_json_log(std::string_view text) {
    return take(text, "{") && take(text, "\"type\"") && take(text, ":") && take(text, "\"log\"");
}

// The XML declaration, then the root element <log>.
bool is_xml_log(std::string_view text) {
    if (!take(text, "<?xml")) {
        return false;
    }
    const auto end = text.find("?>");
    if (end == std::string_view::npos) {
        return false;
    }
    text.remove_prefix(end + 2);
    // The character after the name must end it, so <log> and <log version="1"> match but <logbook>
    // does not.
    return take(text, "<log") && !text.empty() &&
           (text.front() == '>' || text.front() == ' ' || text.front() == '/');
}

} // namespace

// Only the last path component counts. "Show.DB-wal" is lowered to "show.db-wal", loses its
// side-file ending and matches as "show.db". At most one such ending is removed.
bool is_private_name(const std::filesystem::path& name) {
    std::string text = lower(name.filename().string());
    if (text == kStartupScript) {
        return true;
    }
    for (const std::string_view sidecar : kDatabaseSideFiles) {
        if (text.ends_with(sidecar)) {
            text.resize(text.size() - sidecar.size());
            break;
        }
    }
    for (const std::string_view extension : kDatabaseExtensions) {
        if (text.ends_with(extension)) {
            return true;
        }
    }
    return false;
}

bool is_private_content(std::string_view head) {
    return head.starts_with(kSqliteMagic) || is_json_log(head) || is_xml_log(head);
}

bool is_private_file(const open_descriptor& file) {
    std::array<char, kHeadSize> head{};
    std::size_t filled = 0;
    while (filled < head.size()) {
        // Reads at an explicit offset, so the descriptor's own position does not move and a later
        // reader still starts where it would have. The loop goes on after short reads.
        const ssize_t got = ::pread(file.get(), head.data() + filled, head.size() - filled,
                                    static_cast<off_t>(filled));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return true;
        }
        // A file shorter than the head is judged by what it has; an empty one is not private.
        if (got == 0) {
            break;
        }
        filled += static_cast<std::size_t>(got);
    }
    return is_private_content(std::string_view(head.data(), filled));
}

} // namespace QTX::veltra::http_private
