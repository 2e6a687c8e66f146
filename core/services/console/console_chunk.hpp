#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace QTX::veltra {

// The Lua chunk a console connection builds from its requests, one request per line, and what one
// pass over its text tells of it: a chunk that ends inside a long string or comment, or with a
// block or a bracket still open, is one that no parse takes as complete, so a large one need not
// be parsed again until a request could end it. Each byte is read once, however many requests
// the chunk takes.
class console_chunk {
public:
    // Appends a request; false, with nothing appended, when the chunk would pass `bound` bytes.
    bool append(std::string_view request, std::size_t bound);
    // Appends a request as append() does, taking its memory: the first request of a chunk becomes
    // the chunk's text without a copy, and a continuing one is let go once appended, so a request
    // is held once however large it is.
    bool adopt(std::string&& request, std::size_t bound);
    // Ends the line of the last request: the next one continues the chunk on a new line.
    void end_line();
    void clear();

    const std::string& text() const { return text_; }
    std::size_t size() const { return text_.size(); }
    // No parse would take the text as complete.
    bool surely_incomplete() const { return state_ == state::long_bracket || depth_ > 0; }

private:
    enum class state { code, line_comment, long_bracket, short_string };

    // Reads what was appended since the last call.
    void scan();
    std::size_t scan_code(std::size_t at);
    std::size_t scan_word(std::size_t at);
    // At "[": the level of the long bracket that opens there ("[==[" is 2), or none.
    std::size_t long_bracket_level(std::size_t at) const;
    std::size_t scan_long_bracket(std::size_t at);
    std::size_t scan_short_string(std::size_t at);

    static constexpr std::size_t kNoLongBracket = std::string::npos;
    static constexpr std::size_t kKeptCapacity = std::size_t{1} << 20;

    std::string text_;
    std::size_t scanned_ = 0;
    state state_ = state::code;
    std::size_t level_ = 0;
    char quote_ = 0;
    // Inside a short string, where the last request ended: after a backslash (the line break
    // that follows is escaped), or after "\z" (white space is skipped).
    enum class string_pending { none, escape, space };
    string_pending pending_ = string_pending::none;
    // Blocks and brackets opened and not yet closed.
    long depth_ = 0;
};

} // namespace QTX::veltra
