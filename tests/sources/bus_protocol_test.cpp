/*
 * Exercises a text protocol of commands, states and greetings that can be written as JSON or as
 * XML. Messages are built and read back into a type and a map of entries, and fixed texts pin the
 * exact form where it matters. Further tests cover the size and nesting limits, the number made
 * from a greeting's version, the shape of a skeleton tree and the handshake digest. A hub appears
 * only in the last test, as the place where the handshake pair is looked up.
 */
#include "shared_data/shared_data.hpp"
#include "sources/bus_handshake_key.hpp"
#include "sources/bus_protocol.hpp"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace bp = QTX::veltra::bus_protocol;
using bp::Command;
using bp::entries;
using bp::State;

const std::string kXmlDeclaration = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";

// JSON carries the kind of message as a type member, XML as the element's own name, which is why
// the next test expects an entry called type to be treated differently in the two forms.
TEST(BusProtocol, BuildsTheStopCommandInBothForms) {
    EXPECT_EQ(bp::construct_command(Command::stop, true, {}),
              R"({"type": "command", "name": "stop"})");
    EXPECT_EQ(bp::construct_command(Command::stop, false, {}),
              kXmlDeclaration + R"(<command name="stop"/>)");
    EXPECT_EQ(bp::construct_state(State::Closed, true, {}),
              R"({"type": "state", "name": "Closed"})");
    EXPECT_EQ(bp::construct_state(State::Closed, false, {}),
              kXmlDeclaration + R"(<state name="Closed"/>)");
}

TEST(BusProtocol, AnEntryCalledNameOrTypeNeverGivesASecondName) {
    const entries values{{"name", "other"}, {"type", "sneaky"}};
    EXPECT_EQ(bp::construct_command_json(Command::read, values),
              R"({"type": "command", "name": "read"})");
    const std::string xml = bp::construct_command_xml(Command::read, values);
    // The XML form keeps "type" as an attribute; "name" is overwritten in place.
    const bool either_order = xml == kXmlDeclaration + R"(<command name="read" type="sneaky"/>)" ||
                              xml == kXmlDeclaration + R"(<command type="sneaky" name="read"/>)";
    EXPECT_TRUE(either_order) << xml;
}

TEST(BusProtocol, EveryCommandAndStateReadsBackInBothFormsWithItsEntries) {
    // The handshake value holds the five characters that have predefined XML entities, and its
    // double quote needs an escape in JSON too. The empty value must come back as an entry and not
    // vanish.
    const entries values{{"handshake", "a&b<c>\"d'e"},
                         {"location", "51.5,-0.12,11,'Host Location'"},
                         {"pathname", "default/definition.xml"},
                         {"empty", ""}};
    for (const bool json : {true, false}) {
        SCOPED_TRACE(json ? "json" : "xml");
        // Walks the enumerators as integers from 0 to sync, so it needs them contiguous with sync
        // last; a command added behind sync would go untested.
        for (int c = 0; c <= static_cast<int>(Command::sync); ++c) {
            const auto command = static_cast<Command>(c);
            const std::string text = bp::construct_command(command, json, values);
            entries read;
            EXPECT_TRUE(bp::command_match(text, command, read)) << text;
            EXPECT_EQ(bp::parse_command(text, read), command);
            entries expected = values;
            expected["name"] = bp::to_string(command);
            EXPECT_EQ(read, expected);
        }
        for (int s = 0; s <= static_cast<int>(State::Update); ++s) {
            const auto state = static_cast<State>(s);
            const std::string text = bp::construct_state(state, json, values);
            EXPECT_TRUE(bp::state_match(text, state)) << text;
            // The next state in value order must not match; the modulus sends value 6 back to 0 so
            // that the cast stays within the states.
            EXPECT_FALSE(bp::state_match(text, static_cast<State>((s + 1) % 7)));
            // The out parameter needs an lvalue, which dereferencing the temporary unique_ptr
            // gives; it lives until the end of the full expression.
            EXPECT_EQ(bp::parse_command(text, *std::make_unique<entries>()), Command::none);
        }
    }
}

TEST(BusProtocol, TextsThatNoReaderCouldTakeBackAreMadeSafeOrRefused) {
    // A control byte and a stray byte become U+FFFD in XML and in JSON, so the text reads back.
    const entries values{{"data", std::string("a\x01") + "b\xff"}};
    for (const bool json : {true, false}) {
        const std::string text = bp::construct_state(State::Error, json, values);
        entries read;
        ASSERT_TRUE(bp::state_match(text, State::Error, read)) << text;
        // JSON escapes the control byte; XML has no form for it.
        const std::string expected = json ? std::string("a\x01") + "b\xEF\xBF\xBD"
                                          : std::string("a\xEF\xBF\xBD") + "b\xEF\xBF\xBD";
        EXPECT_EQ(read["data"], expected);
    }
    // A key that is no XML name cannot be an attribute: nothing is built.
    std::string out = "kept";
    EXPECT_FALSE(bp::construct_xml_message("command", "read", {{"bad key", "1"}}, out));
    EXPECT_FALSE(bp::construct_xml_message("1command", "read", {}, out));
    EXPECT_EQ(out, "kept");
    EXPECT_EQ(bp::construct_command_xml(Command::read, {{"<x>", "1"}}), "");
}

TEST(BusProtocol, TellsTheFormsApartByTheirEnds) {
    // Only the ends are looked at, not the syntax. Blanks, tabs and line ends may follow the
    // closing brace, but nothing may precede the opening one, and a lone brace cannot serve as
    // both ends. The empty object passes here, though parse_message refuses it for lack of a type.
    const struct {
        const char* text;
        bool json;
        bool xml;
    } cases[] = {
        {R"({"type": "state"})", true, false},
        {"{\"type\": \"state\"}  \n", true, false},
        {"{\"type\": \"state\"}\t\r\n ", true, false},
        {" {\"type\": \"state\"}", false, false},
        {"{\"type\": \"state\"", false, false},
        {"{", false, false},
        {"{}", true, false},
        {"", false, false},
        {"<?xml version=\"1.0\"?><state/>", false, true},
        {" <?xml version=\"1.0\"?><state/>", false, false},
        {"<state/>", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(bp::is_json(c.text), c.json);
        EXPECT_EQ(bp::is_xml(c.text), c.xml);
    }
}

TEST(BusProtocol, ReadsMessagesAsThePeerWroteThem) {
    const struct {
        const char* text;
        bool parsed;
        const char* type;
        entries values;
    } cases[] = {
        // No "type": false, but the other members are there.
        {R"({"name": "Connected", "uuid": "u"})",
         false,
         "",
         {{"name", "Connected"}, {"uuid", "u"}}},
        // Literals keep their text, objects and arrays give the empty text, a later key wins.
        {R"({"type": "state", "n": 12.50, "t": true, "z": null, "o": {"a": 1}, "l": [1], "n": 7})",
         true,
         "state",
         {{"n", "7"}, {"t", "true"}, {"z", "null"}, {"o", ""}, {"l", ""}}},
        {R"({"type": "state", "name": )", false, "", {}},
        {"{}", false, "", {}},
        {"<?xml version=\"1.0\"?><!-- hello --><state name=\"Reading\" mask=\"19\"/>",
         true,
         "state",
         {{"name", "Reading"}, {"mask", "19"}}},
        // The version of a greeting may sit on an "error" element beside it.
        {"<?xml version=\"1.0\"?><service name=\"data\"/><error version=\"2.5.2\"/>",
         true,
         "service",
         {{"name", "data"}, {"version", "2.5.2"}}},
        {"<?xml version=\"1.0\"?><state name=\"Reading\"", false, "", {}},
        {"<?xml version=\"1.0\"?>", false, "", {}},
        {"plain text", false, "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The stale values show that a recognised text resets both outputs, even when parsing
        // fails halfway, as with the JSON cut off after name.
        std::string type = "stale";
        entries values{{"stale", "1"}};
        // The type goes to its own output and is left out of the values. A JSON text without a
        // type answers false but still delivers its other members, so callers cannot take false to
        // mean empty values.
        EXPECT_EQ(bp::parse_message(c.text, type, values), c.parsed);
        if (bp::is_json(c.text) || bp::is_xml(c.text)) {
            EXPECT_EQ(type, c.type);
            EXPECT_EQ(values, c.values);
        }
    }
}

TEST(BusProtocol, RefusesOversizedOrDeeplyNestedTextsBeforeParsingThem) {
    // The outer object is the first level, so levels - 1 brackets follow: 3 gives [[]] inside the
    // braces. The count must be at least 1, or the unsigned subtraction wraps round to a huge
    // length.
    const auto nested_json = [](std::size_t levels) {
        std::string text = R"({"type": "state", "name": "Error", "x": )";
        text += std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
        return text;
    };
    const auto nested_xml = [](std::size_t levels) {
        std::string text = "<?xml version=\"1.0\"?><state name=\"Error\">";
        for (std::size_t i = 1; i < levels; ++i) {
            text += "<a>";
        }
        for (std::size_t i = 1; i < levels; ++i) {
            text += "</a>";
        }
        return text + "</state>";
    };
    // The largest depth allowed and the one just above it, so a limit that is off by one fails on
    // one side.
    for (const std::size_t levels : {bp::kMaxNesting, bp::kMaxNesting + 1}) {
        SCOPED_TRACE(levels);
        const bool accepted = levels <= bp::kMaxNesting;
        EXPECT_EQ(bp::state_match(nested_json(levels), State::Error), accepted);
        EXPECT_EQ(bp::state_match(nested_xml(levels), State::Error), accepted);
        EXPECT_EQ(bp::is_xml_tree(nested_xml(levels), 1), accepted);
    }
    // A deep document is refused, not walked into a stack overflow.
    EXPECT_FALSE(bp::state_match(nested_json(100000), State::Error));
    EXPECT_FALSE(bp::is_tree_doc(nested_xml(100000), 3));

    std::string large = R"({"type": "state", "name": "Error", "x": ")";
    large += std::string(bp::kMaxDocumentSize, 'x') + "\"}";
    EXPECT_FALSE(bp::state_match(large, State::Error));
    // The items form a proper tree of depth 1, as the short text at the end shows, so the size
    // alone causes the refusal. The padding by itself already has kMaxDocumentSize characters.
    std::string large_items = R"({"items": [{"id": "a"}], "pad": ")";
    large_items += std::string(bp::kMaxDocumentSize, 'x') + "\"}";
    EXPECT_FALSE(bp::is_json_tree(large_items, 1));
    EXPECT_TRUE(bp::is_json_tree(R"({"items": [{"id": "a"}]})", 1));
}

TEST(BusProtocol, ReadsGreetingVersionsAsUnitsAlwaysHave) {
    // From 2.5 on the number is major * 100000 + minor * 100 + patch: 2.9.9 gives 200000 + 900 + 9
    // = 200909. Below 2.5 the patch is dropped, so 2.3.9 gives 200300. A version that sorts high
    // enough but breaks the form, with a part of 100 or more, a fourth part or a sign, falls back
    // to 200500.
    const struct {
        const char* version;
        bool parsed;
        std::uint64_t number;
    } cases[] = {
        {"1.9", false, 0},
        {"2.0", true, 200000},
        {"2.1", true, 200000},
        {"2.10", true, 200000},
        {"2.2", true, 200200},
        {"2.3.9", true, 200300},
        {"2.4.7", true, 200400},
        {"2.5", true, 200500},
        {"2.5.x", true, 200500},
        {"2.5.1", true, 200501},
        {"2.5.2", true, 200502},
        {"2.5.4", true, 200504},
        {"2.9.9", true, 200909},
        {"3.0.0", true, 300000},
        {"4.2.0", true, 400200},
        {"4.1000.0", true, 200500},
        {"4.2.100", true, 200500},
        {"4.02.007", true, 400207},
        {"4.2.0.1", true, 200500},
        {"4.2.-1", true, 200500},
        {"9.99999999999.0", true, 200500},
        // Compared as text, byte by byte: "10.0.0" sorts before "2.0".
        {"10.0.0", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        for (const bool json : {true, false}) {
            std::string text;
            ASSERT_TRUE(
                json
                    ? bp::construct_json_message("service", "data", {{"version", c.version}}, text)
                    : bp::construct_xml_message("service", "data", {{"version", c.version}}, text));
            // Two kinds of failure differ: a version that sorts below 2.0 sets the number to 0,
            // while a text without a greeting version leaves the 77 as it was.
            std::uint64_t number = 77;
            EXPECT_EQ(bp::parse_version(text, number), c.parsed);
            EXPECT_EQ(number, c.number);
        }
    }
    // No version, an empty one, or no greeting at all leave the number alone.
    for (const std::string& text :
         {std::string(R"({"type": "service", "name": "data"})"),
          std::string(R"({"type": "service", "version": ""})"),
          std::string(R"({"type": "state", "version": "4.2.0"})"), std::string("garbage")}) {
        std::uint64_t number = 77;
        EXPECT_FALSE(bp::parse_version(text, number)) << text;
        EXPECT_EQ(number, 77u);
    }
}

TEST(BusProtocol, ReadsConnectionInformationOfAnyState) {
    bp::connection_info info;
    EXPECT_TRUE(bp::parse_connection_info(
        bp::construct_state_json(State::Connected, {{"hostname", "unit7"},
                                                    {"serial_number", "S-1"},
                                                    {"uuid", "u-1"},
                                                    {"mask", "19"},
                                                    {"handshake", "h="}}),
        info));
    EXPECT_EQ(info.hostname, "unit7");
    EXPECT_EQ(info.serial_number, "S-1");
    EXPECT_EQ(info.uuid, "u-1");
    EXPECT_EQ(info.mask, "19");
    EXPECT_EQ(info.handshake, "h=");

    // A state with fields missing answers false but still fills in those it has, so false does not
    // mean an unchanged struct. The mask is kept as text: x is taken without being checked as a
    // number.
    bp::connection_info partial;
    EXPECT_FALSE(bp::parse_connection_info(
        bp::construct_state_xml(State::Reading, {{"uuid", "u-2"}, {"mask", "x"}}), partial));
    EXPECT_EQ(partial.uuid, "u-2");
    EXPECT_EQ(partial.mask, "x");
    EXPECT_TRUE(partial.hostname.empty());

    bp::connection_info untouched;
    untouched.uuid = "kept";
    EXPECT_FALSE(bp::parse_connection_info(
        bp::construct_command_json(Command::connect, {{"hostname", "h"}}), untouched));
    EXPECT_EQ(untouched.uuid, "kept");
}

TEST(BusProtocol, ReadsTheMessageOfAnErrorState) {
    // JSON carries the message as a member, XML as the text inside the element with its entities
    // decoded; an XML attribute called message is ignored. An Error state without a message still
    // matches and gives the empty text.
    const struct {
        std::string text;
        bool matched;
        std::string message;
    } cases[] = {
        {R"({"type": "state", "name": "Error", "message": "no such file"})", true, "no such file"},
        {R"({"type": "state", "name": "Error"})", true, ""},
        {R"({"type": "state", "name": "Closed", "message": "x"})", false, ""},
        {"<?xml version=\"1.0\"?><state name=\"Error\">device &amp; bus failed</state>", true,
         "device & bus failed"},
        {"<?xml version=\"1.0\"?><state name=\"Error\" message=\"attribute\"/>", true, ""},
        {"<?xml version=\"1.0\"?><state name=\"Connected\">text</state>", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string message = "stale";
        EXPECT_EQ(bp::parse_error_message(c.text, message), c.matched);
        EXPECT_EQ(message, c.message);
    }
    // A text in neither form leaves the message alone, whereas a readable message of another state
    // clears it, as the Closed case shows.
    std::string message = "kept";
    EXPECT_FALSE(bp::parse_error_message("Error", message));
    EXPECT_EQ(message, "kept");
}

TEST(BusProtocol, TellsWhetherATextIsASkeletonTreeDeepEnough) {
    const std::string chain =
        R"({"items": [{"id": "a"}, {"id": "b", "parent_id": "a"}, {"id": "c", "parent_id": "b"}]})";
    // The root element does not count: hips is at depth 1 and spine at 2, so depth 3 fails. In the
    // JSON chain above, a, b and c are at depths 1, 2 and 3.
    const std::string xml = "<?xml version=\"1.0\"?><skeleton a=\"1\"><segment id=\"hips\">"
                            "<segment id=\"spine\"/></segment></skeleton>";
    // A parent must come before its children, ids must be present and unique, and an empty
    // parent_id marks a root. A root does not end the search early: two items with the id a are
    // refused at depth 1, although the first is already deep enough.
    const struct {
        std::string text;
        std::uint64_t depth;
        bool tree;
    } cases[] = {
        {chain, 3, true},
        {chain, 4, false},
        {chain, 1, true},
        {R"({"items": [{"id": "b", "parent_id": "a"}, {"id": "a"}]})", 1, false},
        {R"({"items": [{"id": "a"}, {"id": "a"}]})", 1, false},
        {R"({"items": [{"id": "a"}, {"name": "no id"}]})", 1, false},
        // The answer comes as soon as a child is deep enough, before a later fault.
        {R"({"items": [{"id": "a"}, {"id": "b", "parent_id": "a"}, {"id": "a"}]})", 2, true},
        {R"({"items": [{"id": "a", "parent_id": ""}]})", 1, true},
        {R"({"items": []})", 0, false},
        {R"({"other": [{"id": "a"}]})", 0, false},
        {xml, 2, true},
        {xml, 3, false},
        {"<?xml version=\"1.0\"?><!-- only a comment -->", 0, false},
        {"not a document", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text + " at " + std::to_string(c.depth));
        EXPECT_EQ(bp::is_tree_doc(c.text, c.depth), c.tree);
    }
    EXPECT_FALSE(bp::is_xml_tree(chain, 1));
    EXPECT_FALSE(bp::is_json_tree(xml, 1));
}

TEST(BusProtocol, HandshakeIsTheBase64OfTheDigestOfTheJoinedTexts) {
    const std::string uuid = "0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0";
    const std::string challenge = "5d41402a-bc4b-4a76-b971-9d911017c592";
    std::string out;
    ASSERT_TRUE(bp::construct_handshake(uuid, challenge, out));
    // The digest of the joined text as python3's hashlib and base64 give it.
    EXPECT_EQ(out, "P8LgHH+3c94wVxF639TNCz16qLr27/T5mqI+f01zutQ=");
    EXPECT_TRUE(bp::verify_handshake(uuid, challenge, out));

    // A pair given explicitly replaces the built-in one. The three-argument verify_handshake works
    // with the built-in pair, so it must refuse a value made with another, although uuid and
    // challenge are the same.
    const bp::handshake_key other{"Other phrase of twenty-nine.:",
                                  "00000000-0000-4000-8000-000000000000"};
    ASSERT_TRUE(bp::construct_handshake(other, "u", "c", out));
    EXPECT_EQ(out, "hNfkJJ3Jpm8FnJZxYpP7+wO4V7VHACpLcBkIrZ4tuso=");
    EXPECT_FALSE(bp::verify_handshake("u", "c", out));

    // Base64 turns 3 bytes into 4 characters and pads the rest, so a 32-byte digest gives 44
    // characters, whether the joined text is short or thousands of bytes long.
    for (const std::string& text : {std::string("x"), std::string(5000, 'y')}) {
        ASSERT_TRUE(bp::construct_handshake(text, text, out));
        EXPECT_EQ(out.size(), 44u);
    }
}

TEST(BusProtocol, HandshakeRefusals) {
    const std::string uuid = "u";
    const std::string challenge = "c";
    std::string good;
    ASSERT_TRUE(bp::construct_handshake(uuid, challenge, good));
    std::string flipped = good;
    // Picks a letter that differs from the one there, whatever the digest holds, so exactly one
    // character is wrong.
    flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
    const struct {
        const char* name;
        std::string uuid;
        std::string challenge;
        std::string received;
    } cases[] = {
        {"empty received", uuid, challenge, ""},
        {"empty uuid", "", challenge, good},
        {"empty challenge", uuid, "", good},
        {"one byte off", uuid, challenge, flipped},
        {"trailing blank", uuid, challenge, good + " "},
        {"another challenge", uuid, "c2", good},
        {"another uuid", "u2", challenge, good},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(bp::verify_handshake(c.uuid, c.challenge, c.received));
    }
    std::string out = "kept";
    EXPECT_FALSE(bp::construct_handshake("", challenge, out));
    EXPECT_FALSE(bp::construct_handshake(uuid, "", out));
    EXPECT_EQ(out, "kept");
}

TEST(BusProtocol, HandshakePairComesFromTheHubSettingsElseTheBuiltInPair) {
    auto hub =
        std::make_shared<QTX::veltra::shared_data>(std::make_shared<QTX::veltra::configuration>());
    const bp::handshake_key builtin = bp::default_handshake_key();
    EXPECT_EQ(builtin.phrase.size(), 29u);
    EXPECT_EQ(builtin.phrase.back(), ':');
    EXPECT_EQ(builtin.constant.size(), 36u);

    auto key = bp::read_handshake_key(*hub);
    EXPECT_EQ(key.phrase, builtin.phrase);
    EXPECT_EQ(key.constant, builtin.constant);

    hub->write_system_nvp(bp::HandshakePhraseSetting, "Other phrase of twenty-nine.:");
    // The two settings fall back one by one, and an empty one counts as not set: the phrase
    // changes while the constant remains the built-in one.
    hub->write_system_nvp(bp::HandshakeConstantSetting, "");
    key = bp::read_handshake_key(*hub);
    EXPECT_EQ(key.phrase, "Other phrase of twenty-nine.:");
    EXPECT_EQ(key.constant, builtin.constant);

    // With both settings written, the digest must equal the one made earlier from the same pair
    // passed in directly.
    hub->write_system_nvp(bp::HandshakeConstantSetting, "00000000-0000-4000-8000-000000000000");
    key = bp::read_handshake_key(*hub);
    std::string out;
    ASSERT_TRUE(bp::construct_handshake(key, "u", "c", out));
    EXPECT_EQ(out, "hNfkJJ3Jpm8FnJZxYpP7+wO4V7VHACpLcBkIrZ4tuso=");
}

} // namespace
