/*
 * Tests how take::exporter fills an exporter_data from a recorded take, a skeleton, an id map and
 * a reader, and how it refuses input that does not fit. The fixture tests record a small take on
 * disk, build a hierarchy, call apply and then inspect the exporter_data that the exporter was
 * constructed with. The id map ties take channels to skeleton keys, so the ids in record_take,
 * all_ids and chain have to agree. Two tests without the fixture cover the option grammar and the
 * timestamp text.
 */
#include "foundation/path_time_text.hpp"
#include "take_test_support.hpp"
#include "takes/export/exporter_data.hpp"
#include "takes/export/take_exporter.hpp"
#include "takes/take_manager.hpp"

#include <cmath>
#include <limits>

namespace fs = std::filesystem;

namespace {

using QTX::veltra::exporter_data;
using QTX::veltra::take::exporter;
using QTX::veltra::take::frame_map;
using QTX::veltra::take::info;
using QTX::veltra::take::manager;
using take_test::make_frame;

using namespace take_test::channel;

struct skeleton_node {
    std::uint64_t key;
    const char* id;
    // Vertex number of the parent, not its key: 0 is the group, and the node at list position i
    // becomes vertex i + 1.
    long parent;
};

// The group node (key 0) at vertex 0 and the given nodes below their parents.
QTX::track::hierarchy make_hierarchy(const std::vector<skeleton_node>& nodes) {
    QTX::track::hierarchy h(QTX::track::LocalDirect);
    auto& dag = h.dag();
    QTX::track::transformation_node group;
    group.key = 0;
    h.list()[0] = boost::add_vertex(group, dag);
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        QTX::track::transformation_node n;
        n.key = nodes[i].key;
        n.id = nodes[i].id;
        n.orient = {0.5, 0.5, 0.5, 0.5};
        n.translate = {0.0, static_cast<double>(i + 1), 0.0};
        n.pose_orient = {0.0, 1.0, 0.0, 0.0};
        n.marker.translation = {0.1, 0.2, 0.3};
        n.subtree_root = i == 0;
        const auto v = boost::add_vertex(n, dag);
        // Keys and vertex numbers coincide only because the tests number their keys from 1 in list
        // order; this entry is what links the two.
        h.list()[n.key] = v;
        // Parents have to be listed before their children, since the edge is added at once. For
        // Spine at i = 1 the new vertex is 2 and its parent is 1, which gives the edge from 1 to
        // 2.
        boost::add_edge(static_cast<std::size_t>(nodes[i].parent), v, dag);
    }
    return h;
}

class TakeExporter : public take_test::temp_folder_test {
protected:
    // A three-node take (Hips, Spine, Head) of 5 frames.
    info record_take(std::uint32_t extra = 0) {
        info r =
            take_test::take_record(dir_ / "take" / "0001", 3, static_cast<int>(kGq | kLq | extra));
        r.name = "take/2025-03-07/0001";
        r.description = "walk";
        r.timecode = "01:00:00:00";
        r.items[0].id = "Hips";
        r.items[0].name = "Hips bone";
        r.items[1].id = "Spine";
        r.items[2].id = "Head";
        r.start = QTX::format::time_point(std::chrono::seconds(1741356309));
        // The record lasts one second, while five frames at 0.01 s span only 0.04 s, so a test
        // without clock stamps can tell which of the two the exported end follows.
        r.end = r.start + std::chrono::seconds(1);
        QTX::veltra::take::writer w(r);
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and does not
        // compile in a function that returns info.
        EXPECT_TRUE(w.open());
        for (std::uint64_t f = 0; f < 5; ++f) {
            frame_map frame = make_frame(3, kGq | kLq | extra, f);
            // Slot 50 of node 1 runs from 1024.0 at frame 0 to 1025.0 at frame 4, and serves as
            // the clock stamp when extra holds kSystime.
            frame.at(1).values[50] = 1024.0 + 0.25 * static_cast<double>(f);
            EXPECT_TRUE(w.write_frame(frame));
        }
        EXPECT_TRUE(w.close());
        return r;
    }

    static exporter::id_map all_ids() { return {{"Hips", 1}, {"Spine", 2}, {"Head", 3}}; }
    static QTX::track::hierarchy chain() {
        return make_hierarchy({{1, "Hips", 0}, {2, "Spine", 1}, {3, "Head", 2}});
    }
};

TEST_F(TakeExporter, FillsTheExportInputFromTakeSkeletonAndReader) {
    const info r = record_take();
    exporter_data data;
    data.euler.order = QTX::math::euler<double>::zyx;
    // 141 asks for bit 0x8 although it was not recorded, so the reader has to derive it; the end
    // of this test checks that.
    auto reader = manager::make_reader(r, 141);
    exporter engine(data, exporter::param("header=1,precision=0;space=0"));
    ASSERT_TRUE(engine.apply(r, chain(), all_ids(), QTX::veltra::configuration_node(),
                             dir_ / "out.csv", true, reader));

    EXPECT_EQ(data.take_path, (dir_ / "take" / "0001").generic_string());
    EXPECT_EQ(data.name, "take/2025-03-07/0001");
    EXPECT_EQ(data.description, "walk");
    EXPECT_EQ(data.timecode, "01:00:00:00");
    EXPECT_EQ(data.output_path, (dir_ / "out.csv").generic_string());
    EXPECT_EQ(data.num_frame, 5u);
    EXPECT_EQ(data.time_step, 0.01);
    EXPECT_TRUE(data.has_time);
    EXPECT_TRUE(data.stream);
    EXPECT_EQ(data.options, (std::unordered_map<std::string, double>{
                                {"header", 1}, {"precision", 0}, {"space", 0}}));
    // Frames carry no clock: the take starts at its record's start, ends 0.04 s later.
    EXPECT_EQ(data.start, "2025-03-07T14:05:09.000000000Z");
    // Four steps of 0.01 s lie between five frames, so the record's own end, 14:05:10, is not what
    // is exported here.
    EXPECT_EQ(data.end, "2025-03-07T14:05:09.040000000Z");

    ASSERT_EQ(data.node_map.size(), 4u);
    ASSERT_EQ(data.node_order.size(), 4u);
    const std::vector<std::string> order = {"ConfigurationGroup", "Hips", "Spine", "Head"};
    for (std::size_t i = 0; i < order.size(); ++i) {
        ASSERT_NE(data.node_order[i], nullptr);
        EXPECT_EQ(data.node_order[i]->id, order[i]);
        EXPECT_EQ(data.node_order[i], data.node_map.at(data.node_order[i]->key));
    }
    const auto& hips = *data.node_map.at(1);
    EXPECT_EQ(hips.name, "Hips bone");
    EXPECT_EQ(hips.time_step, 0.01);
    EXPECT_EQ(hips.orient, (std::vector<double>{0.5, 0.5, 0.5, 0.5}));
    EXPECT_EQ(hips.translate, (std::vector<double>{0, 1, 0}));
    EXPECT_EQ(hips.pose_orient, (std::vector<double>{0, 1, 0, 0}));
    // Seven numbers: the same four as orient, followed by the three of marker.translation.
    EXPECT_EQ(hips.transform, (std::vector<double>{0.5, 0.5, 0.5, 0.5, 0.1, 0.2, 0.3}));
    EXPECT_TRUE(hips.root);
    EXPECT_FALSE(data.node_map.at(2)->root);
    EXPECT_EQ(hips.count, 1);
    EXPECT_FALSE(hips.skip);
    EXPECT_EQ(data.node_map.at(0)->name, "ConfigurationGroup");

    ASSERT_EQ(boost::num_vertices(data.node_tree), 4u);
    EXPECT_EQ(boost::num_edges(data.node_tree), 3u);
    EXPECT_EQ(data.node_tree[0], data.node_map.at(0));
    EXPECT_TRUE(boost::edge(1, 2, data.node_tree).second);

    // A plug-in reads the frames through the same reader.
    frame_map frame;
    ASSERT_TRUE(reader->make_data_map(frame));
    ASSERT_TRUE(reader->read_frame(0, frame));
    EXPECT_NE(frame.at(1).flags & 0x8u, 0u) << "r derived for the export";
}

// Frames stamped with the connection's clock (here 1024 s) do not move the exported times.
TEST_F(TakeExporter, ClockStampedFramesDoNotShiftTheTimes) {
    const info r = record_take(kSystime);
    EXPECT_EQ(r.start_time, 1024.0);
    exporter_data data;
    auto reader = manager::make_reader(r, 141);
    exporter engine(data, exporter::param(""));
    ASSERT_TRUE(engine.apply(r, chain(), all_ids(), QTX::veltra::configuration_node(),
                             dir_ / "out.csv", false, reader));
    EXPECT_EQ(data.start, "2025-03-07T14:05:09.000000000Z");
    // The stamps span 1024.0 to 1025.0; that 1 s, and not the 1024 s they start from, separates
    // the end from the start.
    EXPECT_EQ(data.end, "2025-03-07T14:05:10.000000000Z");
    EXPECT_TRUE(data.options.empty());
}

TEST_F(TakeExporter, RefusalsLogAndLeaveAnEmptyInput) {
    const info r = record_take();
    struct scenario {
        const char* what;
        exporter::id_map ids;
        QTX::track::hierarchy skeleton;
        bool with_reader;
        std::vector<std::string> lines;
        // Whether the refusal resets data. The skeleton mismatch does not: the parsed options are
        // still there afterwards.
        bool emptied;
    };
    const std::vector<scenario> scenarios = {
        {"unknown channel id",
         {{"Hips", 1}, {"Spine", 2}},
         chain(),
         true,
         {"failed to find take channel id in current configuration, \"Head\""},
         true},
        {"no reader", all_ids(), chain(), false, {}, true},
        {"one skeleton node more",
         all_ids(),
         make_hierarchy({{1, "Hips", 0}, {2, "Spine", 1}, {3, "Head", 2}, {4, "Hand", 2}}),
         true,
         {"export data list and tree element mismatch", "failed to traverse node tree"},
         false},
    };
    for (const auto& s : scenarios) {
        // Made anew in each round, before the reader and the exporter, so the lines compared
        // belong to this scenario alone and include anything those two log.
        take_test::log_capture log;
        exporter_data data;
        // Seeded so that the check below can see that the reset leaves start untouched.
        data.start = "kept";
        auto reader = s.with_reader ? manager::make_reader(r, 141) : nullptr;
        exporter engine(data, exporter::param("a=1"));
        EXPECT_FALSE(engine.apply(r, s.skeleton, s.ids, QTX::veltra::configuration_node(),
                                  dir_ / "out.csv", false, reader))
            << s.what;
        std::vector<std::string> texts;
        for (const auto& line : log.take()) {
            texts.push_back(line.text);
        }
        EXPECT_EQ(texts, s.lines) << s.what;
        if (s.emptied) {
            EXPECT_TRUE(data.node_map.empty()) << s.what;
            EXPECT_TRUE(data.take_path.empty()) << s.what;
            EXPECT_TRUE(data.options.empty()) << s.what;
            EXPECT_EQ(data.time_step, 0.0) << s.what;
            EXPECT_TRUE(data.has_time) << s.what;
            EXPECT_EQ(data.start, "kept") << s.what;
        } else {
            EXPECT_EQ(data.options.at("a"), 1.0) << s.what;
        }
    }
}

TEST_F(TakeExporter, ChannelWithoutIdIsTheGroup) {
    info r = record_take();
    // The skeleton still calls node 3 Head, so the group's id expected below follows from the take
    // channel's missing id.
    r.items[2].id.clear();
    exporter::id_map ids = all_ids();
    ids.emplace("", 3);
    exporter_data data;
    auto reader = manager::make_reader(r, 141);
    exporter engine(data, exporter::param(""));
    ASSERT_TRUE(engine.apply(r, chain(), ids, QTX::veltra::configuration_node(), dir_ / "o", false,
                             reader));
    EXPECT_EQ(data.node_map.at(3)->id, "ConfigurationGroup");
    EXPECT_EQ(data.node_map.at(3)->name, "ConfigurationGroup");
}

TEST(ExportOptions, Grammar) {
    using options = std::unordered_map<std::string, double>;
    // One bad part voids the whole text: in "a=1,b" the valid a=1 is dropped too. For a repeated
    // name the first value stays. A name may hold an underscore but not the digit in "a1", and
    // spaces around the equals sign are refused. A number may lack digits on one side of its
    // point, as in ".5" and "+2.", but an exponent needs its digits.
    const std::vector<std::pair<std::string, options>> cases = {
        {"a=1,b=2", {{"a", 1}, {"b", 2}}},
        {"a=1;b=2", {{"a", 1}, {"b", 2}}},
        {"a=1e-3", {{"a", 0.001}}},
        {"prepend_rest=-1.5E+2", {{"prepend_rest", -150}}},
        {"a=.5,b=+2.", {{"a", 0.5}, {"b", 2}}},
        {"a=1,a=2", {{"a", 1}}},
        {"a = 1", {}},
        {"a1=2", {}},
        {"a=1,", {}},
        {"", {}},
        {"a=", {}},
        {"=1", {}},
        {"a=inf", {}},
        {"a=1e", {}},
        {"a=1,b", {}},
    };
    for (const auto& [text, expected] : cases) {
        const exporter::param parsed(text);
        EXPECT_EQ(static_cast<const options&>(parsed), expected) << text;
    }
}

TEST(ExportTimes, TimestampAddsTruncatedSeconds) {
    const QTX::format::time_point base(std::chrono::seconds(1741356309));
    EXPECT_EQ(QTX::veltra::take::make_timestamp(base, 1.5), "2025-03-07T14:05:10.500000000Z");
    EXPECT_EQ(QTX::veltra::take::make_timestamp(base, 0), "2025-03-07T14:05:09.000000000Z");
    // A time that is not a number counts as no offset, giving the same text as 0.
    EXPECT_EQ(QTX::veltra::take::make_timestamp(base, std::numeric_limits<double>::quiet_NaN()),
              "2025-03-07T14:05:09.000000000Z");
}

} // namespace
