#pragma once

#include "net/http/request.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace QTX::http::server {

// Bounds on what one client may make the parser hold. Past one of them the request is refused
// with the reason that fits, so no peer grows a connection's memory without end.
struct request_limits {
    // A longer method is refused as malformed.
    static constexpr std::size_t method = 32;
    // A longer target is refused as too long.
    static constexpr std::size_t uri = 8192;
    // Name and value of one header, continuation lines included.
    static constexpr std::size_t header_line = 8192;
    static constexpr std::size_t headers = 100;
    // Request line and header lines together, line ends included.
    static constexpr std::size_t head = 65536;
    // Digits of each part of the version.
    static constexpr std::size_t version_digits = 4;
    // The largest body a POST may announce.
    static constexpr std::uint64_t content = 1048575;
};

// Byte-wise parser of one request. `consume` answers true when the request is complete, false
// when it is refused (`refusal` then says why) and nothing when it needs more input.
class request_parser {
public:
    // Why a request was refused; each maps to its own reply status.
    enum class refusal_type { malformed, uri_too_long, header_too_large, content_too_large };

    request_parser() = default;

    void reset();

    std::optional<bool> consume(request& req, char c);

    // The head is complete and the body is being read.
    bool in_body() const { return state_ == state::content; }

    // Meaningful after `consume` answered false.
    refusal_type refusal() const { return refusal_; }

    static bool is_char(int c);
    static bool is_ctl(int c);
    static bool is_tspecial(int c);
    static bool is_digit(int c);

    // Lexical conversion of a Content-Length value: decimal digits, nothing else (no sign), at
    // most 64 bits.
    static std::optional<std::uint64_t> parse_content_length(std::string_view text);

private:
    enum class state {
        method_start,
        method,
        uri,
        version_h,
        version_t1,
        version_t2,
        version_p,
        version_slash,
        version_major_start,
        version_major,
        version_minor_start,
        version_minor,
        expecting_newline_1,
        header_line_start,
        header_lws,
        header_name,
        space_before_header_value,
        header_value,
        expecting_newline_2,
        expecting_newline_3,
        content
    };

    std::optional<bool> consume_head(request& req, unsigned char c);
    std::optional<bool> end_of_head(request& req);
    std::optional<bool> refuse(refusal_type why);
    bool header_line_full(const request& req) const;

    state state_ = state::method_start;
    refusal_type refusal_ = refusal_type::malformed;
    std::size_t head_bytes_ = 0;
    std::size_t version_digits_ = 0;
};

} // namespace QTX::http::server
