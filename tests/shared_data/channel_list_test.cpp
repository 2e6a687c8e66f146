// Channel lists as clients receive them, read back, and configurable requests.
#include "hub_fixture.hpp"

#include <boost/property_tree/exceptions.hpp>
#include <gtest/gtest.h>

namespace {

using namespace hub_test;
using channel_map = std::map<std::uint64_t, QTX::io::channel_info>;

// One active and one inactive channel: an active one is written without an active attribute, an
// inactive one with active="0".
const channel_map kTwo{{1, {1, "Hips", "", true}}, {2, {2, "Body", "", false}}};

// Only key 1 has a node, so Body is listed without a mask. The flags 0x1013 have a bit above 4095,
// which shows the masking: 0x1013 & 0xFFF = 0x13 = 19.
frame_map hips_frame() {
    return frame_of({make_node(1, 0x1013)});
}

// A mask of 0 or -1 leaves the mask field out altogether; -1 does not mean all bits. In the last
// row the mask is 1, but key 7 has no node in the frame, so no mask is written either.
TEST(ChannelList, JsonDocument) {
    const struct {
        int mask;
        channel_map channels;
        const char* text;
    } rows[] = {
        {4095, kTwo,
         R"({"node": [{"id": "Hips", "key": 1, "mask": 19}, {"id": "Body", "key": 2, "active": "0"}]})"},
        {0, kTwo,
         R"({"node": [{"id": "Hips", "key": 1}, {"id": "Body", "key": 2, "active": "0"}]})"},
        {-1, kTwo,
         R"({"node": [{"id": "Hips", "key": 1}, {"id": "Body", "key": 2, "active": "0"}]})"},
        {4095, {}, R"({"node": []})"},
        {1, {{7, {7, "A\"b", "", true}}}, R"({"node": [{"id": "A\"b", "key": 7}]})"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(shared_data::save_channel_string_json(r.mask, hips_frame(), r.channels), r.text);
    }
}

TEST(ChannelList, XmlDocument) {
    auto hub = make_hub();
    // The root carries the requested mask, 4095, while each node carries its own flags cut down by
    // it.
    EXPECT_EQ(hub->save_channel_string_xml(4095, hips_frame(), kTwo),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
              "<node id=\"default\" key=\"0\" mask=\"4095\">\n"
              "  <node id=\"Hips\" key=\"1\" mask=\"19\"/>\n"
              "  <node id=\"Body\" key=\"2\" active=\"0\"/>\n"
              "</node>\n");
    // With mask 0 the root loses its mask attribute, and with no channels it closes itself.
    EXPECT_EQ(hub->save_channel_string_xml(0, hips_frame(), {}),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
              "<node id=\"default\" key=\"0\"/>\n");
    EXPECT_EQ(hub->save_channel_string_xml(0, {}, {{3, {3, "a<&>\"b", "", true}}}),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
              "<node id=\"default\" key=\"0\">\n"
              "  <node id=\"a&lt;&amp;&gt;&quot;b\" key=\"3\"/>\n"
              "</node>\n");
}

TEST(ChannelList, HubListsItsRegisteredChannels) {
    auto hub = make_hub();
    hub->register_channel("Hips", true);
    hub->register_channel("Body", false);
    // The last argument picks the format, false for JSON and true for XML. Keys follow the order
    // of registration, starting at 1.
    EXPECT_EQ(hub->save_channel_string(0, {}, false),
              R"({"node": [{"id": "Hips", "key": 1}, {"id": "Body", "key": 2, "active": "0"}]})");
    EXPECT_NE(
        hub->save_channel_string(0, {}, true).find("<node id=\"Body\" key=\"2\" active=\"0\"/>"),
        std::string::npos);
}

TEST(ChannelList, XmlReadsBack) {
    auto hub = make_hub();
    frame_map frame;
    ASSERT_TRUE(shared_data::load_channel_string(
        hub->save_channel_string_xml(4095, hips_frame(), kTwo), frame));
    ASSERT_EQ(frame.size(), 2u);
    // The flags come back as 19, not 0x1013, because the text holds only the masked bits.
    EXPECT_EQ(frame.at(1).flags, 19u);
    // Hips was active when written, but a missing active attribute reads back as false.
    EXPECT_FALSE(frame.at(1).active);
    EXPECT_EQ(frame.at(2).flags, 0u);
    EXPECT_EQ(frame.at(2).values[62], 1.0);

    // Key 0 and elements without a key are skipped, and a repeated key counts once. Numbers may
    // carry a sign: "+6" is 6 and "-1" wraps to the largest 64-bit key. A wrong root, broken XML
    // or a root without children gives false.
    const struct {
        const char* text;
        bool ok;
        std::vector<std::uint64_t> keys;
    } rows[] = {
        {R"(<node><node key="0"/><node id="x"/><node key="5" mask="3"/><node key="5" mask="9"/></node>)",
         true,
         {5}},
        {R"(<node><!-- c --><node key="+6" active="001"/><node key="-1" active="-0"/></node>)",
         true,
         {6, 18446744073709551615u}},
        {R"(<other><node key="1"/></other>)", false, {}},
        {R"(<node><node key="1")", false, {}},
        {R"(<node/>)", false, {}},
    };
    for (const auto& r : rows) {
        // Starts with key 99, which no row expects back: loading discards the old content, even
        // when it returns false.
        frame_map f = frame_of({make_node(99)});
        EXPECT_EQ(shared_data::load_channel_string(r.text, f), r.ok) << r.text;
        std::vector<std::uint64_t> keys;
        for (const auto& [key, node] : f) {
            keys.push_back(key);
        }
        EXPECT_EQ(keys, r.keys) << r.text;
    }
    frame_map f;
    ASSERT_TRUE(shared_data::load_channel_string(
        R"(<node><node key="5" mask="3"/><node key="5" mask="9"/><node key="6" active="+01"/></node>)",
        f));
    EXPECT_EQ(f.at(5).flags, 3u) << "the first element of a key wins";
    EXPECT_TRUE(f.at(6).active);
    // "-1" wraps to all 32 bits set, whereas 4294967296, one past the largest value, is raised as
    // an error in MalformedValuesAreRaised.
    ASSERT_TRUE(shared_data::load_channel_string(R"(<node><node key="7" mask="-1"/></node>)", f));
    EXPECT_EQ(f.at(7).flags, 0xFFFFFFFFu);
}

// A remote unit sends its channel list and a client its request: a nesting deep enough to
// exhaust the parser's stack is refused as malformed, not a crash.
TEST(ChannelList, DeepNestingIsRefused) {
    // The elements are opened and never closed, so the lack of end tags shows only after the full
    // depth. The request starts with the right root name, so it cannot be turned down for that.
    const std::size_t depth = 200000;
    std::string list;
    std::string request = "<configurable>";
    for (std::size_t i = 0; i < depth; ++i) {
        list += "<node>";
        request += "<g>";
    }
    frame_map f;
    EXPECT_FALSE(shared_data::load_channel_string(list, f));
    QTX::track::data_configurable configurable;
    EXPECT_FALSE(shared_data::xml_configurable_to_active(request, configurable));
}

TEST(ChannelList, MalformedValuesAreRaised) {
    // Broken structure returns false, but a bad value in well-formed XML throws. A valid key 1
    // ahead of the bad key "x" does not save the first text, and active takes only numbers equal
    // to 0 or 1, so "true" fails.
    for (const char* text : {R"(<node><node key="1"/><node key="x"/></node>)",
                             R"(<node><node key="1" active="2"/></node>)",
                             R"(<node><node key="1" active="-1"/></node>)",
                             R"(<node><node key="1" active="true"/></node>)",
                             R"(<node><node key="1" mask="4294967296"/></node>)"}) {
        frame_map f;
        EXPECT_THROW(shared_data::load_channel_string(text, f),
                     boost::property_tree::ptree_bad_data)
            << text;
    }
}

// An element with child elements is only a group: in the second row Gq gives 0x1 and Lq, inside
// group, gives 0x4, so the mask is 5. A root with attributes but no child elements is refused.
TEST(ConfigurableRequest, LeafElementsNameTheChannels) {
    const struct {
        const char* text;
        bool ok;
        std::uint32_t mask; // of the configurable afterwards, when ok
    } rows[] = {
        {R"(<configurable source="raw" version="4.2.0"><raw/></configurable>)", true, 0},
        {R"(<configurable><Gq/><group a="1"><Lq/></group></configurable>)", true, 0x1 | 0x4},
        {R"(<configurable source="x"/>)", false, 0},
        {R"(<node><Gq/></node>)", false, 0},
        {R"(<configurable><Gq/>)", false, 0},
        {"", false, 0},
    };
    for (const auto& r : rows) {
        // Made anew for each row, so channels set by one request cannot show in the next.
        QTX::track::data_configurable configurable;
        EXPECT_EQ(shared_data::xml_configurable_to_active(r.text, configurable), r.ok) << r.text;
        // A mask of 0 in an accepted row means the mask is not compared, as for the raw request.
        if (r.ok && r.mask != 0) {
            EXPECT_EQ(static_cast<std::uint32_t>(configurable.channel_mask()), r.mask) << r.text;
        }
    }
    std::vector<std::string> names;
    boost::property_tree::ptree tree;
    tree.add("Gq", "");
    // Property trees keep XML attributes under a child called <xmlattr>. The traversal must pass
    // over it, or "a" would turn up among the channel names.
    tree.add("group.<xmlattr>.a", "1");
    tree.add("group.Lq", "");
    QTX::veltra::traverse_configurable_tree(tree, names);
    EXPECT_EQ(names, (std::vector<std::string>{"Gq", "Lq"}));
}

} // namespace
