/*
 * Feeds request_parser one byte at a time and checks what it reads, where it decides and why it
 * refuses. feed() passes bytes until consume gives true for a complete request or false for a
 * refusal, and reports how many bytes that took. The big table pins the exact byte of the
 * decision, so a change that reads too far fails even when the verdict is the same. The tests
 * after it look at the request's fields, body sizes and memory, reuse through reset, and the
 * static helpers.
 */
#include "net/http/request_parser.hpp"

#include <gtest/gtest.h>
#include <limits>
#include <optional>
#include <string>

namespace {

using QTX::http::server::request;
using QTX::http::server::request_limits;
using QTX::http::server::request_parser;
using refusal = request_parser::refusal_type;

struct fed {
    // True is complete, false is refused, and empty means that the input ran out first.
    std::optional<bool> outcome;
    // Bytes consumed, the one that gave the outcome included.
    std::size_t consumed = 0;
};

// Feeds bytes until the parser gives an outcome, as the connection does.
fed feed(request_parser& parser, request& req, const std::string& text) {
    fed result;
    while (result.consumed < text.size() && !result.outcome) {
        // The index moves on before the outcome is looked at, so the deciding byte is counted and
        // the bytes after it stay unread.
        result.outcome = parser.consume(req, text[result.consumed++]);
    }
    return result;
}

// The headers argument brings its own CRLF after each line; the last CRLF here is the blank line
// that ends the head.
std::string with_headers(const std::string& request_line, const std::string& headers) {
    return request_line + "\r\n" + headers + "\r\n";
}

// The body goes in as it is, so a test can announce a length that disagrees with it.
std::string post(const std::string& content_length_lines, const std::string& body) {
    return "POST /run.html HTTP/1.1\r\nHost: h\r\n" + content_length_lines + "\r\n" + body;
}

std::string many_headers(std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        text += "X-" + std::to_string(i) + ": v\r\n";
    }
    return text;
}

// Tells apart a complete request, a refusal (with its reason) and one that needs more, and
// where the parser said so.
struct outcome_case {
    const char* name;
    std::string input;
    std::optional<bool> outcome;
    // Where the outcome came: bytes consumed; the whole input when more is needed.
    std::size_t at;
    // Compared only when the expected outcome is a refusal.
    refusal why = refusal::malformed;
};

// Marks rows that read their full input, so that they need not count its bytes.
constexpr std::size_t whole = std::numeric_limits<std::size_t>::max();

class OutcomeTest : public testing::TestWithParam<outcome_case> {};

TEST_P(OutcomeTest, GivesItsOutcomeAtTheRightByte) {
    const outcome_case& c = GetParam();
    request_parser parser;
    request req;
    const fed result = feed(parser, req, c.input);
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(result.consumed, c.at == whole ? c.input.size() : c.at);
    // An empty optional does not equal false, so rows that want more input skip the reason.
    if (c.outcome == false) {
        EXPECT_EQ(parser.refusal(), c.why);
    }
}

// A "/" plus all but one of these bytes fills the bound. A "/" plus all of them is one over and
// fails at byte 4 + bound + 1, the 4 being "GET ".
const std::string long_uri(request_limits::uri, 'a');
const std::string long_method(request_limits::method + 1, 'M');
// One header line whose name and value fill the bound exactly.
const std::string full_line = "X: " + std::string(request_limits::header_line - 1, 'v');
// Each line is 7 + 4000 + 2 = 4009 bytes. Seventeen of them, 68153 bytes, run past the bound on
// the whole head while no single line breaks its own bound.
const std::string big_header = "X-Big: " + std::string(4000, 'v') + "\r\n";

// The number in a row is the count of bytes read when the decision falls. "GET / HTTP/1.1" is 14
// bytes, so a bare LF is byte 15, and the tab after "A: b" is byte 16 + 4 + 1 = 21. In
// continuation_past_bound the 4 is CR, LF, the leading blank and the "v" that goes over. PUT ends
// at 16 + 19 + 2 = 37 with "hello" unread. A bad Content-Length is refused at the end of the head,
// not on its own line.
INSTANTIATE_TEST_SUITE_P(
    Requests, OutcomeTest,
    testing::Values(
        outcome_case{"minimal", "GET / HTTP/1.1\r\n\r\n", true, whole},
        outcome_case{"bare_lf", "GET / HTTP/1.1\n\n", false, 15},
        outcome_case{"bare_lf_after_header", "GET / HTTP/1.1\r\nA: b\n\r\n", false, 21},
        outcome_case{"cr_without_lf", "GET / HTTP/1.1\r\r\n", false, 16},
        outcome_case{"lower_case_version", "get / http/1.1\r\n\r\n", false, 7},
        outcome_case{"lower_case_method", "get / HTTP/1.1\r\n\r\n", true, whole},
        outcome_case{"no_major_digit", "GET / HTTP/.1\r\n\r\n", false, 12},
        outcome_case{"no_minor_digit", "GET / HTTP/1.\r\n\r\n", false, 14},
        outcome_case{"version_too_many_digits", "GET / HTTP/12345.1\r\n\r\n", false, 16},
        outcome_case{"method_with_separator", "GE(T / HTTP/1.1\r\n\r\n", false, 3},
        outcome_case{"control_byte_in_uri", std::string("GET /a\x01 HTTP/1.1\r\n\r\n"), false, 7},
        outcome_case{"no_space_after_colon", with_headers("GET / HTTP/1.1", "Host:x\r\n"), false,
                     22},
        outcome_case{"tab_in_value", with_headers("GET / HTTP/1.1", "A: b\tc\r\n"), false, 21},
        outcome_case{"high_byte_in_name", with_headers("GET / HTTP/1.1", "A\xc3: b\r\n"), false,
                     18},
        outcome_case{"continuation_first", with_headers("GET / HTTP/1.1", " x\r\n"), false, 17},
        outcome_case{"needs_more", "GET / HTTP/1.1\r\nHost: a\r\n", std::nullopt, whole},
        // Bounds of the request line and head.
        outcome_case{"uri_at_bound", "GET /" + long_uri.substr(1) + " HTTP/1.1\r\n\r\n", true,
                     whole},
        outcome_case{"uri_past_bound", "GET /" + long_uri + " HTTP/1.1\r\n\r\n", false,
                     4 + request_limits::uri + 1, refusal::uri_too_long},
        outcome_case{"method_past_bound", long_method + " / HTTP/1.1\r\n\r\n", false,
                     request_limits::method + 1},
        outcome_case{"headers_at_bound",
                     with_headers("GET / HTTP/1.1", many_headers(request_limits::headers)), true,
                     whole},
        outcome_case{"headers_past_bound",
                     with_headers("GET / HTTP/1.1", many_headers(request_limits::headers + 1)),
                     false, 16 + many_headers(request_limits::headers).size() + 1,
                     refusal::header_too_large},
        outcome_case{"header_line_at_bound", with_headers("GET / HTTP/1.1", full_line + "\r\n"),
                     true, whole},
        outcome_case{"header_line_past_bound", with_headers("GET / HTTP/1.1", full_line + "v\r\n"),
                     false, 16 + full_line.size() + 1, refusal::header_too_large},
        outcome_case{"continuation_past_bound",
                     with_headers("GET / HTTP/1.1", full_line + "\r\n v\r\n"), false,
                     16 + full_line.size() + 4, refusal::header_too_large},
        outcome_case{"head_past_bound",
                     with_headers("GET / HTTP/1.1",
                                  [] {
                                      std::string h;
                                      for (int i = 0; i < 17; ++i) {
                                          h += big_header;
                                      }
                                      return h;
                                  }()),
                     false, request_limits::head + 1, refusal::header_too_large},
        // Bodies: only a POST with a usable Content-Length has one.
        outcome_case{"post_body_complete_at_last_byte", post("Content-Length: 5\r\n", "helloXYZ"),
                     true, post("Content-Length: 5\r\n", "hello").size()},
        outcome_case{"post_body_short", post("Content-Length: 5\r\n", "hell"), std::nullopt, whole},
        outcome_case{"post_length_zero", post("Content-Length: 0\r\n", "x"), true,
                     post("Content-Length: 0\r\n", "").size()},
        outcome_case{"post_length_text", post("Content-Length: abc\r\n", "x"), false,
                     post("Content-Length: abc\r\n", "").size()},
        outcome_case{"post_length_second_space", post("Content-Length:  5 \r\n", "hello"), true,
                     whole},
        outcome_case{"post_length_lower_case_name", post("content-length: 5\r\n", "hello"), true,
                     whole},
        outcome_case{"post_length_upper_case_name", post("CONTENT-LENGTH: 5\r\n", "hell"),
                     std::nullopt, whole},
        outcome_case{"put_has_no_body", "PUT / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", true,
                     37},
        outcome_case{"post_length_at_bound", post("Content-Length: 1048575\r\n", "x"), std::nullopt,
                     whole},
        outcome_case{"post_length_past_bound", post("Content-Length: 1048576\r\n", "x"), false,
                     post("Content-Length: 1048576\r\n", "").size(), refusal::content_too_large},
        outcome_case{"post_length_far_past_bound", post("Content-Length: 2000000\r\n", "x"), false,
                     post("Content-Length: 2000000\r\n", "").size(), refusal::content_too_large},
        // A length with a sign, or two that differ, leave the body's end open: refused.
        outcome_case{"post_length_negative", post("Content-Length: -1\r\n", "x"), false,
                     post("Content-Length: -1\r\n", "").size()},
        outcome_case{"post_length_plus", post("Content-Length: +22\r\n", "x"), false,
                     post("Content-Length: +22\r\n", "").size()},
        outcome_case{"post_two_lengths",
                     post("Content-Length: 2000000\r\nContent-Length: 1\r\n", "x"), false,
                     post("Content-Length: 2000000\r\nContent-Length: 1\r\n", "").size()},
        outcome_case{"post_two_lengths_other_case",
                     post("Content-Length: 5\r\ncontent-length: 4\r\n", "hello"), false,
                     post("Content-Length: 5\r\ncontent-length: 4\r\n", "").size()},
        outcome_case{"post_same_length_twice",
                     post("Content-Length: 5\r\ncontent-length: 5\r\n", "helloXYZ"), true,
                     post("Content-Length: 5\r\ncontent-length: 5\r\n", "hello").size()},
        outcome_case{"get_two_lengths",
                     "GET / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", false,
                     whole}),
    [](const testing::TestParamInfo<outcome_case>& p) { return p.param.name; });

// One blank after the colon is dropped and a second is kept, giving " x". A line that begins with
// blanks or a tab continues the value above it with no separator, so "1" and "2" become "12" and
// five header lines make four headers. The target stays escaped, and bytes above 127 are accepted
// in a value.
TEST(RequestParserTest, FillsTheRequestLineHeadersAndBody) {
    request_parser parser;
    request req;
    const std::string text = "POST /a%20b?x=1 HTTP/12.345\r\n"
                             "Host:  x\r\n"
                             "X-A: 1\r\n"
                             "  \t2\r\n"
                             "X-High: \xc3\xa9\r\n"
                             "content-length: 3\r\n"
                             "\r\n"
                             "abc";
    EXPECT_EQ(feed(parser, req, text).outcome, true);
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.uri, "/a%20b?x=1");
    EXPECT_EQ(req.http_version_major, 12);
    EXPECT_EQ(req.http_version_minor, 345);
    ASSERT_EQ(req.headers.size(), 4u);
    EXPECT_EQ(req.headers[0].name, "Host");
    EXPECT_EQ(req.headers[0].value, " x");
    EXPECT_EQ(req.headers[1].name, "X-A");
    EXPECT_EQ(req.headers[1].value, "12");
    EXPECT_EQ(req.headers[2].value, "\xc3\xa9");
    EXPECT_EQ(req.content_length, 3u);
    EXPECT_EQ(req.content, "abc");
}

// Two blanks in a row give an empty target, which the parser lets through; request_handler answers
// such a target with 400.
TEST(RequestParserTest, EmptyTargetAndHighBytesInTheTarget) {
    request_parser parser;
    request req;
    EXPECT_EQ(feed(parser, req, "GET  HTTP/1.0\r\n\r\n").outcome, true);
    EXPECT_EQ(req.uri, "");
    // reset takes no request, so a new one goes with it and no earlier fields are mixed in.
    parser.reset();
    request second;
    EXPECT_EQ(feed(parser, second, "GET /\xc3\xa9 HTTP/1.1\r\n\r\n").outcome, true);
    EXPECT_EQ(second.uri, "/\xc3\xa9");
}

// Head and body are fed in two calls, so the second count starts at zero and has to equal the body
// size, with "trailing" left unread. The sizes run from one byte to the largest length allowed.
TEST(RequestParserTest, BodiesAtTheSizeEdges) {
    for (const std::size_t size :
         {std::size_t{1}, std::size_t{8192}, static_cast<std::size_t>(request_limits::content)}) {
        request_parser parser;
        request req;
        const std::string head = post("Content-Length: " + std::to_string(size) + "\r\n", "");
        const std::string body(size, 'b');
        // With a length above zero, the end of the head is not yet an outcome.
        EXPECT_FALSE(feed(parser, req, head).outcome);
        const fed rest = feed(parser, req, body + "trailing");
        EXPECT_EQ(rest.outcome, true) << size;
        EXPECT_EQ(rest.consumed, size);
        EXPECT_EQ(req.content, body);
    }
}

// Many clients that announce the largest body and send little of it hold what they sent, not
// what they announced.
TEST(RequestParserTest, AnAnnouncedBodyTakesMemoryOnlyAsItsBytesCome) {
    request_parser parser;
    request req;
    const auto announced = static_cast<std::size_t>(request_limits::content);
    EXPECT_FALSE(
        feed(parser, req,
             post("Content-Length: " + std::to_string(announced) + "\r\n", std::string(100, 'b')))
            .outcome);
    EXPECT_EQ(req.content.size(), 100u);
    // Reserving the announced size would show here as a capacity of about a megabyte. The bound
    // leaves room for the string's own growth past 100 bytes.
    EXPECT_LT(req.content.capacity(), std::size_t{4096});
}

TEST(RequestParserTest, ResetStartsANewRequest) {
    request_parser parser;
    request first;
    // Refused at the LF inside the target, which leaves the parser partway through a request;
    // after reset it must begin at the method again.
    EXPECT_EQ(feed(parser, first, "GET /a\n").outcome, false);
    parser.reset();
    request second;
    EXPECT_EQ(feed(parser, second, "GET /b HTTP/1.1\r\n\r\n").outcome, true);
    EXPECT_EQ(second.uri, "/b");
}

// 127 is both a character and a control byte, 128 is no character, and a blank is a separator but
// no control byte.
TEST(RequestParserTest, ByteClasses) {
    EXPECT_TRUE(request_parser::is_char(0));
    EXPECT_TRUE(request_parser::is_char(127));
    EXPECT_FALSE(request_parser::is_char(128));
    EXPECT_TRUE(request_parser::is_ctl(31));
    EXPECT_TRUE(request_parser::is_ctl(127));
    EXPECT_FALSE(request_parser::is_ctl(' '));
    for (const char c : std::string("()<>@,;:\\\"/[]?={} \t")) {
        // char may be signed, so the cast keeps a high byte from arriving as a negative number.
        EXPECT_TRUE(request_parser::is_tspecial(static_cast<unsigned char>(c))) << c;
    }
    // Header names such as Content-Length depend on this.
    EXPECT_FALSE(request_parser::is_tspecial('-'));
    EXPECT_TRUE(request_parser::is_digit('9'));
    EXPECT_FALSE(request_parser::is_digit('a'));
}

// The conversion takes digits alone: no sign, blank or base prefix, though leading zeros are fine.
// The request table accepts a length written with blanks around it, so a caller has to strip them
// first. A value past 64 bits gives no result instead of wrapping: 18446744073709551616 is 2^64
// and would otherwise turn into 0.
TEST(RequestParserTest, ContentLengthConversion) {
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    const struct {
        const char* text;
        std::optional<std::uint64_t> value;
    } cases[] = {
        {"5", 5},
        {"0", 0},
        {"007", 7},
        {"+5", std::nullopt},
        {"-1", std::nullopt},
        {"-0", std::nullopt},
        {"18446744073709551615", max},
        {"18446744073709551616", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {" 5", std::nullopt},
        {"5 ", std::nullopt},
        {"0x10", std::nullopt},
        {"--1", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(request_parser::parse_content_length(c.text), c.value) << '"' << c.text << '"';
    }
}

} // namespace
