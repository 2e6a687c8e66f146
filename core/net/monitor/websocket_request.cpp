/*
 * Parses an HTTP/1.1 GET request with a cursor that moves forward rule by rule: the request line,
 * then header lines for as long as they match, then the blank line. The caller's outputs are
 * assigned only after all of it has matched, so a refused request leaves them as they were.
 * Whether the headers ask for an upgrade is not judged here.
 */
#include "net/monitor/websocket_request.hpp"

#include <cctype>

namespace QTX::io::detail {

namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// A cursor over the request that each rule advances only when it matches.
struct cursor {
    std::string_view text;
    std::size_t at = 0;

    bool done() const { return at >= text.size(); }
    char peek() const { return text[at]; }

    bool literal_nocase(std::string_view word) {
        if (text.size() - at < word.size()) {
            return false;
        }
        for (std::size_t i = 0; i < word.size(); ++i) {
            // Just the request's side is lowered, so the word must be given in lower case. The
            // cast matters because tolower is undefined for negative values.
            if (std::tolower(static_cast<unsigned char>(text[at + i])) != word[i]) {
                return false;
            }
        }
        at += word.size();
        return true;
    }
    bool one_blank() {
        if (done() || !is_blank(peek())) {
            return false;
        }
        ++at;
        return true;
    }
    void blanks() {
        while (!done() && is_blank(peek())) {
            ++at;
        }
    }
    // One or more bytes for which `stop` is false.
    template <typename Stop> bool run(Stop stop, std::string_view& out) {
        const auto start = at;
        while (!done() && !stop(peek())) {
            ++at;
        }
        // The result is a view into the request text, valid only while that text lives; it is
        // empty when the rule fails.
        out = text.substr(start, at - start);
        return at > start;
    }
    bool end_of_line() {
        // CR LF counts as one line end, and a lone CR or LF is accepted too.
        if (!done() && peek() == '\r') {
            ++at;
            if (!done() && peek() == '\n') {
                ++at;
            }
            return true;
        }
        if (!done() && peek() == '\n') {
            ++at;
            return true;
        }
        return false;
    }
};

// One header line; the cursor moves only when the whole line matches.
bool header_line(cursor& c, header_map& headers, std::vector<std::string>& repeated) {
    // Works on a copy, so a failed attempt leaves the caller's cursor at the start of the line,
    // where the blank line is tested next.
    cursor attempt = c;
    std::string_view name;
    std::string_view value;
    if (!attempt.run([](char ch) { return is_blank(ch) || ch == ':'; }, name)) {
        return false;
    }
    attempt.blanks();
    if (attempt.done() || attempt.peek() != ':') {
        return false;
    }
    ++attempt.at;
    attempt.blanks();
    // The value needs at least one byte, so a header with nothing after its colon does not match.
    // Blanks at the end of a value are kept.
    if (!attempt.run([](char ch) { return ch == '\r' || ch == '\n'; }, value) ||
        !attempt.end_of_line()) {
        return false;
    }
    // The last value wins. Three lines of one name leave the third value and put the name in the
    // repeated list twice.
    const auto [entry, added] = headers.insert_or_assign(std::string(name), std::string(value));
    if (!added) {
        repeated.push_back(entry->first);
    }
    c = attempt;
    return true;
}

} // namespace

bool parse_upgrade_request(std::string_view request, std::string& target, header_map& headers,
                           std::vector<std::string>& repeated) {
    cursor c{request};
    std::string_view path;
    // Exactly one blank may stand on each side of the target, since a second one makes the next
    // rule fail.
    if (!c.literal_nocase("get") || !c.one_blank() || !c.run(is_blank, path) || !c.one_blank() ||
        !c.literal_nocase("http/1.1") || !c.end_of_line()) {
        return false;
    }
    header_map found;
    std::vector<std::string> found_repeated;
    while (header_line(c, found, found_repeated)) {
    }
    // A request cut off after its last header line has no line end here and is refused.
    if (!c.end_of_line()) {
        return false;
    }
    target = std::string(path);
    headers = std::move(found);
    repeated = std::move(found_repeated);
    return true;
}

} // namespace QTX::io::detail
