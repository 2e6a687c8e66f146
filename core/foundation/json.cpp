/*
 * Builds JSON text by appending to strings, without a document tree. A scope collects its items in
 * one body: begin_item writes the separator and indentation, the caller appends the item's text,
 * and enclose adds the brackets when the text is asked for. A nested scope enters its parent as
 * finished text that is not indented again, so its depth must be one more than the parent's for
 * the lines to align.
 */
#include "foundation/json.hpp"

#include "foundation/real_number.hpp"
#include "foundation/utf8.hpp"

#include <cmath>

namespace QTX::format {

namespace detail {

namespace {

constexpr std::uint64_t json_precision = 6;
constexpr const char* hex_digits = "0123456789abcdef";

// The escape for bytes that must not appear raw in a JSON string; null when the byte is copied.
const char* short_escape(unsigned char c) {
    switch (c) {
    case '"':
        return "\\\"";
    case '\\':
        return "\\\\";
    case '\b':
        return "\\b";
    case '\f':
        return "\\f";
    case '\n':
        return "\\n";
    case '\r':
        return "\\r";
    case '\t':
        return "\\t";
    default:
        return nullptr;
    }
}

} // namespace

// Readers refuse a document with one ill-formed UTF-8 sequence, so every such sequence becomes
// U+FFFD and the rest of the document stays readable.
void append_json_string(std::string& out, std::string_view text) {
    out.reserve(out.size() + text.size() + 2);
    out += '"';
    std::size_t run = 0; // start of the bytes not yet copied
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            const utf8_sequence step = utf8_next(text.substr(i));
            if (!step.valid) {
                // Bytes from run up to i need no change and are copied in one go. For a"b the
                // quote at 1 flushes a, run moves to 2, and the final append adds b.
                out.append(text, run, i - run);
                out += utf8_replacement;
                run = i + step.length;
            }
            i += step.length;
            continue;
        }
        const char* escape = short_escape(c);
        if (escape == nullptr && c >= 0x20) {
            ++i;
            continue;
        }
        out.append(text, run, i - run);
        run = ++i;
        if (escape != nullptr) {
            out += escape;
        } else {
            // Control bytes without a short form get four hex digits: 0x1f gives high digit 1 and
            // low digit f, after the fixed 00.
            const char unicode[] = {'\\', 'u', '0', '0', hex_digits[c >> 4], hex_digits[c & 0xF]};
            out.append(unicode, sizeof unicode);
        }
    }
    out.append(text, run, text.size() - run);
    out += '"';
}

void append_json_number(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    // Negative zero compares equal to zero too, so it is written without a sign.
    if (value == 0) {
        out += '0';
        return;
    }
    char buf[real_text_capacity];
    out += real_to_chars(value, json_precision, buf);
}

std::string& json_scope::begin_item() {
    if (has_members_) {
        body_ += depth_ == 0 ? ", " : ",\n";
    } else {
        has_members_ = true;
    }
    if (depth_ != 0) {
        body_.append(2 * depth_, ' ');
    }
    return body_;
}

std::string json_scope::enclose(char open, char close) const {
    std::string text;
    text.reserve(body_.size() + 2 * depth_ + 4);
    text += open;
    if (depth_ != 0) {
        text += '\n';
    }
    text += body_;
    if (depth_ != 0) {
        text += '\n';
        // The closing bracket stands one level further out than the items: at depth 2 items have 4
        // blanks and the bracket 2. Depth 0 never gets here, which keeps the unsigned subtraction
        // from wrapping.
        text.append(2 * (depth_ - 1), ' ');
    }
    text += close;
    return text;
}

} // namespace detail

std::string json_encode(std::string_view text) {
    std::string out;
    detail::append_json_string(out, text);
    return out;
}

std::string json_encode(const std::string& text) {
    // The explicit view selects the other overload; passing text itself would call this function
    // again without end.
    return json_encode(std::string_view(text));
}

std::string json_encode(const char* text) {
    // A null pointer gives the bare word null, while an empty string gives a pair of quotes.
    return text == nullptr ? std::string("null") : json_encode(std::string_view(text));
}

std::string json_encode(double value) {
    std::string out;
    detail::append_json_number(out, value);
    return out;
}

// Encoding leaves the scope unchanged, so more members can be added and the object encoded again.
std::string json_encode(const json_scope_object& object) {
    return object.to_string();
}

std::string json_encode(const json_scope_array& array) {
    return array.to_string();
}

std::ostream& operator<<(std::ostream& stream, const json_scope_object& object) {
    return stream << object.to_string();
}

std::ostream& operator<<(std::ostream& stream, const json_scope_array& array) {
    return stream << array.to_string();
}

} // namespace QTX::format
