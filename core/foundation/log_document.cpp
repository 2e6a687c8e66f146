#include "foundation/log_document.hpp"

#include "foundation/log_entry.hpp"
#include "foundation/regular_file.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <sstream>
#include <string_view>
#include <unistd.h>

namespace QTX::log {

namespace {

// What a log file of each format begins with: its empty document without the closing text,
// which every entry is written before.
std::array<std::string, 2> log_heads() {
    std::ostringstream json;
    log_entry::init_json(json);
    std::ostringstream xml;
    log_entry::init_xml(xml);
    std::string json_head = json.str();
    json_head.resize(json_head.size() - detail::json_log_tail.size());
    std::string xml_head = xml.str();
    xml_head.resize(xml_head.size() - detail::xml_log_tail.size());
    return {json_head, xml_head};
}

bool starts_as_log(std::string_view start) {
    static const std::array<std::string, 2> heads = log_heads();
    return std::ranges::any_of(heads, [start](const std::string& head) {
        // A head cut short (the disk filled while it was written) is a log's too.
        return start.substr(0, head.size()) == std::string_view(head).substr(0, start.size());
    });
}

// What the log writes after its head: an entry of either format, or the closing text.
bool continues_as_log(std::string_view rest) {
    for (const std::string_view tail : {detail::json_log_tail, detail::xml_log_tail}) {
        if (rest.starts_with(tail)) {
            return true;
        }
    }
    if (rest.starts_with(",")) {
        rest.remove_prefix(1);
    }
    if (rest.starts_with("\n  {\"")) {
        return true;
    }
    if (!rest.starts_with('<')) {
        return false;
    }
    rest.remove_prefix(1);
    for (int level = log_entry::error; level <= log_entry::command; ++level) {
        const std::string_view name =
            log_entry::severity_name(static_cast<log_entry::severity>(level));
        if (rest.starts_with(name) && rest.size() > name.size() &&
            std::string_view(" />").find(rest[name.size()]) != std::string_view::npos) {
            return true;
        }
    }
    return false;
}

// Where the first byte that is no NUL lies; none when the file holds nothing else. A log that a
// rotation emptied by truncating it (copying it first) while it was open goes on at its former
// end: a hole, then entries.
std::optional<off_t> first_written(int fd) {
    const off_t data = ::lseek(fd, 0, SEEK_DATA);
    if (data < 0) {
        return std::nullopt;
    }
    std::array<char, 4096> block{};
    for (off_t at = data;;) {
        const ssize_t got = ::pread(fd, block.data(), block.size(), at);
        if (got <= 0) {
            return std::nullopt;
        }
        const auto end = block.begin() + got;
        const auto found = std::find_if(block.begin(), end, [](char c) { return c != '\0'; });
        if (found != end) {
            return at + (found - block.begin());
        }
        at += got;
    }
}

// Whether everything from `from` on is white space or NUL bytes: what the shell's ways of
// clearing a file ("echo > log.json") leave, which holds nothing to lose.
bool blank_from(int fd, off_t from) {
    std::array<char, 4096> block{};
    for (off_t at = from;;) {
        const ssize_t got = ::pread(fd, block.data(), block.size(), at);
        if (got < 0) {
            return false;
        }
        if (got == 0) {
            return true;
        }
        const auto end = block.begin() + got;
        if (std::find_if(block.begin(), end, [](char c) {
                return c != '\0' && std::isspace(static_cast<unsigned char>(c)) == 0;
            }) != end) {
            return false;
        }
        at += got;
    }
}

} // namespace

bool holds_other_than_log(const std::string& path) {
    std::string ignored;
    const int fd = ::QTX::veltra::open_regular_file(path, ignored);
    if (fd < 0) {
        return false;
    }
    const bool other = holds_other_than_log(fd);
    ::close(fd);
    return other;
}

bool holds_other_than_log(int fd) {
    const std::optional<off_t> first = first_written(fd);
    // Longer than the head of either format.
    std::string start(256, '\0');
    const ssize_t got = first ? ::pread(fd, start.data(), start.size(), *first) : 0;
    // Nothing but NUL bytes and white space holds nothing to lose.
    if (got <= 0 || blank_from(fd, *first)) {
        return false;
    }
    start.resize(static_cast<std::size_t>(got));
    return *first == 0 ? !starts_as_log(start) : !continues_as_log(start);
}

} // namespace QTX::log
