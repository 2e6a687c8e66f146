/*
 * Rebuilds a take record from a recorded stream file and a configuration that names its nodes. The
 * fixture writes a real two-node stream through writer, and the tests then load it as is,
 * gzip-compressed, cut short or with header words overwritten. load_stream takes uuid, start,
 * location and channel masks from the file, and id, name and source from the configured nodes. A
 * stream it refuses must leave the record as it was.
 */
#include "configuration/configuration.hpp"
#include "take_test_support.hpp"
#include "takes/stream/take_writer.hpp"

#include <cstring>
#include <zlib.h>

namespace fs = std::filesystem;

namespace {

using QTX::veltra::configuration;
using QTX::veltra::take::info;
using QTX::veltra::take::writer;
using take_test::make_frame;

using namespace take_test::channel;
constexpr const char* kTakeUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kNodeUuid = "9a0b1c2d-3e4f-4a5b-8c6d-7e8f90a1b2c3";

// items is the inside of a JSON array, without its brackets. EXPECT is used because ASSERT returns
// without a value, which a function with a result cannot do.
std::shared_ptr<configuration> nodes(const std::string& items) {
    auto c = std::make_shared<configuration>();
    EXPECT_TRUE(c->read_string(R"({"type": "node", "items": [)" + items + "]}"));
    return c;
}

class TakeFromStream : public take_test::temp_folder_test {
protected:
    // A plain two-node stream (keys 1 and 2) written by the system.
    fs::path write_stream() {
        info r =
            take_test::take_record(dir_ / "take" / "2025-03-07" / "0002", 2, static_cast<int>(kGq));
        r.uuid = kTakeUuid;
        r.items[0].uuid = kNodeUuid;
        r.location = {47.5, 8.25, 410};
        r.geomagnetic = {21.5, 1.25, 43};
        r.start = QTX::format::time_point(std::chrono::seconds(1741356309) +
                                          std::chrono::microseconds(250123));
        r.end = r.start + std::chrono::seconds(1);
        writer w(r);
        EXPECT_TRUE(w.open());
        EXPECT_TRUE(w.write_frame(make_frame(2, kGq, 0)));
        EXPECT_TRUE(w.close());
        return r.working / r.stream_path;
    }
};

TEST_F(TakeFromStream, RecordFromHeaderAndNodeRecords) {
    const fs::path path = write_stream();
    const auto config = nodes(R"({"type": "node", "id": "A", "name": "Alpha", "source": "bus://a"},
                                 {"type": "node", "id": "B", "name": "Beta", "source": "bus://b"})");
    info r;
    r.description = "replaced";
    ASSERT_TRUE(r.load_stream(path, config));
    EXPECT_EQ(r.version, 4u);
    EXPECT_EQ(r.uuid, kTakeUuid);
    // The name given to the writer's record does not come back from the stream; the uuid takes its
    // place.
    EXPECT_EQ(r.name, kTakeUuid);
    EXPECT_TRUE(r.description.empty());
    EXPECT_EQ(r.start.time_since_epoch(),
              std::chrono::seconds(1741356309) + std::chrono::microseconds(250123));
    EXPECT_EQ(r.end.time_since_epoch().count(), 0);
    EXPECT_EQ(r.location, (std::array<double, 3>{47.5, 8.25, 410}));
    EXPECT_EQ(r.geomagnetic, (std::array<double, 3>{21.5, 1.25, 43}));
    // The step went through a 32-bit float, and 0.01f widened to double is not 0.01, so the
    // expected value takes the same route.
    EXPECT_EQ(r.time_step, static_cast<double>(0.01f));
    EXPECT_EQ(r.num_node, 2u);
    EXPECT_EQ(r.frame_stride, 32u);
    // One frame was written, yet the count stays 0: load_stream does not count the frames that
    // follow the node records.
    EXPECT_EQ(r.num_frame, 0u);
    EXPECT_EQ(r.channel_mask, 1);
    EXPECT_EQ(r.working, path.parent_path());
    EXPECT_EQ(r.stream_path, fs::path("data.vStream"));
    EXPECT_EQ(r.configuration_path, fs::path("configuration.vNode"));
    EXPECT_EQ(r.info_path, fs::path("take.vTake"));
    ASSERT_EQ(r.items.size(), 2u);
    EXPECT_EQ(r.items[0].key, 1u);
    EXPECT_EQ(r.items[0].uuid, kNodeUuid);
    EXPECT_EQ(r.items[0].id, "A");
    EXPECT_EQ(r.items[1].id, "B");
    EXPECT_EQ(r.items[1].source, "bus://b");
    EXPECT_EQ(r.items[1].channel_mask, 1);

    // The same bytes gzip-compressed give the same record.
    const std::string bytes = take_test::file_bytes(path);
    // The packed copy keeps the file name but sits in another folder, so working is the one field
    // expected to differ and is aligned before comparing.
    const fs::path packed = dir_ / "packed" / "data.vStream";
    fs::create_directories(packed.parent_path());
    gzFile out = gzopen(packed.c_str(), "wb");
    gzwrite(out, bytes.data(), static_cast<unsigned>(bytes.size()));
    gzclose(out);
    info from_gzip;
    ASSERT_TRUE(from_gzip.load_stream(packed, config));
    from_gzip.working = r.working;
    EXPECT_EQ(from_gzip, r);
}

// Channels go with the configured node of their key; position pairs only what no key claims,
// and only when the counts agree.
TEST_F(TakeFromStream, ChannelsPairWithNodesByKeyThenPosition) {
    const fs::path path = write_stream();
    struct scenario {
        const char* what;
        std::string items;
        std::vector<std::string> ids;
    };
    // Each expected list is in record order, keys 1 then 2. In the first, node B has key 1, so the
    // ids are B, A. In the third, B claims record 1; A has no key and its own position is that
    // same record, so record 2 stays unnamed. Three nodes against two records pair nothing, and
    // the load still succeeds.
    const std::vector<scenario> scenarios = {
        {"keys against id order",
         R"({"type": "node", "id": "A", "key": 2}, {"type": "node", "id": "B", "key": 1})",
         {"B", "A"}},
        {"no keys, same count",
         R"({"type": "node", "id": "A"}, {"type": "node", "id": "B"})",
         {"A", "B"}},
        {"one keyed, one by position",
         R"({"type": "node", "id": "A"}, {"type": "node", "id": "B", "key": 1})",
         {"B", ""}},
        {"more nodes than records",
         R"({"type": "node", "id": "A"}, {"type": "node", "id": "B"}, {"type": "node", "id": "C"})",
         {"", ""}},
    };
    for (const auto& s : scenarios) {
        info r;
        ASSERT_TRUE(r.load_stream(path, nodes(s.items))) << s.what;
        ASSERT_EQ(r.items.size(), 2u);
        EXPECT_EQ(r.items[0].id, s.ids[0]) << s.what;
        EXPECT_EQ(r.items[1].id, s.ids[1]) << s.what;
    }
}

TEST_F(TakeFromStream, VersionThreeAndDamagedStreams) {
    const fs::path path = write_stream();
    const std::string good = take_test::file_bytes(path);
    const auto config = nodes(R"({"type": "node", "id": "A"})");

    // A version 3 stream is made by keeping the 128-byte header, setting the version word at
    // offset 8 and appending 8-byte pairs of key and mask, which have no room for a uuid.
    std::string v3 = good.substr(0, 128);
    std::int32_t three = 3;
    std::memcpy(v3.data() + 8, &three, 4);
    for (std::uint32_t key : {5u, 6u}) {
        const std::uint32_t pair[2] = {key, kGq};
        v3.append(reinterpret_cast<const char*>(pair), sizeof(pair));
    }
    take_test::write_bytes(path, v3);
    info old;
    ASSERT_TRUE(old.load_stream(path, config));
    ASSERT_EQ(old.items.size(), 2u);
    EXPECT_EQ(old.items[1].key, 6u);
    EXPECT_TRUE(old.items[0].uuid.empty());
    EXPECT_EQ(old.version, 3u);

    const auto put_word = [](std::string b, std::size_t at, std::uint32_t v) {
        std::memcpy(b.data() + at, &v, 4);
        return b;
    };
    // Offset 28 holds the node count and offset 0 the magic. 127 bytes is one short of the header,
    // and the 40 bytes after a full header are fewer than two node records need.
    const std::vector<std::pair<const char*, std::string>> damaged = {
        {"no nodes", put_word(good, 28, 0)},
        {"huge node count", put_word(good, 28, 0xFFFFFFFF)},
        {"wrong magic", put_word(good, 0, 0)},
        {"short header", good.substr(0, 127)},
        {"short node records", good.substr(0, 128 + 40)},
    };
    // Starting from a loaded record lets a field overwritten before the refusal show up in the
    // comparison.
    info r = old;
    for (const auto& [what, bytes] : damaged) {
        take_test::write_bytes(path, bytes);
        EXPECT_FALSE(r.load_stream(path, config)) << what;
        EXPECT_EQ(r, old) << what;
    }
    EXPECT_FALSE(r.load_stream(dir_ / "missing", config));
    EXPECT_FALSE(r.load_stream(path, nullptr));
}

} // namespace
