/*
 * Turns the bytes of an HTTP/1.x request into a `request`, one byte per call, through a state
 * machine that keeps its place between calls. `consume` sends head bytes to `consume_head`, and
 * the blank line that closes the head leads to `end_of_head`, which either completes the request
 * or opens the body. Body bytes then bypass the head's state switch and are counted against the
 * announced length. Text is appended to the caller's `request`, so a new parse needs `reset`
 * together with an empty `request`.
 */
#include "net/http/request_parser.hpp"

#include "foundation/lower_case.hpp"

#include <limits>

namespace QTX::http::server {

namespace {

constexpr std::string_view content_length_name = "Content-Length";

// The bytes allowed in a method or a header name. Bytes from 128 up fail `is_char`, so they are
// refused there, while targets and header values let them through.
bool is_token(int c) {
    return request_parser::is_char(c) && !request_parser::is_ctl(c) &&
           !request_parser::is_tspecial(c);
}

bool is_blank(int c) {
    return c == ' ' || c == '\t';
}

// Adds a decimal digit to a version number; false once the number has too many digits.
bool add_version_digit(int& number, std::size_t& digits, int c) {
    // Digits are counted, not value, so leading zeros use up the allowance: "0001" passes and
    // "00001" does not. Four digits also keep the number at 9999 or less, far from overflowing an
    // int.
    if (++digits > request_limits::version_digits) {
        return false;
    }
    number = number * 10 + (c - '0');
    return true;
}

} // namespace

// Restores the parser alone; the `request` being filled is not touched. Setting `refusal_` back
// matters because the plain `return false` exits in `consume_head` leave it as it is and rely on
// it reading malformed.
void request_parser::reset() {
    state_ = state::method_start;
    refusal_ = refusal_type::malformed;
    head_bytes_ = 0;
    version_digits_ = 0;
}

bool request_parser::is_char(int c) {
    return c >= 0 && c <= 127;
}

bool request_parser::is_ctl(int c) {
    return (c >= 0 && c <= 31) || c == 127;
}

bool request_parser::is_tspecial(int c) {
    switch (c) {
    case '(':
    case ')':
    case '<':
    case '>':
    case '@':
    case ',':
    case ';':
    case ':':
    case '\\':
    case '"':
    case '/':
    case '[':
    case ']':
    case '?':
    case '=':
    case '{':
    case '}':
    case ' ':
    case '\t':
        return true;
    default:
        return false;
    }
}

bool request_parser::is_digit(int c) {
    return c >= '0' && c <= '9';
}

std::optional<std::uint64_t> request_parser::parse_content_length(std::string_view text) {
    if (text.empty()) {
        return std::nullopt;
    }
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t value = 0;
    for (char ch : text) {
        if (!is_digit(static_cast<unsigned char>(ch))) {
            return std::nullopt;
        }
        const auto digit = static_cast<std::uint64_t>(ch - '0');
        // Tests before multiplying, since unsigned overflow would wrap silently. With value
        // 1844674407370955161, digit 5 gives exactly the 64-bit maximum and passes; for digit 6
        // the bound drops to 1844674407370955160 and the text is refused.
        if (value > (max - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    return value;
}

std::optional<bool> request_parser::refuse(refusal_type why) {
    refusal_ = why;
    return false;
}

// Asked before a byte is appended, so name and value together may reach the limit exactly and the
// next byte is refused. Needs at least one header, which holds because its callers' states are
// entered after `header_line_start` has stored one.
bool request_parser::header_line_full(const request& req) const {
    const header& h = req.headers.back();
    return h.name.size() + h.value.size() >= request_limits::header_line;
}

std::optional<bool> request_parser::consume(request& req, char ch) {
    // Without the cast, bytes from 128 up could arrive as negative numbers where char is signed,
    // and the range tests would misjudge them.
    const auto c = static_cast<unsigned char>(ch);
    if (state_ == state::content) {
        req.content.push_back(ch);
        // Tested after the append: with a length of 3, the third byte completes the request. This
        // needs a length of at least 1, which `end_of_head` ensures by not entering this state for
        // zero.
        if (req.content.size() >= req.content_length) {
            return true;
        }
        return std::nullopt;
    }
    // Counts head bytes that are never stored too, such as line ends and skipped blanks, which the
    // per-field limits do not see.
    if (++head_bytes_ > request_limits::head) {
        return refuse(refusal_type::header_too_large);
    }
    return consume_head(req, c);
}

std::optional<bool> request_parser::consume_head(request& req, unsigned char c) {
    switch (state_) {
    case state::method_start:
        if (!is_token(c)) {
            return false;
        }
        req.method.push_back(static_cast<char>(c));
        state_ = state::method;
        return std::nullopt;
    case state::method:
        if (c == ' ') {
            state_ = state::uri;
            return std::nullopt;
        }
        if (!is_token(c) || req.method.size() >= request_limits::method) {
            return false;
        }
        req.method.push_back(static_cast<char>(c));
        return std::nullopt;
    case state::uri:
        if (c == ' ') {
            state_ = state::version_h;
            return std::nullopt;
        }
        if (is_ctl(c)) {
            return false;
        }
        if (req.uri.size() >= request_limits::uri) {
            return refuse(refusal_type::uri_too_long);
        }
        req.uri.push_back(static_cast<char>(c));
        return std::nullopt;
    case state::version_h:
        // The comma expression moves to the next state and yields an empty optional, meaning more
        // input is needed. The same form serves the other single-byte steps.
        return c == 'H' ? (state_ = state::version_t1, std::optional<bool>{}) : false;
    case state::version_t1:
        return c == 'T' ? (state_ = state::version_t2, std::optional<bool>{}) : false;
    case state::version_t2:
        return c == 'T' ? (state_ = state::version_p, std::optional<bool>{}) : false;
    case state::version_p:
        return c == 'P' ? (state_ = state::version_slash, std::optional<bool>{}) : false;
    case state::version_slash:
        if (c != '/') {
            return false;
        }
        req.http_version_major = 0;
        req.http_version_minor = 0;
        version_digits_ = 0;
        state_ = state::version_major_start;
        return std::nullopt;
    case state::version_major_start:
    case state::version_major:
        // The dot counts only after a digit, so "HTTP/.1" is refused. The digit count restarts
        // here to give the minor part its own allowance.
        if (c == '.' && state_ == state::version_major) {
            version_digits_ = 0;
            state_ = state::version_minor_start;
            return std::nullopt;
        }
        if (!is_digit(c) || !add_version_digit(req.http_version_major, version_digits_, c)) {
            return false;
        }
        state_ = state::version_major;
        return std::nullopt;
    case state::version_minor_start:
    case state::version_minor:
        if (c == '\r' && state_ == state::version_minor) {
            state_ = state::expecting_newline_1;
            return std::nullopt;
        }
        if (!is_digit(c) || !add_version_digit(req.http_version_minor, version_digits_, c)) {
            return false;
        }
        state_ = state::version_minor;
        return std::nullopt;
    case state::expecting_newline_1:
    case state::expecting_newline_2:
        return c == '\n' ? (state_ = state::header_line_start, std::optional<bool>{}) : false;
    case state::header_line_start:
        // A carriage return at the start of a line announces the blank line that ends the head.
        if (c == '\r') {
            state_ = state::expecting_newline_3;
            return std::nullopt;
        }
        // A line that starts with a blank continues the previous header's value. Before the first
        // header there is nothing to continue, so the blank falls to the token test and is
        // refused.
        if (is_blank(c) && !req.headers.empty()) {
            state_ = state::header_lws;
            return std::nullopt;
        }
        if (!is_token(c)) {
            return false;
        }
        if (req.headers.size() >= request_limits::headers) {
            return refuse(refusal_type::header_too_large);
        }
        req.headers.push_back(header{std::string(1, static_cast<char>(c)), std::string()});
        state_ = state::header_name;
        return std::nullopt;
    case state::header_lws:
        if (c == '\r') {
            state_ = state::expecting_newline_2;
            return std::nullopt;
        }
        // Leading blanks of a continuation are dropped, so they count towards the head limit but
        // not the header's own.
        if (is_blank(c)) {
            return std::nullopt;
        }
        if (is_ctl(c)) {
            return false;
        }
        // The first byte that is not blank already belongs to the value, so it falls through to be
        // checked and stored there.
        state_ = state::header_value;
        [[fallthrough]];
    case state::header_value:
        if (c == '\r') {
            state_ = state::expecting_newline_2;
            return std::nullopt;
        }
        if (is_ctl(c)) {
            return false;
        }
        if (header_line_full(req)) {
            return refuse(refusal_type::header_too_large);
        }
        req.headers.back().value.push_back(static_cast<char>(c));
        return std::nullopt;
    case state::header_name:
        if (c == ':') {
            state_ = state::space_before_header_value;
            return std::nullopt;
        }
        if (!is_token(c)) {
            return false;
        }
        if (header_line_full(req)) {
            return refuse(refusal_type::header_too_large);
        }
        req.headers.back().name.push_back(static_cast<char>(c));
        return std::nullopt;
    case state::space_before_header_value:
        // One space after the colon is required: "Host:a" is refused. Further spaces become part
        // of the value.
        return c == ' ' ? (state_ = state::header_value, std::optional<bool>{}) : false;
    case state::expecting_newline_3:
        if (c != '\n') {
            return false;
        }
        return end_of_head(req);
    // `consume` takes body bytes itself, so this state does not get here; the case keeps the
    // switch complete.
    case state::content:
        break;
    }
    return false;
}

std::optional<bool> request_parser::end_of_head(request& req) {
    // A length that is no plain number, or two that differ, leave the end of the body open to
    // interpretation: the request is refused, whatever its method.
    std::optional<std::uint64_t> length;
    for (const header& h : req.headers) {
        if (!veltra::equal_ignoring_case(h.name, content_length_name)) {
            continue;
        }
        std::string_view text = h.value;
        // Values are stored with their surrounding blanks, which the digits-only conversion would
        // reject.
        while (!text.empty() && is_blank(text.back())) {
            text.remove_suffix(1);
        }
        while (!text.empty() && is_blank(text.front())) {
            text.remove_prefix(1);
        }
        const auto value = parse_content_length(text);
        // Repeats are compared as numbers: "5" and "05" agree, "5" and "6" do not.
        if (!value || (length && *length != *value)) {
            return refuse(refusal_type::malformed);
        }
        length = value;
    }
    // The other requests end with their head, and `content_length` keeps the value it had.
    if (req.method != "POST" || !length || *length == 0) {
        return true;
    }
    // A body announced beyond the bound is refused rather than handled as if it were empty.
    if (*length > request_limits::content) {
        return refuse(refusal_type::content_too_large);
    }
    // The body grows as its bytes come: an announced length that never arrives costs nothing.
    req.content_length = *length;
    // From here `in_body` answers true and the next byte goes to the body branch of `consume`.
    state_ = state::content;
    return std::nullopt;
}

} // namespace QTX::http::server
