/*
 * Pins down how a take record is written to and read from its text forms: JSON in both directions,
 * and an older XML form that is only read. Some tests save golden_record into the fixture's
 * temporary folder and compare the file or the reloaded record; others hand documents straight to
 * load_string. json_document supplies the required members, so a refusal can be traced to what was
 * spliced in. A failed load must leave the target record unchanged, while save may itself adjust
 * the record, filling an empty info_path or raising an old version.
 */
#include "foundation/path_time_text.hpp"
#include "take_test_support.hpp"
#include "takes/info/lua_take.hpp"
#include "takes/info/take_info.hpp"

#include <cmath>
#include <limits>
#include <sstream>

namespace fs = std::filesystem;

namespace {

using QTX::veltra::take::info;

// Fills the record with values whose text form is easy to get wrong: quotes in the description, a
// mask with the top bit set, and numbers with more decimals than are written. Tests that need an
// exact round trip must replace those lossy numbers first.
info golden_record(const fs::path& folder) {
    info r;
    r.version = 4;
    r.uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
    r.name = "take/2025-03-07/0002";
    r.description = "walk \"fast\"";
    // 1741356309 s after the epoch is 2025-03-07 14:05:09 UTC, and the extra 250 ms must appear as
    // .250000000 in the text.
    r.start =
        QTX::format::time_point(std::chrono::seconds(1741356309) + std::chrono::milliseconds(250));
    r.end = r.start + std::chrono::seconds(3);
    r.end_time = 2.99;
    r.timecode = "14:05:09:07";
    r.location = {47.5, 8.25, 410};
    // Six decimals are written and trailing zeros dropped, so 43.0000004 becomes 43; likewise
    // time_step 0.0083333333 becomes 0.008333.
    r.geomagnetic = {21.1, -1.5, 43.0000004};
    r.time_step = 0.0083333333;
    r.num_node = 2;
    r.num_frame = 360;
    r.frame_stride = 32;
    // The set top bit makes the int negative: 0x80000001 is written as -2147483647.
    r.channel_mask = static_cast<int>(0x80000001u);
    r.flags = 1;
    r.working = folder;
    r.stream_path = "data.vStream";
    r.configuration_path = "configuration.vNode";
    r.info_path = "take.vTake";
    // Neither this text nor the channel uuid below appears in the saved document, so both are gone
    // after a reload.
    r.configuration = "{\"type\": \"node\"}";
    r.items = {{1, "Hips", "Hips", "bus://a", 1, "9a0b1c2d-3e4f-4a5b-8c6d-7e8f90a1b2c3"},
               {2, "Head", "Head", "bus://a", 1, ""}};
    return r;
}

// Spells out the exact bytes save must produce for golden_record: member order, two-space indent,
// one line per channel and no newline after the last brace. Only the working folder varies with
// the caller; it is inserted unescaped, so its path must hold no quote or backslash.
std::string golden_text(const fs::path& folder) {
    return "{\n"
           "  \"type\": \"take\",\n"
           "  \"version\": 4,\n"
           "  \"uuid\": \"0f8fad5b-d9cb-469f-a165-70867728950e\",\n"
           "  \"name\": \"take/2025-03-07/0002\",\n"
           "  \"description\": \"walk \\\"fast\\\"\",\n"
           "  \"start\": \"2025-03-07T14:05:09.250000000Z\",\n"
           "  \"end\": \"2025-03-07T14:05:12.250000000Z\",\n"
           "  \"start_time\": 0,\n"
           "  \"end_time\": 2.99,\n"
           "  \"timecode\": \"14:05:09:07\",\n"
           "  \"location\": [47.5, 8.25, 410],\n"
           "  \"geomagnetic\": [21.1, -1.5, 43],\n"
           "  \"time_step\": 0.008333,\n"
           "  \"num_node\": 2,\n"
           "  \"num_frame\": 360,\n"
           "  \"frame_stride\": 32,\n"
           "  \"channel_mask\": -2147483647,\n"
           "  \"flags\": 1,\n"
           "  \"working\": \"" +
           folder.generic_string() +
           "\",\n"
           "  \"stream_path\": \"data.vStream\",\n"
           "  \"configuration_path\": \"configuration.vNode\",\n"
           "  \"info_path\": \"take.vTake\",\n"
           "  \"items\": [\n"
           "    {\"type\": \"take_channel\", \"key\": 1, \"id\": \"Hips\", \"name\": \"Hips\", "
           "\"source\": \"bus://a\", \"channel_mask\": 1},\n"
           "    {\"type\": \"take_channel\", \"key\": 2, \"id\": \"Head\", \"name\": \"Head\", "
           "\"source\": \"bus://a\", \"channel_mask\": 1}\n"
           "  ]\n"
           "}";
}

// A JSON document with the given members spliced into a minimal valid one.
std::string json_document(const std::string& members,
                          const std::string& items = R"([{"type": "take_channel", "key": 7}])") {
    // The separator is added only when members is non-empty, as JSON allows no stray comma. With
    // "num_node": 3 the result is {"type": "take", "version": 4, "num_node": 3, "items": [...]}.
    return R"({"type": "take", "version": 4, )" + members + (members.empty() ? "" : ", ") +
           R"("items": )" + items + "}";
}

class TakeInfoFile : public take_test::temp_folder_test {};

TEST_F(TakeInfoFile, SavedDocumentIsTheGoldenText) {
    info r = golden_record(dir_);
    ASSERT_TRUE(r.save());
    EXPECT_EQ(take_test::file_bytes(dir_ / "take.vTake"), golden_text(dir_));
    EXPECT_EQ(r.info_path, fs::path("take.vTake"));
    EXPECT_EQ(r.working, dir_);

    // Printing the take's value gives the same text.
    std::ostringstream printed;
    printed << QTX::veltra::lua_take(golden_record(dir_));
    EXPECT_EQ(printed.str(), golden_text(dir_));
}

TEST_F(TakeInfoFile, RoundTripKeepsTheRecord) {
    info r = golden_record(dir_);
    // The golden 43.0000004 and 0.0083333333 would come back rounded, so values that survive six
    // decimals replace them before the comparison.
    r.geomagnetic[2] = 43.5;
    r.time_step = 0.01;
    r.channel_mask = 0x0FFFFFFF;
    ASSERT_TRUE(r.save());
    info back;
    ASSERT_TRUE(back.load(dir_ / "take.vTake"));
    info expected = r;
    // Anything the file omits has to be cleared here, or the whole-record comparison would fail on
    // it.
    expected.configuration.clear();
    for (auto& channel : expected.items) {
        channel.uuid.clear();
    }
    EXPECT_EQ(back, expected);
    EXPECT_EQ(back.timecode, r.timecode);
}

// A number that is not finite is written as null, and the document still reads back.
TEST_F(TakeInfoFile, NonFiniteNumbersWriteNullAndReadBack) {
    info r = golden_record(dir_);
    r.end_time = std::numeric_limits<double>::infinity();
    r.location[1] = std::numeric_limits<double>::quiet_NaN();
    ASSERT_TRUE(r.save());
    const std::string text = take_test::file_bytes(dir_ / "take.vTake");
    EXPECT_NE(text.find("\"end_time\": null"), std::string::npos);
    EXPECT_NE(text.find("[47.5, null, 410]"), std::string::npos);
    info back;
    ASSERT_TRUE(back.load(dir_ / "take.vTake"));
    // null reads back as NaN, so the infinity set above is not recovered. NaN compares unequal to
    // itself, which rules out comparing whole records here.
    EXPECT_TRUE(std::isnan(back.end_time));
    EXPECT_EQ(back.num_frame, 360u);
}

TEST_F(TakeInfoFile, JsonReadingRules) {
    info r;
    // One document covers several lenient readings: three numbers in a string are accepted for a
    // vector, a two-number array is ignored and leaves zeros, and an unknown member is skipped.
    // The mask 4294967295 has all 32 bits set and reads as the int -1.
    ASSERT_TRUE(r.load_string(json_document(
        R"("name": "take/2025-03-07/0003", "num_frame": 12, "location": [1, 2], )"
        R"("geomagnetic": "4 5 6", "channel_mask": 4294967295, "unknown": [1], "flags": 3)",
        R"([{"type": "take_channel", "key": 7, "channel_mask": 5, "uuid": "u"},
            {"type": "take_channel", "key": 8, "id": "Head"}])")));
    EXPECT_EQ(r.version, 4u);
    EXPECT_EQ(r.num_frame, 12u);
    // An absent num_node stays 0 although two items are listed; the JSON reader does not count
    // them, unlike the XML reader.
    EXPECT_EQ(r.num_node, 0u);
    EXPECT_EQ(r.location, (std::array<double, 3>{0, 0, 0}));
    EXPECT_EQ(r.geomagnetic, (std::array<double, 3>{4, 5, 6}));
    EXPECT_EQ(r.channel_mask, -1);
    EXPECT_EQ(r.flags, 3);
    ASSERT_EQ(r.items.size(), 2u);
    EXPECT_EQ(r.items[0].channel_mask, 5);
    EXPECT_EQ(r.items[0].uuid, "u");
    EXPECT_EQ(r.items[1].id, "Head");
    EXPECT_EQ(r.working, fs::path("take/2025-03-07/0003")) << "working defaults to the name";
    EXPECT_EQ(r.info_path, fs::path("take.vTake"));
    EXPECT_EQ(r.start.time_since_epoch().count(), 0);
}

// Every refusal leaves the record as it was; none throws.
TEST_F(TakeInfoFile, MalformedDocumentsAreRefused) {
    // Paths are judged by where they lead, not by their first part: "a/../../configuration.vNode"
    // enters a and climbs two levels, ending one above the start. Among the numbers, 4294967296 is
    // 2^32, one past the widest 32-bit mask, and num_node 3 exceeds the single default item.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"empty", ""},
        {"not a document", "take"},
        {"type Take",
         R"({"type": "Take", "version": 4, "items": [{"type": "take_channel", "key": 1}]})"},
        {"type take_info",
         R"({"type": "take_info", "version": 4, "items": [{"type": "take_channel", "key": 1}]})"},
        {"no version", R"({"type": "take", "items": [{"type": "take_channel", "key": 1}]})"},
        {"version 2",
         R"({"type": "take", "version": 2, "items": [{"type": "take_channel", "key": 1}]})"},
        {"no items", R"({"type": "take", "version": 4})"},
        {"empty items", json_document("", "[]")},
        {"items as an object", json_document("", R"({"a": {"type": "take_channel", "key": 1}})")},
        {"item without key", json_document("", R"([{"type": "take_channel"}])")},
        {"item of another type", json_document("", R"([{"type": "channel", "key": 1}])")},
        {"more nodes than items", json_document(R"("num_node": 3)")},
        {"letter in num_frame", json_document(R"("num_frame": "12a")")},
        {"version not a number", R"({"type": "take", "version": "four", "items": []})"},
        {"negative count", json_document(R"("num_node": -1)")},
        {"negative key", json_document("", R"([{"type": "take_channel", "key": -1}])")},
        {"letter in time_step", json_document(R"("time_step": "0.01s")")},
        {"mask too wide", json_document(R"("channel_mask": 4294967296)")},
        {"stream path climbs out", json_document(R"("stream_path": "../other/data.vStream")")},
        {"stream path from the root", json_document(R"("stream_path": "/etc/passwd")")},
        {"configuration path climbs out",
         json_document(R"("configuration_path": "a/../../configuration.vNode")")},
        {"info path climbs out", json_document(R"("info_path": "../take.vTake")")},
        {"working climbs out", json_document(R"("working": "take/../../../etc")")},
        {"name climbs out", json_document(R"("name": "../../etc")")},
        {"xml version 1",
         "<?xml version=\"1.0\"?><take><version>1</version><channel_list/></take>"},
        {"xml without channel list", "<?xml version=\"1.0\"?><take><version>3</version></take>"},
        {"xml channel list with another element",
         "<?xml version=\"1.0\"?><take><version>3</version><channel_list><item><first>1</first>"
         "<second/></item><other/></channel_list></take>"},
        {"xml channel list with an attribute",
         "<?xml version=\"1.0\"?><take><version>3</version><channel_list a=\"1\"><item>"
         "<first>1</first><second/></item></channel_list></take>"},
        {"xml item without first",
         "<?xml version=\"1.0\"?><take><version>3</version><channel_list><item><second/></item>"
         "</channel_list></take>"},
        {"xml user without stream",
         "<?xml version=\"1.0\"?><take><version>3</version><user><channel/></user>"
         "<channel_list/></take>"},
        {"xml stream path from the root",
         "<?xml version=\"1.0\"?><take><version>3</version><user><channel><stream>"
         "<path>/var</path><filename>x</filename></stream></channel></user><channel_list/></take>"},
    };
    // A filled record makes partial writes visible: a reader that stored the name before meeting a
    // bad item would leave r different from the copy.
    info r = golden_record(dir_);
    const info before = r;
    for (const auto& [what, text] : cases) {
        EXPECT_FALSE(r.load_string(text)) << what;
        EXPECT_EQ(r, before) << what;
    }
}

TEST_F(TakeInfoFile, LegacyXmlDocuments) {
    // This form keeps the stream's times, sample count and location under user/channel/stream, and
    // the channels as first/second pairs, where first is the key. The last item's empty second
    // element is valid and gives a channel with only a key.
    const std::string full = R"(<?xml version="1.0" encoding="utf-8"?>
<take>
  <!-- written by an older version -->
  <version>2</version>
  <uuid>0f8fad5b-d9cb-469f-a165-70867728950e</uuid>
  <name>old take</name>
  <start>2025-03-07T14:05:09.250000000Z</start>
  <location>47.5 8.25 410</location>
  <mode>33</mode>
  <configuration_path>configuration.vNode</configuration_path>
  <user>
    <definition>Gq,la</definition>
    <channel><stream><start>1.5</start><end>4.5</end><sample>301</sample>
      <path>stream</path><filename>Stream</filename></stream></channel>
  </user>
  <channel_list>
    <item><first>3</first><second><id>Hips</id><name>Hips</name><source>bus://a</source></second></item>
    <item><first>4</first><second/></item>
  </channel_list>
</take>)";
    info r;
    ASSERT_TRUE(r.load_string(full));
    EXPECT_EQ(r.version, 2u);
    EXPECT_EQ(r.name, "old take");
    EXPECT_EQ(QTX::veltra::to_string(r.start), "2025-03-07T14:05:09.250000000Z");
    EXPECT_EQ(r.location, (std::array<double, 3>{47.5, 8.25, 410}));
    // mode 33 gives flags 3 and, in the second document, mode 32 gives 2: the low bit carries over
    // and 32 turns into 2.
    EXPECT_EQ(r.flags, 3);
    // The mask comes from the definition text "Gq,la"; without one, as in bare below, it is
    // 0x0FFFFFFF.
    EXPECT_EQ(r.channel_mask, 0x11);
    EXPECT_EQ(r.start_time, 1.5);
    EXPECT_EQ(r.end_time, 4.5);
    EXPECT_EQ(r.num_frame, 301u);
    // path and filename are joined; the same stream/Stream is the default when the document names
    // neither.
    EXPECT_EQ(r.stream_path, fs::path("stream/Stream"));
    EXPECT_EQ(r.num_node, 2u);
    ASSERT_EQ(r.items.size(), 2u);
    EXPECT_EQ(r.items[0].key, 3u);
    EXPECT_EQ(r.items[0].source, "bus://a");
    EXPECT_EQ(r.items[1].key, 4u);
    EXPECT_EQ(r.items[1].channel_mask, 0);

    info bare;
    ASSERT_TRUE(bare.load_string("<?xml version=\"1.0\"?><take><version>2</version><mode>32</mode>"
                                 "<channel_list><item><first>1</first><second/></item>"
                                 "</channel_list></take>"));
    EXPECT_EQ(bare.flags, 2);
    EXPECT_EQ(bare.stream_path, fs::path("stream/Stream"));
    EXPECT_EQ(bare.channel_mask, 0x0FFFFFFF);
}

// The saved file is JSON, whose reader refuses the versions below 3 that the legacy form and old
// streams carry: such a take is saved as version 3, or it could never be loaded again.
TEST_F(TakeInfoFile, LegacyTakesSaveAFileThatLoadsAgain) {
    info r;
    ASSERT_TRUE(r.load_string("<?xml version=\"1.0\"?><take><version>2</version><mode>32</mode>"
                              "<channel_list><item><first>7</first><second/></item>"
                              "</channel_list></take>"));
    r.working = dir_;
    ASSERT_TRUE(r.save());
    // save raises the version in the record as well as in the file, so memory and disk agree
    // afterwards.
    EXPECT_EQ(r.version, 3u);
    info again;
    ASSERT_TRUE(again.load(dir_ / "take.vTake"));
    EXPECT_EQ(again.version, 3u);
    EXPECT_EQ(again.items, r.items);
}

TEST_F(TakeInfoFile, LoadNamesTheFileReadAndSaveTheFileWritten) {
    const fs::path folder = dir_ / "take" / "2025-03-07" / "0004";
    fs::create_directories(folder);
    // The document claims another folder. load takes the folder of the file it read instead, so a
    // take that was moved still points at its own files.
    take_test::write_bytes(folder / "take.vTake", json_document(R"("working": "/x/elsewhere")"));
    info r;
    ASSERT_TRUE(r.load(folder / "take.vTake"));
    EXPECT_EQ(r.working, folder);
    EXPECT_EQ(r.info_path, fs::path("take.vTake"));

    EXPECT_FALSE(r.load(folder / "missing.vTake"));
    take_test::write_bytes(folder / "empty.vTake", "");
    EXPECT_FALSE(r.load(folder / "empty.vTake"));
    EXPECT_EQ(r.working, folder);

    info unnamed = golden_record(dir_ / "saved");
    fs::create_directories(dir_ / "saved");
    // With no file name set, save falls back to take.vTake and stores that name in the record.
    unnamed.info_path.clear();
    ASSERT_TRUE(unnamed.save());
    EXPECT_TRUE(fs::exists(dir_ / "saved" / "take.vTake"));
    EXPECT_EQ(unnamed.info_path, fs::path("take.vTake"));
}

// A record without channels would save a file that cannot be read back: it is refused, as is a
// save into a folder that does not exist; both say why, the latter in the system's words.
TEST_F(TakeInfoFile, UnreadableSavesAreRefused) {
    // Capture must begin before the saves, because the line count at the end covers both.
    take_test::log_capture log;
    info empty = golden_record(dir_);
    empty.items.clear();
    // num_node goes to 0 along with the items, so the missing channels are the one reason left to
    // refuse.
    empty.num_node = 0;
    EXPECT_FALSE(empty.save());
    EXPECT_FALSE(fs::exists(dir_ / "take.vTake"));

    info missing = golden_record(dir_ / "no" / "folder");
    EXPECT_FALSE(missing.save());
    EXPECT_EQ(missing.working, dir_ / "no" / "folder");

    const auto lines = log.take();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].severity, config_test::kWarn);
    EXPECT_EQ(lines[0].text, "failed to save take file without channels, \"" +
                                 (dir_ / "take.vTake").generic_string() + "\"");
    EXPECT_EQ(lines[1].text, "failed to save take file, \"" +
                                 (dir_ / "no" / "folder" / "take.vTake").generic_string() +
                                 "\", No such file or directory");
}

} // namespace
