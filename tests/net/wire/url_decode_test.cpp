/*
 * Checks URL decoding and the splitting of a URL into a path and parameters, mainly through tables
 * of inputs and expected results. Decoding handles escapes and blanks; splitting takes its text as
 * it stands, so one test runs both in sequence to pin how the first affects the second.
 */
#include "net/wire/url_decode.hpp"

#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

namespace {

using QTX::http::url_decode;
using QTX::http::url_params;
using QTX::http::url_to_param;

// When ok is false, out holds what was decoded before the bad escape: "abc%4" leaves "abc".
struct decode_case {
    std::string in;
    bool ok;
    std::string out;
};

TEST(UrlDecode, DecodesEscapesAndBlanks) {
    const std::vector<decode_case> cases{
        {"", true, ""},
        {"a%20b+c", true, "a b c"},
        {"%41%42", true, "AB"},
        {"plain/path.html", true, "plain/path.html"},
        {"%4G", true, std::string(1, '\x04')},        // the G goes with the escape
        {"%4Gx", true, std::string("\x04x")},         // and decoding resumes after it
        {"%ff%00z", true, std::string("\xff\0z", 3)}, // any byte, NUL included
        {"%-1", true, "\xff"},                        // a sign is read as stream extraction does
        {"%+f", true, "\x0f"},
        {"abc%", false, "abc"},
        {"abc%4", false, "abc"},
        {"%zz", false, ""},
        {"ok%0x", false, "ok"},
    };
    for (const auto& c : cases) {
        // Filled beforehand, so a row fails if the result is appended or if a failed decode leaves
        // the old text.
        std::string out = "stale";
        EXPECT_EQ(url_decode(c.in, out), c.ok) << c.in;
        EXPECT_EQ(out, c.out) << c.in;
    }
}

struct param_case {
    std::string url;
    std::string path;
    std::vector<std::pair<std::string, std::string>> params;
};

TEST(UrlToParam, SplitsPathAndWellFormedQueries) {
    // The first question mark ends the path and further ones right after it are skipped. A
    // repeated key keeps its first value. A bare name is entered with an empty value, while a name
    // followed by '=' and nothing voids the query.
    const std::vector<param_case> cases{
        {"/p?a=1&b=2", "/p", {{"a", "1"}, {"b", "2"}}},
        {"/p??a=1", "/p", {{"a", "1"}}},
        {"/p?a=1&a=2", "/p", {{"a", "1"}}},
        {"/p?flag&b=2", "/p", {{"flag", ""}, {"b", "2"}}},
        {"/p?b=2&flag", "/p", {{"b", "2"}, {"flag", ""}}},
        {"/p?x=a?b", "/p", {{"x", "a?b"}}},
        {"/p", "/p", {}},
        {"/p?", "/p", {}},
        {"/p??", "/p", {}},
        {"?a=1", "", {{"a", "1"}}},
        // One malformed element and nothing at all is entered.
        {"/p?a=1&", "/p", {}},
        {"/p?a=1&&b=2", "/p", {}},
        {"/p?a=1&b=hello world", "/p", {}},
        {"/p?a==1", "/p", {}},
        {"/p?a=1=2", "/p", {}},
        {"/p?a=", "/p", {}},
        {"/p?=1", "/p", {}},
        {"/p?a=\x7f", "/p", {}},
        {"/p?a=\xc3\xa9", "/p", {}},
    };
    for (const auto& c : cases) {
        std::string path = "stale";
        url_params params;
        // True is expected for malformed queries too; only the empty map tells them apart.
        EXPECT_TRUE(url_to_param(c.url, path, params)) << c.url;
        EXPECT_EQ(path, c.path) << c.url;
        // The loop below looks up expected keys only, so the size is what catches extra ones.
        EXPECT_EQ(params.size(), c.params.size()) << c.url;
        for (const auto& [key, value] : c.params) {
            const auto found = params.find(key);
            ASSERT_NE(found, params.end()) << c.url << " " << key;
            EXPECT_EQ(found->second, value) << c.url << " " << key;
        }
    }
}

TEST(UrlToParam, DecodingFirstTurnsPlusIntoABlankThatVoidsTheQuery) {
    std::string decoded;
    // The decoded text is "/p?greeting=hello world", and a blank in a value is malformed.
    ASSERT_TRUE(url_decode("/p?greeting=hello+world", decoded));
    std::string path;
    url_params params;
    EXPECT_TRUE(url_to_param(decoded, path, params));
    EXPECT_EQ(path, "/p");
    EXPECT_TRUE(params.empty());
}

TEST(UrlToParam, KeepsParametersAlreadyPresent) {
    std::string path;
    // The map is added to, not cleared, and an existing key wins over the URL.
    url_params params{{"a", "old"}};
    url_to_param("/p?a=new&b=2", path, params);
    EXPECT_EQ(params.at("a"), "old");
    EXPECT_EQ(params.at("b"), "2");
}

} // namespace
