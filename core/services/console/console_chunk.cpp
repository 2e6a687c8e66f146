#include "services/console/console_chunk.hpp"

#include <array>

namespace QTX::veltra {

namespace {

bool starts_word(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool in_word(char c) {
    return starts_word(c) || (c >= '0' && c <= '9');
}

// What a keyword does to the blocks open: "do" (of while and for too), "function", "if" and
// "repeat" open one, "end" and "until" close one; "then", "else" and the rest do neither.
int block_step(std::string_view word) {
    constexpr std::array<std::string_view, 4> opening{"do", "function", "if", "repeat"};
    for (const auto keyword : opening) {
        if (word == keyword) {
            return 1;
        }
    }
    return word == "end" || word == "until" ? -1 : 0;
}

} // namespace

bool console_chunk::append(std::string_view request, std::size_t bound) {
    if (request.size() > bound || text_.size() > bound - request.size()) {
        return false;
    }
    text_.append(request);
    scan();
    return true;
}

bool console_chunk::adopt(std::string&& request, std::size_t bound) {
    std::string taken = std::move(request);
    if (!text_.empty()) {
        return append(taken, bound);
    }
    if (taken.size() > bound) {
        return false;
    }
    text_ = std::move(taken);
    scan();
    return true;
}

void console_chunk::end_line() {
    text_.push_back('\n');
    scan();
}

void console_chunk::clear() {
    // A large chunk's memory is not kept for the rest of the connection.
    if (text_.capacity() > kKeptCapacity) {
        std::string().swap(text_);
    }
    text_.clear();
    scanned_ = 0;
    state_ = state::code;
    level_ = 0;
    quote_ = 0;
    pending_ = string_pending::none;
    depth_ = 0;
}

// A request ends where the text ends, and the next one begins on a new line: no token runs on
// from one request into the next, so each can be read to its end at once.
void console_chunk::scan() {
    std::size_t at = scanned_;
    while (at < text_.size()) {
        switch (state_) {
        case state::code:
            at = scan_code(at);
            break;
        case state::line_comment: {
            const auto end = text_.find('\n', at);
            at = end == std::string::npos ? text_.size() : end + 1;
            if (end != std::string::npos) {
                state_ = state::code;
            }
            break;
        }
        case state::long_bracket:
            at = scan_long_bracket(at);
            break;
        case state::short_string:
            at = scan_short_string(at);
            break;
        }
    }
    scanned_ = at;
}

std::size_t console_chunk::scan_code(std::size_t at) {
    const char c = text_[at];
    const auto next = [&](std::size_t offset) {
        return at + offset < text_.size() ? text_[at + offset] : '\0';
    };
    if (starts_word(c)) {
        return scan_word(at);
    }
    if (c >= '0' && c <= '9') {
        // A number, with its hexadecimal digits, exponent and fraction.
        while (at < text_.size() && (in_word(text_[at]) || text_[at] == '.')) {
            ++at;
        }
        return at;
    }
    if (c == '-' && next(1) == '-') {
        if (next(2) == '[') {
            if (const auto level = long_bracket_level(at + 2); level != kNoLongBracket) {
                state_ = state::long_bracket;
                level_ = level;
                return at + 2 + level + 2;
            }
        }
        state_ = state::line_comment;
        return at + 2;
    }
    if (c == '[') {
        if (const auto level = long_bracket_level(at); level != kNoLongBracket) {
            state_ = state::long_bracket;
            level_ = level;
            return at + level + 2;
        }
        ++depth_;
        return at + 1;
    }
    if (c == '"' || c == '\'') {
        state_ = state::short_string;
        quote_ = c;
        return at + 1;
    }
    if (c == '(' || c == '{') {
        ++depth_;
    } else if (c == ')' || c == '}' || c == ']') {
        --depth_;
    }
    return at + 1;
}

std::size_t console_chunk::scan_word(std::size_t at) {
    const std::size_t begin = at;
    while (at < text_.size() && in_word(text_[at])) {
        ++at;
    }
    depth_ += block_step(std::string_view(text_).substr(begin, at - begin));
    return at;
}

std::size_t console_chunk::long_bracket_level(std::size_t at) const {
    std::size_t level = 0;
    while (at + 1 + level < text_.size() && text_[at + 1 + level] == '=') {
        ++level;
    }
    return at + 1 + level < text_.size() && text_[at + 1 + level] == '[' ? level : kNoLongBracket;
}

std::size_t console_chunk::scan_long_bracket(std::size_t at) {
    while (true) {
        const auto close = text_.find(']', at);
        if (close == std::string::npos) {
            return text_.size();
        }
        std::size_t level = 0;
        while (close + 1 + level < text_.size() && text_[close + 1 + level] == '=') {
            ++level;
        }
        if (level == level_ && close + 1 + level < text_.size() &&
            text_[close + 1 + level] == ']') {
            state_ = state::code;
            return close + level + 2;
        }
        at = close + 1;
    }
}

std::size_t console_chunk::scan_short_string(std::size_t at) {
    const auto is_space = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    while (at < text_.size()) {
        const char c = text_[at];
        if (pending_ == string_pending::escape) {
            // An escape takes the next byte with it, a line break included; "\z" skips the
            // white space after it.
            pending_ = c == 'z' ? string_pending::space : string_pending::none;
            ++at;
            continue;
        }
        if (pending_ == string_pending::space) {
            if (is_space(c)) {
                ++at;
                continue;
            }
            pending_ = string_pending::none;
        }
        ++at;
        if (c == '\\') {
            pending_ = string_pending::escape;
        } else if (c == quote_ || c == '\n') {
            // A line break ends the string too: Lua finds an error there, and the text goes on
            // as code.
            state_ = state::code;
            return at;
        }
    }
    return at;
}

} // namespace QTX::veltra
