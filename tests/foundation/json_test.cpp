/*
 * Pins the exact text the JSON writer produces, byte for byte, so a change in spacing, number
 * format or escaping fails here. The tests open an object or array scope with a depth, stream name
 * and value pairs into it or append a range, then compare the closed text. The depth alone decides
 * the layout: 0 keeps everything on one line, while a higher depth puts each member on its own
 * line. A finished scope can itself be a value or an element of another, which is how nested
 * documents are built. The tests share only a small printable type and no mutable state.
 */
#include "foundation/json.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <vector>

namespace {

using QTX::format::append;
using QTX::format::basic_json_nvp;
using QTX::format::json_encode;
using QTX::format::json_scope_array;
using QTX::format::json_scope_object;

// A later value type that prints itself as one JSON object, as the scripting value types do.
struct printed_value {
    int key;
};

// Depth 0 keeps the object on one line, so it can sit inside an indented list without needing to
// know how deep that list is.
std::ostream& operator<<(std::ostream& stream, const printed_value& v) {
    json_scope_object object(0);
    object << basic_json_nvp("type", "printed") << basic_json_nvp("key", v.key);
    return stream << object;
}

} // namespace

// Opts the type in to being written through its own stream operator. The specialization has to
// stand outside the unnamed namespace, which is closed and reopened around it, and before the
// first use that would instantiate the primary template.
template <> struct QTX::format::json_uses_stream_printer<printed_value> : std::true_type {};

namespace {

TEST(JsonWriter, EmptyScopesByDepth) {
    struct depth_case {
        std::uint64_t depth;
        const char* object;
        const char* array;
    };
    // Above depth 0 an empty scope still gets the line break after its opening bracket and the one
    // before its closing bracket. The closing bracket is indented by two spaces for each level
    // below the scope's own: depth 3 gives 2 * (3 - 1) = 4 spaces.
    const depth_case cases[] = {
        {0, "{}", "[]"},
        {1, "{\n\n}", "[\n\n]"},
        {2, "{\n\n  }", "[\n\n  ]"},
        {3, "{\n\n    }", "[\n\n    ]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json_scope_object(c.depth).to_string(), c.object) << c.depth;
        EXPECT_EQ(json_scope_array(c.depth).to_string(), c.array) << c.depth;
    }
}

TEST(JsonWriter, MembersOnOneLineAtDepthZeroAndOnePerLineBelow) {
    json_scope_object flat(0);
    flat << basic_json_nvp("a", 1) << basic_json_nvp("b", std::string("x"));
    EXPECT_EQ(flat.to_string(), R"({"a": 1, "b": "x"})");

    // At depth 1 members are indented by two spaces and the closing brace by none. The separator
    // is a comma and a line break here, but a comma and a space at depth 0.
    json_scope_object indented(1);
    indented << basic_json_nvp("a", 1) << basic_json_nvp("b", "x");
    EXPECT_EQ(indented.to_string(), "{\n  \"a\": 1,\n  \"b\": \"x\"\n}");
    // Reading does not end the scope.
    indented << basic_json_nvp("c", true);
    EXPECT_EQ(indented.to_string(), "{\n  \"a\": 1,\n  \"b\": \"x\",\n  \"c\": true\n}");
}

TEST(JsonWriter, ValueKinds) {
    const char* text = "t";
    const char* no_text = nullptr;
    json_scope_array numbers(0);
    // Large values are written in full, without an exponent. Negative zero prints as 0, while
    // -1e-7 rounds to zero at the printed precision and keeps its sign, giving -0.
    const double values[] = {2.5, 0.0, -0.0, 1e20, -1e-7};
    append(numbers, std::begin(values), std::end(values));

    json_scope_object object(0);
    // The u64 value is 2^64 - 1, which neither a signed 64-bit integer nor a double can hold
    // exactly, so it fails if unsigned values take either route. A null character pointer becomes
    // the JSON null, and a nested scope goes in as JSON, not as a quoted string.
    object << basic_json_nvp("int", -3) << basic_json_nvp("uint", 7u)
           << basic_json_nvp("u64", 18446744073709551615ul) << basic_json_nvp("yes", true)
           << basic_json_nvp("no", false) << basic_json_nvp("float", 0.1f)
           << basic_json_nvp("ptr", text) << basic_json_nvp("null_ptr", no_text)
           << basic_json_nvp("list", numbers) << basic_json_nvp("printed", printed_value{4});
    EXPECT_EQ(object.to_string(),
              R"({"int": -3, "uint": 7, "u64": 18446744073709551615, "yes": true, "no": false, )"
              R"("float": 0.1, "ptr": "t", "null_ptr": null, )"
              R"("list": [2.5, 0, 0, 100000000000000000000, -0], )"
              R"("printed": {"type": "printed", "key": 4}})");
}

TEST(JsonWriter, NonFiniteNumbersAreNull) {
    // JSON has no literal for NaN or the infinities. The finite 1.5 at the end shows that they
    // don't disturb the elements after them.
    const std::vector<double> values = {std::numeric_limits<double>::quiet_NaN(),
                                        std::numeric_limits<double>::infinity(),
                                        -std::numeric_limits<double>::infinity(), 1.5};
    json_scope_array array(0);
    append(array, values.cbegin(), values.cend());
    EXPECT_EQ(array.to_string(), "[null, null, null, 1.5]");
    EXPECT_EQ(json_encode(std::nan("")), "null");
    // Rounded to six decimals: 0.1234567 becomes 0.123457.
    EXPECT_EQ(json_encode(0.1234567), "0.123457");
}

TEST(JsonWriter, StringEscaping) {
    struct escape_case {
        std::string raw;
        std::string encoded;
    };
    const escape_case cases[] = {
        {"", R"("")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"back\\slash", R"("back\\slash")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("\x00", 1), R"("\u0000")"},
        {"\x01", R"("\u0001")"},
        {"\x1b", R"("\u001b")"},
        {"\x1f", R"("\u001f")"},
        {"a/b\x7f", "\"a/b\x7f\""},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json_encode(c.raw), c.encoded);
    }
    // Names are escaped like values.
    json_scope_object object(0);
    object << basic_json_nvp("q\"\n", 1);
    EXPECT_EQ(object.to_string(), R"({"q\"\n": 1})");
}

// Readers refuse a document with one ill-formed byte sequence, so the writer never emits one:
// each maximal ill-formed part becomes one U+FFFD and well-formed text passes unchanged.
TEST(JsonWriter, StringsAreAlwaysWellFormedUtf8) {
    const std::string fffd = "\xef\xbf\xbd";
    // A truncated but so far valid prefix counts as one part, so e2 82 gives a single replacement.
    // Bytes that can't start or continue a sequence count one by one: in e0 80 af, 80 is not
    // allowed after e0, which makes three. The byte that breaks a sequence is not swallowed, so a
    // following quote or line feed is still escaped.
    const struct {
        const char* why;
        std::string raw;
        std::string encoded;
    } cases[] = {
        {"two, three and four bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
         "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
        {"highest code point and U+FFFF", "\xf4\x8f\xbf\xbf\xef\xbf\xbf",
         "\xf4\x8f\xbf\xbf\xef\xbf\xbf"},
        {"stray bytes",
         "a\xff\x80"
         "b",
         "a" + fffd + fffd + "b"},
        {"truncated at the end", "ab\xe2\x82", "ab" + fffd},
        {"truncated four-byte sequence", "\xf0\x9f\x98", fffd},
        {"truncated before a quote", "\xe2\x82\"x", fffd + "\\\"x"},
        {"truncated before a control byte", "\xc3\n", fffd + "\\n"},
        {"overlong", "\xc0\xaf\xe0\x80\xaf", fffd + fffd + fffd + fffd + fffd},
        {"surrogate", "\xed\xa0\x80", fffd + fffd + fffd},
        {"past U+10FFFF", "\xf4\x90\x80\x80", fffd + fffd + fffd + fffd},
        {"lead byte of a five-byte form", "\xf8\x88\x80\x80\x80", fffd + fffd + fffd + fffd + fffd},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json_encode(c.raw), "\"" + c.encoded + "\"") << c.why;
    }
    json_scope_object object(0);
    // Names get the same repair as values.
    object << basic_json_nvp(std::string("n\xff"), std::string("\xe2\x82"));
    EXPECT_EQ(object.to_string(), "{\"n" + fffd + "\": \"" + fffd + "\"}");
}

TEST(JsonWriter, ListDocumentLayout) {
    const std::vector<printed_value> items = {{1}, {2}};
    // The array's depth is one more than the document's. Its elements are then indented by four
    // spaces, and its closing bracket by two, in line with the document's members.
    json_scope_array array(2);
    append(array, items.cbegin(), items.cend());
    json_scope_object document(1);
    document << basic_json_nvp("type", "list") << basic_json_nvp("items", array);
    EXPECT_EQ(document.to_string(), "{\n"
                                    "  \"type\": \"list\",\n"
                                    "  \"items\": [\n"
                                    "    {\"type\": \"printed\", \"key\": 1},\n"
                                    "    {\"type\": \"printed\", \"key\": 2}\n"
                                    "  ]\n"
                                    "}");
}

TEST(JsonWriter, NestedScopesKeepTheirOwnDepth) {
    json_scope_array flat(0);
    const std::vector<double> values = {1, 2};
    append(flat, values.cbegin(), values.cend());
    // Growing the vector may relocate the first scope, which must keep the member already written
    // to it.
    std::vector<json_scope_object> objects;
    objects.emplace_back(2);
    objects.back() << basic_json_nvp("k", 1);
    objects.emplace_back(2);
    objects.back() << basic_json_nvp("k", 2);
    // The array at depth 0 adds no line breaks, so the objects follow each other as "}, {", yet
    // each still indents its own member by four spaces for its depth of 2.
    json_scope_array items(0);
    append(items, objects.begin(), objects.end());

    json_scope_object document(1);
    document << basic_json_nvp("flat", flat) << basic_json_nvp("items", items);
    EXPECT_EQ(document.to_string(), "{\n"
                                    "  \"flat\": [1, 2],\n"
                                    "  \"items\": [{\n"
                                    "    \"k\": 1\n"
                                    "  }, {\n"
                                    "    \"k\": 2\n"
                                    "  }]\n"
                                    "}");
}

TEST(JsonWriter, EmptyRangeWritesNothing) {
    json_scope_array array(0);
    const std::vector<double> none;
    // An empty range must not mark the array as having members, or the next append would put a
    // separator before the first element.
    append(array, none.cbegin(), none.cend());
    EXPECT_FALSE(array.has_members());
    const std::vector<double> one = {3};
    append(array, one.cbegin(), one.cend());
    EXPECT_EQ(array.to_string(), "[3]");
    // Streaming a scope gives the same closed text as to_string.
    std::ostringstream out;
    out << array;
    EXPECT_EQ(out.str(), "[3]");
}

} // namespace
