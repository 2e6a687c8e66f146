/*
 * Checks the text form of a data source, a kind, "://", a uri and optional integer options, in
 * both directions. from_string() splits a text into these parts and to_string() builds the
 * canonical text from them. The way back is not exact: a parsed kind is written in lower case, and
 * a non-zero option is written as 1. An option part that cannot be read as a whole is no error but
 * remains in the uri. Values made by constructors follow stricter rules than parsed ones, and a
 * table of their own covers them.
 */
#include "configuration/data_source.hpp"

#include <gtest/gtest.h>
#include <limits>
#include <map>
#include <string>

namespace {

using QTX::veltra::data_source;

// One text with what is expected of it: the parts after parsing and the text written back. The
// flag valid stands for both the result of from_string() and is_valid() afterwards.
struct parse_case {
    std::string text;
    bool valid;
    data_source::type kind;
    std::string type_name;
    // Where the option part is not accepted, this keeps the colon and all that follows it, as in
    // "a:b=x".
    std::string uri;
    std::map<std::string, int> options;
    // The canonical text (options in any order when there are several); empty when to_string
    // refuses the value.
    std::string written;
};

// Copies the options into an ordered map, so that the comparison does not depend on the order the
// source keeps them in.
std::map<std::string, int> sorted(const data_source::option_map& options) {
    return {options.begin(), options.end()};
}

TEST(DataSource, ParsesAndWritesEveryForm) {
    const parse_case cases[] = {
        {"usb://dev0", true, data_source::Usb, "usb", "dev0", {}, "usb://dev0"},
        {"USB://dev0", true, data_source::Usb, "usb", "dev0", {}, "usb://dev0"},
        {"bus://unit", true, data_source::Bus, "bus", "unit", {}, "bus://unit"},
        {"serial://0", true, data_source::Serial, "serial", "0", {}, "serial://0"},
        {"MyPlugin://dev0", true, data_source::Plugin, "myplugin", "dev0", {}, "myplugin://dev0"},
        {"plugin://x", true, data_source::Plugin, "plugin", "x", {}, "plugin://x"},
        // A known kind with nothing after "://" is valid with an empty uri.
        {"file://", true, data_source::File, "file", "", {}, "file://"},
        // "unknown" spelt out parses, but is nothing to write.
        {"unknown://x", true, data_source::Unknown, "unknown", "x", {}, ""},
        {"file:///data/take/take.vTake:realtime=1,loop",
         true,
         data_source::File,
         "file",
         "/data/take/take.vTake",
         {{"loop", 1}, {"realtime", 1}},
         "(two options)"},
        {"file://t:port=-3",
         true,
         data_source::File,
         "file",
         "t",
         {{"port", -3}},
         "file://t:port=1"},
        {"file://t:zero=0", true, data_source::File, "file", "t", {{"zero", 0}}, "file://t:zero=0"},
        {"file://t:a=+7", true, data_source::File, "file", "t", {{"a", 7}}, "file://t:a=1"},
        // The last ':' of the remainder always starts the options.
        {"bus://unit:32076",
         true,
         data_source::Bus,
         "bus",
         "unit",
         {{"32076", 1}},
         "bus://unit:32076=1"},
        {"file://a:b:c=2", true, data_source::File, "file", "a:b", {{"c", 2}}, "file://a:b:c=1"},
        {"file://t:a=1,a=2", true, data_source::File, "file", "t", {{"a", 1}}, "file://t:a=1"},
        {"file://t: a=1", true, data_source::File, "file", "t", {{" a", 1}}, "file://t: a=1"},
        {"file://t:2147483647=2147483647",
         true,
         data_source::File,
         "file",
         "t",
         {{"2147483647", 2147483647}},
         "file://t:2147483647=1"},
        {"file://t:m=-2147483648",
         true,
         data_source::File,
         "file",
         "t",
         {{"m", std::numeric_limits<int>::min()}},
         "file://t:m=1"},
        // Option texts that are not one whole list stay in the uri.
        {"file://a:b=1,,c", true, data_source::File, "file", "a:b=1,,c", {}, "file://a:b=1,,c"},
        {"file://a:", true, data_source::File, "file", "a:", {}, "file://a:"},
        {"file://a:b,", true, data_source::File, "file", "a:b,", {}, "file://a:b,"},
        {
            "file://a:b=",
            true,
            data_source::File,
            "file",
            "a:b=",
            {},
            "file://a:b=",
        },
        {"file://a:b=1=2", true, data_source::File, "file", "a:b=1=2", {}, "file://a:b=1=2"},
        {"file://a:b= 1", true, data_source::File, "file", "a:b= 1", {}, "file://a:b= 1"},
        {"file://a:b=x", true, data_source::File, "file", "a:b=x", {}, "file://a:b=x"},
        {"file://a:=1", true, data_source::File, "file", "a:=1", {}, "file://a:=1"},
        {"file://a:b=+-1", true, data_source::File, "file", "a:b=+-1", {}, "file://a:b=+-1"},
        {"file://a:b=2147483648",
         true,
         data_source::File,
         "file",
         "a:b=2147483648",
         {},
         "file://a:b=2147483648"},
        {"file://a:b=99999999999999999999",
         true,
         data_source::File,
         "file",
         "a:b=99999999999999999999",
         {},
         "file://a:b=99999999999999999999"},
        // Not an address at all.
        {"", false, data_source::Unknown, "unknown", "", {}, ""},
        {":file://x", false, data_source::Unknown, "unknown", "", {}, ""},
        {"bus:/host", false, data_source::Unknown, "unknown", "", {}, ""},
        {"bus", false, data_source::Unknown, "unknown", "", {}, ""},
        {"bus:", false, data_source::Unknown, "unknown", "", {}, ""},
        {"bus//host", false, data_source::Unknown, "unknown", "", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        data_source s;
        // A value parsed before must not leak into the next parse.
        ASSERT_TRUE(s.from_string("serial://old:keep=1"));
        EXPECT_EQ(s.from_string(c.text), c.valid);
        EXPECT_EQ(s.is_valid(), c.valid);
        EXPECT_EQ(s.get_type(), c.kind);
        EXPECT_EQ(s.get_type_name(), c.type_name);
        EXPECT_EQ(s.get_uri(), c.uri);
        EXPECT_EQ(sorted(s.get_option()), c.options);
        // For a refused value the expected text is empty, so this content shows that to_string()
        // clears its output even when it fails.
        std::string written = "stale";
        // The kind "unknown" can be parsed and is valid, yet it cannot be written, so validity
        // alone does not decide.
        const bool writes = c.valid && c.kind != data_source::Unknown;
        EXPECT_EQ(s.to_string(written), writes);
        // With two options the order in the text is not fixed, so the text is compared only up to
        // one option; "(two options)" in the table is never looked at.
        if (!writes || c.options.size() <= 1) {
            EXPECT_EQ(written, c.written);
        }
    }
}

TEST(DataSource, WrittenOptionsReadBackAsFlags) {
    data_source s;
    // The three values are a one, a zero and another number. Only raw changes on the way, from 5
    // to 1. Reading the text back avoids depending on the order of the options.
    ASSERT_TRUE(s.from_string("file://take.vTake:realtime=1,loop=0,raw=5"));
    std::string text;
    ASSERT_TRUE(s.to_string(text));
    data_source back;
    ASSERT_TRUE(back.from_string(text));
    EXPECT_EQ(back.get_uri(), "take.vTake");
    EXPECT_EQ(sorted(back.get_option()),
              (std::map<std::string, int>{{"loop", 0}, {"raw", 1}, {"realtime", 1}}));
}

TEST(DataSource, BuiltValues) {
    struct built_case {
        data_source value;
        bool valid;
        std::string type_name;
        std::string written;
    };
    const built_case cases[] = {
        {data_source(), false, "unknown", ""},
        {data_source(data_source::File, "t.vTake"), true, "file", "file://t.vTake"},
        {data_source(data_source::Usb, "ttyUSB0"), true, "usb", "usb://ttyUSB0"},
        {data_source(data_source::Bus, ""), false, "unknown", ""},
        {data_source(data_source::Unknown, "x"), false, "unknown", ""},
        {data_source(static_cast<data_source::type>(9), "x"), false, "unknown", ""},
        {data_source(std::string("MyPlugin"), "dev"), true, "MyPlugin", "MyPlugin://dev"},
        {data_source(std::string("MyPlugin"), ""), false, "unknown", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        EXPECT_EQ(c.value.is_valid(), c.valid);
        EXPECT_EQ(c.value.get_type_name(), c.type_name);
        EXPECT_TRUE(c.value.get_option().empty());
        std::string text;
        EXPECT_EQ(c.value.to_string(text), c.valid);
        EXPECT_EQ(text, c.written);
    }
    // The tables above spell these separators out, so a change to either would have to be made
    // there too.
    EXPECT_EQ(data_source::GetUriSeperator(), "://");
    EXPECT_EQ(data_source::GetOptionSeperator(), ":");
}

} // namespace
