/*
 * Drives the "takeout_bvh" plug-in through its two steps, copy_take_to_state and then
 * write_state_to_file, on a small node tree and compares the BVH text it writes. The skeleton
 * fixture holds the tree and the export data; a test changes names, offsets, the rotation order or
 * options on it first and calls write last, because both steps work on the data as it stands then.
 * Samples come from an in-memory reader with one map per frame, keyed by node id. hierarchy_of and
 * motion_lines cut the written text in two, so that a test can check the joints or the numbers
 * alone.
 */
#include "takeout/takeout_fixture.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <sstream>

namespace takeout_test {
namespace {

using order = QTX::math::euler<double>::RotationOrder;

// The tree the export engine builds: the group node, the bus below it, then the body.
struct skeleton {
    // The ids given to add_node are the same numbers link uses for the edges, 0 for the group up
    // to 4 for the head. A test that adds a node continues with 5.
    skeleton() {
        data.time_step = 0.01;
        group = add_node(data, 0, "ConfigurationGroup");
        bus = add_node(data, 1, "Bus");
        hips = add_node(data, 2, "Hips");
        spine = add_node(data, 3, "Spine");
        head = add_node(data, 4, "Head");
        link(0, 1);
        link(1, 2);
        link(2, 3);
        link(3, 4);
        // Three different numbers show where the offset ends up: in the rest-pose line when the
        // hips are the root, in their own OFFSET line when the group is.
        hips->translate = {1, 2, 3};
        // This flag gives the hips their position channels. With it their line reads CHANNELS 6;
        // the channel-order test clears it and gets CHANNELS 3.
        hips->root = true;
        spine->translate = {0, 10, 0};
        head->translate = {0, 5, 0};
        data.euler.order = order::yxz;
    }

    void link(unsigned long parent, unsigned long child) {
        boost::add_edge(parent, child, data.node_tree);
    }

    // Runs the first step on a fresh plug-in object.
    std::unique_ptr<QTX::veltra::exporter::base> build(bool expect = true) {
        auto exporter = library.make_exporter();
        // The first step needs no frames, so an empty reader will do, but it has to exist: a null
        // one is refused.
        std::unique_ptr<QTX::veltra::take::reader_base> reader =
            std::make_unique<memory_reader>(std::vector<frame_map>{});
        EXPECT_EQ(exporter->copy_take_to_state(data, reader), expect);
        return exporter;
    }

    // The whole file written from `frames`, with the result of the export.
    std::pair<bool, std::string> write(const std::vector<frame_map>& frames) {
        auto exporter = build();
        // The folder belongs to this call, so the text is read in the return statement, before the
        // folder object is destroyed.
        scratch_folder folder;
        data.output_path = (folder.path() / "take.bvh").string();
        data.num_frame = frames.size();
        std::unique_ptr<QTX::veltra::take::reader_base> reader =
            std::make_unique<memory_reader>(frames);
        const bool ok = exporter->write_state_to_file(data, reader);
        return {ok, read_file(data.output_path)};
    }

    plugin_library library{"takeout_bvh"};
    exporter_data data;
    std::shared_ptr<exporter_data::node> group, bus, hips, spine, head;
};

// The text after "HIERARCHY" of a file written with frames of every node.
std::string hierarchy_of(const std::string& file) {
    // Skips the first line, whatever it says. With no line break at all, npos + 1 wraps to 0, so
    // an empty file gives an empty text instead of an exception.
    const auto begin = file.find('\n') + 1;
    return file.substr(begin, file.find("MOTION\n") - begin);
}

std::vector<frame_map> still_frames(std::size_t count, std::initializer_list<std::uint64_t> keys) {
    constexpr std::uint32_t kLqRC = 0x4 | 0x8 | 0x80;
    std::vector<frame_map> frames(count);
    for (auto& frame : frames) {
        for (const auto key : keys) {
            // Values 8 to 11 are a quaternion, scalar first, and 1 0 0 0 is no turn. An angle
            // other than zero therefore comes from the rest pose or from what a test changed
            // afterwards.
            frame[key] = make_sample(key, kLqRC, {{8, 1}, {9, 0}, {10, 0}, {11, 0}});
        }
    }
    return frames;
}

TEST(bvh_hierarchy, writes_the_skeleton_below_its_hips_root) {
    skeleton s;
    const auto [ok, file] = s.write(still_frames(1, {2, 3, 4}));
    EXPECT_TRUE(ok);
    // The root's OFFSET is zero although the hips are at 1 2 3. The head is a leaf, so it gives
    // only an End Site with its offset, without a name or channels.
    EXPECT_EQ(hierarchy_of(file),
              "ROOT Hips\n"
              "{\n"
              "  OFFSET 0 0 0\n"
              "  CHANNELS 6 Xposition Yposition Zposition Zrotation Xrotation Yrotation\n"
              "  JOINT Spine\n"
              "  {\n"
              "    OFFSET 0 10 0\n"
              "    CHANNELS 3 Zrotation Xrotation Yrotation\n"
              "    End Site\n"
              "    {\n"
              "      OFFSET 0 5 0\n"
              "    }\n"
              "  }\n"
              "}\n");
}

struct channel_order_case {
    order rotation;
    const char* channels;
};

class bvh_channel_order : public ::testing::TestWithParam<channel_order_case> {};

TEST_P(bvh_channel_order, names_the_rotation_channels_last_axis_first) {
    skeleton s;
    s.hips->root = false;
    s.data.euler.order = GetParam().rotation;
    const auto [ok, file] = s.write(still_frames(1, {2, 3, 4}));
    EXPECT_TRUE(ok);
    // The JOINT line at the end ties the match to the hips, since the spine's own CHANNELS line is
    // followed by an End Site.
    EXPECT_NE(file.find(std::string("  CHANNELS 3 ") + GetParam().channels + "\n  JOINT Spine"),
              std::string::npos)
        << file;
}

// Each text is the order's letters read backwards: yzx gives X, Z, Y.
INSTANTIATE_TEST_SUITE_P(
    orders, bvh_channel_order,
    ::testing::Values(channel_order_case{order::xyz, "Zrotation Yrotation Xrotation"},
                      channel_order_case{order::yzx, "Xrotation Zrotation Yrotation"},
                      channel_order_case{order::zxy, "Yrotation Xrotation Zrotation"},
                      channel_order_case{order::xzy, "Yrotation Zrotation Xrotation"},
                      channel_order_case{order::yxz, "Zrotation Xrotation Yrotation"},
                      channel_order_case{order::zyx, "Xrotation Yrotation Zrotation"}));

struct root_case {
    const char* hips_name;
    const char* second_name; // another node two levels down, or null
    bool below_hips;         // the skeleton root is the Hips node, not the group
};

class bvh_root_search : public ::testing::TestWithParam<root_case> {};

TEST_P(bvh_root_search, takes_the_one_hips_node_two_levels_down) {
    skeleton s;
    s.hips->name = GetParam().hips_name;
    // The extra node hangs below the bus beside the hips, so both are at the depth that is
    // searched.
    if (GetParam().second_name != nullptr) {
        add_node(s.data, 5, GetParam().second_name);
        s.link(1, 5);
    }
    const auto [ok, file] = s.write(still_frames(1, {0, 1, 2, 3, 4}));
    EXPECT_TRUE(ok);
    const std::string body = hierarchy_of(file);
    if (GetParam().below_hips) {
        // Searching backwards from position 0 can match only at the very start. The name expected
        // is Hips even where the node is called HIPS_ROOT.
        EXPECT_EQ(body.rfind("ROOT Hips\n{\n  OFFSET 0 0 0\n", 0), 0U) << body;
    } else {
        EXPECT_EQ(body.rfind("ROOT ConfigurationGroup\n", 0), 0U) << body;
        // Below the group root the hips keep their own offset.
        EXPECT_NE(body.find("      OFFSET 1 2 3\n"), std::string::npos) << body;
    }
}

// Case does not matter and more text may follow, but "Hip" is too short. Two matching nodes count
// like none: the group becomes the root.
INSTANTIATE_TEST_SUITE_P(names, bvh_root_search,
                         ::testing::Values(root_case{"Hips", nullptr, true},
                                           root_case{"HIPS_ROOT", nullptr, true},
                                           root_case{"Hip", nullptr, false},
                                           root_case{"Pelvis", nullptr, false},
                                           root_case{"HipsLeft", "hips", false}));

TEST(bvh_hierarchy, writes_one_end_site_per_joint_and_a_zero_offset_where_none_is_whole) {
    skeleton s;
    add_node(s.data, 5, "Nose");
    s.link(3, 5);
    // Two components for the spine and none for the head: neither is a whole offset, so both come
    // out as 0 0 0 and the 10 is dropped.
    s.spine->translate = {0, 10};
    s.head->translate.clear();
    const auto [ok, file] = s.write(still_frames(1, {2, 3, 4, 5}));
    EXPECT_TRUE(ok);
    const std::string body = hierarchy_of(file);
    EXPECT_NE(body.find("  JOINT Spine\n  {\n    OFFSET 0 0 0\n"), std::string::npos) << body;
    EXPECT_NE(body.find("    End Site\n    {\n      OFFSET 0 0 0\n    }\n  }\n}\n"),
              std::string::npos)
        << body;
    EXPECT_EQ(body.find("Nose"), std::string::npos);
    EXPECT_EQ(body.find("End Site", body.find("End Site") + 1), std::string::npos);
}

TEST(bvh_hierarchy, refuses_a_missing_reader_and_an_empty_tree) {
    plugin_library library("takeout_bvh");
    exporter_data data;
    std::unique_ptr<QTX::veltra::take::reader_base> none;
    EXPECT_FALSE(library.make_exporter()->copy_take_to_state(data, none));
    std::unique_ptr<QTX::veltra::take::reader_base> reader =
        std::make_unique<memory_reader>(std::vector<frame_map>{});
    EXPECT_FALSE(library.make_exporter()->copy_take_to_state(data, reader));
}

// The lines after "Frame Time: ".
std::vector<std::string> motion_lines(const std::string& file) {
    std::vector<std::string> lines;
    // The inner search finds the frame time and the outer one the end of its line. getline adds no
    // empty entry after the last line break, so the size is the number of motion lines.
    std::istringstream in(file.substr(file.find('\n', file.find("Frame Time: ")) + 1));
    for (std::string l; std::getline(in, l);) {
        lines.push_back(l);
    }
    return lines;
}

TEST(bvh_motion, starts_with_the_rest_pose_and_counts_it_among_the_frames) {
    skeleton s;
    s.hips->orient = {0.7071067811865476, 0, 0.7071067811865476, 0};
    auto frames = still_frames(100, {2, 3, 4});
    for (std::size_t f = 0; f < frames.size(); ++f) {
        auto& v = frames[f][2].values;
        // With the frame number as X position, each line tells which frame it was written from.
        v[25] = static_cast<double>(f);
        v[26] = 0.5;
        v[27] = -2;
    }
    const auto [ok, file] = s.write(frames);
    EXPECT_TRUE(ok);
    EXPECT_NE(file.find("MOTION\nFrames: 101\nFrame Time: 0.01\n"), std::string::npos) << file;
    const auto lines = motion_lines(file);
    ASSERT_EQ(lines.size(), 101U);
    // Rest pose: the root's offset and its rest orientation (a quarter turn about y).
    EXPECT_EQ(lines[0], "1 2 3 0 0 90 0 0 0");
    // The identity relative to the rest orientation is no turn; the root moves by its centre.
    EXPECT_EQ(lines[1], "0 0.5 -2 0 0 0 0 0 0");
    EXPECT_EQ(lines[100], "99 0.5 -2 0 0 0 0 0 0");
}

TEST(bvh_motion, writes_a_joint_without_samples_as_zeros) {
    skeleton s;
    s.data.options = {{"header", 0}};
    auto frames = still_frames(2, {2, 4});
    // The cosine and sine of 45 degrees make a quarter turn about y. Y is the last of the root's
    // six channels, so 90 appears as the sixth number.
    frames[1][2].values[8] = 0.7071067811865476;
    frames[1][2].values[10] = 0.7071067811865476;
    const auto [ok, file] = s.write(frames);
    EXPECT_TRUE(ok);
    EXPECT_EQ(motion_lines(file),
              (std::vector<std::string>{"0 0 0 0 0 0 0 0 0", "0 0 0 0 0 90 0 0 0"}));
}

TEST(bvh_motion, takes_the_readers_angles_without_the_rest_pose) {
    skeleton s;
    s.data.options = {{"prepend_rest", 0}, {"precision", 3}};
    auto frames = still_frames(1, {2, 3});
    // The sample's quaternion stays at no turn, so the angles expected can only come from these
    // three values, in radians: 0.3 is 17.189 degrees, 0.1 is 5.730, written without its last
    // zero, and -0.2 is -11.459.
    frames[0][3].values[12] = 0.1;  // x
    frames[0][3].values[13] = -0.2; // y
    frames[0][3].values[14] = 0.3;  // z
    const auto [ok, file] = s.write(frames);
    EXPECT_TRUE(ok);
    // Channels Z X Y, in degrees.
    EXPECT_EQ(motion_lines(file), (std::vector<std::string>{"0 0 0 0 0 0 17.189 5.73 -11.459"}));
}

TEST(bvh_motion, ends_early_and_fails_when_a_frame_cannot_be_read) {
    skeleton s;
    s.data.options = {{"header", 0}};
    auto exporter = s.build();
    scratch_folder folder;
    s.data.output_path = (folder.path() / "take.bvh").string();
    s.data.num_frame = 5;
    auto short_reader = std::make_unique<memory_reader>(still_frames(5, {2, 3}));
    // Set while the pointer still has the concrete type; the base pointer it moves into next is
    // what the exporter takes.
    short_reader->readable = 3;
    std::unique_ptr<QTX::veltra::take::reader_base> reader = std::move(short_reader);
    EXPECT_FALSE(exporter->write_state_to_file(s.data, reader));
    EXPECT_EQ(motion_lines(read_file(s.data.output_path)).size(), 3U);

    // No reader, no frames: no file.
    const std::string none = (folder.path() / "none.bvh").string();
    s.data.output_path = none;
    std::unique_ptr<QTX::veltra::take::reader_base> missing;
    EXPECT_FALSE(exporter->write_state_to_file(s.data, missing));
    // The reader is a real one again, so here the frame count of zero has to cause the refusal.
    s.data.num_frame = 0;
    EXPECT_FALSE(exporter->write_state_to_file(s.data, reader));
    EXPECT_FALSE(std::filesystem::exists(none));
}

} // namespace
} // namespace takeout_test
