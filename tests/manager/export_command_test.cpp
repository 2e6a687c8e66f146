#include "foundation/data_node.hpp"
#include "foundation/math_euler.hpp"
#include "net/common/peer_process.hpp"
#include "plugins/factory_throwers.hpp"
#include "shared_data/take_files.hpp"
#include "take_session.hpp"
#include "takes/take_manager.hpp"
#include "takes/take_test_support.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <gmock/gmock.h>
#include <limits>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using config_test::kError;
using config_test::kInfo;
using config_test::kWarn;
using line = config_test::log_capture::line;
using manager_test::take_session;
using ::testing::Contains;
using ::testing::StartsWith;
namespace fs = std::filesystem;

constexpr double kDegreesPerRadian = 57.29577951308232;

// What Python's csv module read from a table.
struct python_table {
    std::vector<std::string> header;
    std::size_t rows = 0;
    std::map<std::uint64_t, std::vector<double>> row;
    std::string pandas;
};

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::istringstream in(text);
    for (std::string part; std::getline(in, part, separator);) {
        parts.push_back(part);
    }
    return parts;
}

// Runs the test data's reader script over the file, for the rows given.
python_table read_with_python(const fs::path& file, const std::vector<std::uint64_t>& rows) {
    std::vector<std::string> argv{"/usr/bin/python3",
                                  std::string(VELTRA_TEST_DATA_DIR) + "/takeout/read_table.py",
                                  file.string()};
    for (const auto r : rows) {
        argv.push_back(std::to_string(r));
    }
    QTX::test::peer_process python(argv);
    const auto status = python.wait(std::chrono::seconds(60));
    EXPECT_EQ(status, 0) << python.output();
    python_table table;
    for (const std::string& text : split(python.output(), '\n')) {
        const auto space = text.find(' ');
        const std::string word = text.substr(0, space);
        const std::string rest = space == std::string::npos ? "" : text.substr(space + 1);
        if (word == "header") {
            table.header = split(rest, ',');
        } else if (word == "rows") {
            table.rows = std::stoul(rest);
        } else if (word == "row") {
            auto values = split(rest, ' ');
            const auto index = std::stoull(values.front());
            for (std::size_t k = 1; k < values.size(); ++k) {
                table.row[index].push_back(std::stod(values[k]));
            }
        } else if (word == "pandas") {
            table.pandas = rest;
        }
    }
    return table;
}

// The take as its own reader gives it, frame by frame, with the keys of its channel ids.
struct recorded_take {
    recorded_take(const fs::path& file, int mask) {
        EXPECT_TRUE(info.load(file));
        for (const auto& channel : info.items) {
            keys[channel.id] = channel.key;
        }
        reader = QTX::veltra::take::manager::make_reader(info, mask);
        EXPECT_TRUE(reader && reader->make_data_map(frame));
    }
    const QTX::veltra::take::frame_map& at(std::uint64_t index) {
        for (; next <= index; ++next) {
            EXPECT_TRUE(reader->read_frame(next, frame));
        }
        return frame;
    }

    QTX::veltra::take::info info;
    std::map<std::string, std::uint64_t> keys;
    std::unique_ptr<QTX::veltra::take::reader_base> reader;
    QTX::veltra::take::frame_map frame;
    std::uint64_t next = 0;
};

// A take of global orientations only (the fixture, a chain Hips, Chest, Head below a controller
// that reports none): a node's rotation is its turn from its parent's orientation, in degrees of
// the angles in the default order.
double local_angle(recorded_take& take, std::uint64_t index, const std::string& id,
                   std::size_t axis) {
    using quaternion = QTX::math::quaternion<double>;
    const auto global = [&](const std::string& node) {
        const auto& v = take.at(index).at(take.keys.at(node)).values;
        return quaternion{v[0], v[1], v[2], v[3]};
    };
    const std::map<std::string, std::string> parent = {{"Chest", "Hips"}, {"Head", "Chest"}};
    const auto found = parent.find(id);
    const quaternion turn =
        found == parent.end() ? global(id) : QTX::math::conj(global(found->second)) * global(id);
    return QTX::math::quaternion_to_euler(QTX::math::euler<double>::xyz, turn)[axis] *
           kDegreesPerRadian;
}

// What a column of frame `index` must hold: "time", "<id>.<value name>" (or the bare value name
// of a single node), "<id>.translateX".., "<id>.rotateX".. (degrees of the reader's angles).
double expected_cell(const std::string& column, std::uint64_t index, recorded_take& take) {
    if (column == "time") {
        return take.info.time_step * static_cast<double>(index);
    }
    const auto dot = column.find('.');
    const std::string id =
        dot == std::string::npos ? take.keys.begin()->first : column.substr(0, dot);
    const std::string field = dot == std::string::npos ? column : column.substr(dot + 1);
    const auto& sample = take.at(index).at(take.keys.at(id));
    if (field.starts_with("rotate") && (sample.flags & QTX::track::kChannelLq) == 0) {
        return local_angle(take, index, id, static_cast<std::size_t>(field.back() - 'X'));
    }
    const std::map<std::string, std::pair<std::size_t, double>> skeleton = {
        {"translateX", {25, 1}},
        {"translateY", {26, 1}},
        {"translateZ", {27, 1}},
        {"rotateX", {12, kDegreesPerRadian}},
        {"rotateY", {13, kDegreesPerRadian}},
        {"rotateZ", {14, kDegreesPerRadian}}};
    if (const auto found = skeleton.find(field); found != skeleton.end()) {
        return sample.values[found->second.first] * found->second.second;
    }
    for (std::size_t i = 0; i < QTX::track::kNumDataValue; ++i) {
        if (QTX::track::kDataChannelName[i] == field) {
            return sample.values[i];
        }
    }
    ADD_FAILURE() << "unknown column " << column;
    return 0;
}

// Every cell of the rows Python read holds what the take gives for its column.
void expect_cells(const python_table& table, recorded_take& take) {
    for (const auto& [index, values] : table.row) {
        ASSERT_EQ(values.size(), table.header.size());
        for (std::size_t k = 0; k < values.size(); ++k) {
            // Six decimals: half a unit of the last one, and the float the stream stores.
            const double expected = expected_cell(table.header[k], index, take);
            EXPECT_NEAR(values[k], expected, 5e-7 + 1e-6 * std::abs(expected))
                << table.header[k] << " of row " << index;
        }
    }
}

class export_commands : public take_session {};

TEST_F(export_commands, a_recorded_take_exports_to_tables_that_python_reads_back) {
    install_plugins();
    stream_rig();
    const std::string take = record("walk", 60);
    ASSERT_FALSE(take.empty());
    stop_rig();
    ASSERT_TRUE(drain_jobs());

    struct layout {
        const char* type;
        int mode;
        int read_mask;
        const char* first_column;
    };
    for (const layout& l :
         {layout{"csv", 2, 3997, "time"}, layout{"CSV", 1, 141, "Left.translateX"},
          layout{"csv", 0, 3997, "time"}}) {
        SCOPED_TRACE(::testing::Message() << l.type << " mode " << l.mode);
        capture->take();
        const std::string chunk = "return manager:export('walk.csv', '" + take + "', '', '" +
                                  l.type + "', " + std::to_string(l.mode) + ")";
        ASSERT_EQ(run(chunk).text, "true\n");
        EXPECT_THAT(capture->take(),
                    Contains(line{kInfo, "exported take to file, \"" +
                                             (data / "walk.csv").string() + "\""}));

        recorded_take recorded(take, l.read_mask);
        const std::uint64_t frames = recorded.reader->num_sample();
        ASSERT_GT(frames, 50u);
        const python_table table = read_with_python(data / "walk.csv", {0, 1, frames - 1});
        ASSERT_FALSE(table.header.empty());
        EXPECT_EQ(table.header.front(), l.first_column);
        EXPECT_EQ(table.rows, frames);
        EXPECT_NE(table.pandas, "");
        expect_cells(table, recorded);
    }
}

// The columns are those of the channels the mode reads, however much more the take recorded: the
// fixture take carries Gdq, the raw A, M and G and dt besides Gq, la, a, m and g.
TEST_F(export_commands, a_table_has_columns_for_the_channels_of_its_mode_only) {
    copy_fixture_take();
    install_plugins();
    ASSERT_EQ(run("return manager:load_plugin('')").text, "true\n");
    const std::string take = "takes/fixture/take.vTake";
    const std::vector<std::string> ids{"Hips", "Chest", "Head"};
    const auto columns = [&](std::vector<std::string> first,
                             const std::vector<std::string>& words) {
        for (const auto& id : ids) {
            for (const auto& word : words) {
                first.push_back(id + "." + word);
            }
        }
        return first;
    };
    struct layout {
        int mode;
        int read_mask;
        std::vector<std::string> header;
    };
    const layout layouts[] = {
        {2, 3997,
         columns({"time"}, {"Gqw", "Gqx", "Gqy", "Gqz", "lax", "lay", "laz", "ax", "ay", "az", "mx",
                            "my", "mz", "gx", "gy", "gz"})},
        {1, 141, columns({}, {"rotateX", "rotateY", "rotateZ"})},
    };
    for (const layout& l : layouts) {
        SCOPED_TRACE(::testing::Message() << "mode " << l.mode);
        ASSERT_EQ(run("return manager:export('fixture.csv', '" + take + "', '', 'csv', " +
                      std::to_string(l.mode) + ")")
                      .text,
                  "true\n");
        recorded_take recorded(data / take, l.read_mask);
        const std::uint64_t frames = recorded.reader->num_sample();
        const python_table table = read_with_python(data / "fixture.csv", {0, 1, frames - 1});
        EXPECT_EQ(table.header, l.header);
        EXPECT_EQ(table.rows, frames);
        expect_cells(table, recorded);
    }
}

// The fixture records global orientations only: its skeleton exports carry the motion worked out
// through its skeleton (the table's cells are checked above), the BVH one too, never zeros.
TEST_F(export_commands, a_take_of_global_orientations_exports_its_motion) {
    copy_fixture_take();
    install_plugins();
    ASSERT_EQ(run("return manager:load_plugin('')").text, "true\n");
    ASSERT_EQ(
        run("return manager:export('fixture.bvh', 'takes/fixture/take.vTake', '', 'bvh', 1)").text,
        "true\n");
    std::istringstream lines(read(data / "fixture.bvh"));
    std::string line_text;
    std::vector<std::string> motion;
    bool in_motion = false;
    while (std::getline(lines, line_text)) {
        if (in_motion) {
            motion.push_back(line_text);
        }
        in_motion = in_motion || line_text.starts_with("Frame Time:");
    }
    ASSERT_GT(motion.size(), 999u);
    // The last frame: the nodes have turned from their parents by then.
    std::istringstream last(motion.back());
    double value = 0;
    int moving = 0;
    while (last >> value) {
        moving += std::abs(value) > 1.0 ? 1 : 0;
    }
    EXPECT_GE(moving, 3) << motion.back();
}

// A stream cut short exports the frames it holds whole, with one warning that counts them; an
// export that fails leaves the file that was there as it was and no temporary file, and its last
// line says which take, where and why: a stream that cannot be read, a folder that does not
// exist.
TEST_F(export_commands, a_short_stream_exports_its_whole_frames_and_a_failed_export_says_why) {
    copy_fixture_take();
    install_plugins();
    ASSERT_EQ(run("return manager:load_plugin('')").text, "true\n");
    const fs::path stream = data / "takes" / "fixture" / "data.vStream";
    const std::string whole = read(stream);
    write("takes/fixture/data.vStream", whole.substr(0, whole.size() / 2));
    const auto logged = [&](int severity, const std::vector<std::string>& parts) {
        const auto lines = capture->take();
        for (const auto& l : lines) {
            bool all = l.severity == severity;
            for (const auto& part : parts) {
                all = all && l.text.find(part) != std::string::npos;
            }
            if (all) {
                return &l == &lines.back() || severity != kError;
            }
        }
        return false;
    };
    capture->take();
    EXPECT_EQ(
        run("return manager:export('short.csv', 'takes/fixture/take.vTake', '', 'csv', 2)").text,
        "true\n");
    const std::string table = read(data / "short.csv");
    const auto rows = static_cast<std::uint64_t>(std::count(table.begin(), table.end(), '\n'));
    EXPECT_GT(rows, 100u);
    EXPECT_LT(rows, 1000u);
    EXPECT_TRUE(logged(
        kWarn, {"take stream \"", "takes/fixture/data.vStream\" is damaged at frame ",
                ": the compressed stream is cut short; exporting its " + std::to_string(rows - 1) +
                    " whole frames of the 1000 its take file counts"}));

    std::string junk = whole;
    junk.replace(0, 4, "junk");
    write("takes/fixture/data.vStream", junk);
    write("old.csv", "old contents\n");
    EXPECT_EQ(
        run("return manager:export('old.csv', 'takes/fixture/take.vTake', '', 'csv', 2)").text,
        "false\n");
    EXPECT_EQ(read(data / "old.csv"), "old contents\n");
    for (const auto& entry : fs::directory_iterator(data)) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(".old.csv.tmp-")) << entry.path();
    }
    EXPECT_TRUE(logged(kError, {"failed to export take \"", "takes/fixture/take.vTake\" to \"",
                                "old.csv\", the take stream cannot be read: the file is no take "
                                "stream"}));

    write("takes/fixture/data.vStream", whole);
    EXPECT_EQ(
        run("return manager:export('missing/x.csv', 'takes/fixture/take.vTake', '', 'csv', 2)")
            .text,
        "false\n");
    EXPECT_FALSE(fs::exists(data / "missing"));
    // The name is walked from the data folder before anything is made: the folder missing on
    // the way is the cause.
    EXPECT_TRUE(logged(kError, {"failed to use path name \"", "missing/x.csv\": \"",
                                "missing\" cannot be reached: No such file or directory"}));
}

// A damaged stream holds values that are not finite (here the fixture's Hips Gqw on frames 0 and
// 5, and Head lax on frame 9): no export writes one. The frames holding one in a channel the
// export writes are left out, with one warning each export; the rows of the others keep the times
// of their frames, and Python reads the table back.
TEST_F(export_commands, no_export_writes_a_value_that_is_not_finite) {
    copy_fixture_take();
    install_plugins();
    ASSERT_EQ(run("return manager:load_plugin('')").text, "true\n");
    const fs::path stream = data / "takes" / "fixture" / "data.vStream";
    std::string plain = hub_test::plain_stream(stream);
    // The fixture's frames of 90 values after its header and four node records; a node's 30
    // values start with Gq (4 values) and Gdq (4), then la.
    const auto value_at = [](std::uint64_t frame, std::size_t value) {
        return 128 + 4 * 32 + frame * 360 + value * 4;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    for (const std::uint64_t frame : {0, 5}) {
        std::memcpy(plain.data() + value_at(frame, 0), &nan, sizeof(float));
    }
    std::memcpy(plain.data() + value_at(9, 60 + 8), &inf, sizeof(float));
    write("takes/fixture/data.vStream", plain);

    const struct {
        const char* file;
        const char* type;
        int mode;
        // The lines after the header (and for BVH after "Frame Time:"), and the frames left out.
        std::uint64_t lines;
        int left_out;
    } exports[] = {
        {"all.csv", "csv", 0, 997, 3},
        {"skeleton.csv", "csv", 1, 998, 2},
        {"stream.csv", "csv", 2, 997, 3},
        {"skeleton.bvh", "bvh", 1, 999, 2},
    };
    for (const auto& e : exports) {
        SCOPED_TRACE(e.file);
        capture->take();
        ASSERT_EQ(run("return manager:export('" + std::string(e.file) +
                      "', 'takes/fixture/take.vTake', '', '" + e.type + "', " +
                      std::to_string(e.mode) + ")")
                      .text,
                  "true\n");
        const std::string text = read(data / e.file);
        std::string lower = text;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        EXPECT_EQ(lower.find("nan"), std::string::npos);
        EXPECT_EQ(lower.find("inf"), std::string::npos);
        const auto first = std::string(e.type) == "bvh" ? text.find("Frame Time:") : 0;
        ASSERT_NE(first, std::string::npos);
        EXPECT_EQ(std::count(text.begin() + static_cast<std::ptrdiff_t>(first), text.end(), '\n'),
                  static_cast<std::ptrdiff_t>(e.lines + 1));
        EXPECT_THAT(capture->take(),
                    Contains(line{kWarn, "take stream \"" + stream.string() +
                                             "\" is damaged at frame 0: its value of channel "
                                             "\"Gq\" of node 1 is nan; leaving out the " +
                                             std::to_string(e.left_out) +
                                             " frames holding a value that is not finite, "
                                             "exporting its " +
                                             std::to_string(1000 - e.left_out) + " others"}));
    }
    // The rows of frames 1, 6 and 11, the first, fifth and ninth after frames 0, 5 and 9 went.
    const python_table table = read_with_python(data / "all.csv", {0, 4, 8});
    EXPECT_EQ(table.rows, 997u);
    ASSERT_EQ(table.row.size(), 3u);
    EXPECT_DOUBLE_EQ(table.row.at(0).front(), 0.01);
    EXPECT_DOUBLE_EQ(table.row.at(4).front(), 0.06);
    EXPECT_DOUBLE_EQ(table.row.at(8).front(), 0.11);
}

// A take recorded from nodes whose values never changed loses every channel an export writes to
// the clean-up after its stop; only their running time stamps stay. An export of it would write
// no value: every mode of both plug-ins refuses it, names the cause and leaves no file.
TEST_F(export_commands, a_take_the_clean_up_left_without_channels_is_refused_in_every_mode) {
    install_plugins();
    ASSERT_EQ(run("return manager:load_plugin('')").text, "true\n");
    constexpr std::uint32_t kTimestamp = 0x20000;
    std::vector<hub_test::fixture_node> still;
    for (const std::uint64_t key : {1, 2}) {
        still.push_back({key, key == 1 ? "Hips" : "Head", 0x1 | 0x10 | 0x100 | 0x800 | kTimestamp,
                         [](std::uint64_t frame, hub_test::node_t& node) {
                             node.values[QTX::track::value_slot("timestamp")] =
                                 static_cast<double>(frame);
                         }});
    }
    const QTX::veltra::take::info info = hub_test::write_take_files(data, still, 50);
    ASSERT_FALSE(info.working.empty());
    ASSERT_TRUE(core->get_shared_data()->track_take_remove_zero(info));
    QTX::veltra::take::info cleaned;
    ASSERT_TRUE(cleaned.load(info.working / "take.vTake"));
    ASSERT_EQ(cleaned.channel_mask, static_cast<int>(kTimestamp));

    const std::string stream_cause =
        "a channel-stream export needs the channel Gq, Lq, r, la, c, a, m, g or temp and the take "
        "records none of them";
    const std::string skeleton_cause =
        "a skeleton export needs the channel Gq, Lq or r and the take records none of them";
    const struct {
        const char* type;
        int mode;
        const std::string& cause;
    } exports[] = {
        {"csv", 0, stream_cause},   {"csv", 1, skeleton_cause}, {"csv", 2, stream_cause},
        {"bvh", 0, skeleton_cause}, {"bvh", 1, skeleton_cause},
    };
    for (const auto& e : exports) {
        SCOPED_TRACE(::testing::Message() << e.type << " mode " << e.mode);
        capture->take();
        EXPECT_EQ(run("return manager:export('still.out', 'take/2024-05-01/take0007/take.vTake', "
                      "'', '" +
                      std::string(e.type) + "', " + std::to_string(e.mode) + ")")
                      .text,
                  "false\n");
        EXPECT_FALSE(fs::exists(data / "still.out"));
        const auto lines = capture->take();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(),
                  (line{kError, "failed to export take \"" +
                                    (info.working / "take.vTake").string() + "\", " + e.cause}));
    }
    for (const auto& entry : fs::directory_iterator(data)) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(".still.out.tmp-"))
            << entry.path();
    }
}

// An export that cannot be written whole (here the file-size limit, as a full disk) fails,
// leaves no file, and its line names the system's cause.
TEST_F(export_commands, a_failed_write_names_its_cause) {
    copy_fixture_take();
    install_plugins();
    ASSERT_EQ(run("return manager:load_plugin('')").text, "true\n");
    capture->take();
    std::string result;
    {
        take_test::file_size_limit limit(16384);
        ASSERT_TRUE(limit.ok());
        result =
            run("return manager:export('full.csv', 'takes/fixture/take.vTake', '', 'csv', 2)").text;
    }
    EXPECT_EQ(result, "false\n");
    EXPECT_FALSE(fs::exists(data / "full.csv"));
    for (const auto& entry : fs::directory_iterator(data)) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(".full.csv.tmp-"))
            << entry.path();
    }
    EXPECT_THAT(capture->take(),
                Contains(::testing::AllOf(
                    ::testing::Field(&line::severity, kError),
                    ::testing::Field(&line::text,
                                     ::testing::EndsWith(", the csv plug-in could not write the "
                                                         "file: " +
                                                         std::string(std::strerror(EFBIG)))))));
}

// The console's export never writes over the open user database or the take it reads, named as
// a user would name them; both stay as they were, and the take still exports.
TEST_F(export_commands, never_writes_over_the_open_database_or_the_take_it_reads) {
    copy_fixture_take();
    install_plugins();
    open_user_database();
    ASSERT_EQ(run("return manager:load_plugin('')").text, "true\n");
    for (const std::string target :
         {"user.db", "takes/fixture/data.vStream", "takes/fixture/take.vTake"}) {
        SCOPED_TRACE(target);
        const std::string before = read(data / target);
        capture->take();
        EXPECT_EQ(
            run("return manager:export('" + target + "', 'takes/fixture/take.vTake', '', 'csv', 0)")
                .text,
            "false\n");
        EXPECT_EQ(read(data / target), before);
        EXPECT_THAT(capture->take(),
                    Contains(::testing::Field(
                        &line::text, ::testing::HasSubstr("\" to \"" + (data / target).string() +
                                                          "\", it is the "))));
    }
    EXPECT_EQ(
        run("return manager:export('after.csv', 'takes/fixture/take.vTake', '', 'csv', 0)").text,
        "true\n");
}

// No save and no export writes over the files the system keeps open: the data folder's lock
// file (by any spelling, a link or another name of the same file included, and another folder's
// by its name), the open user database and the log.
// Each stays the file it was, and the folder still refuses a second manager.
TEST_F(export_commands, saves_and_exports_never_write_over_the_lock_file_the_database_or_the_log) {
    copy_fixture_take();
    install_plugins();
    open_user_database();
    ASSERT_EQ(run("return manager:load_plugin('')").text, "true\n");
    write("rig.json", manager_test::kSyntheticRig);
    ASSERT_TRUE(core->command_load_configuration("rig.json"));
    ASSERT_TRUE(core->command_location(10, 20, 0, "Here", "Home"));
    ASSERT_TRUE(core->command_ractor("Tall", 180, -1, -1));
    write("script.lua", "manager:print('x = 1')");
    write("other/.veltra.lock", "4321\n");
    const fs::path lock = data / ".veltra.lock";
    fs::create_symlink(lock, data / "link.lock");
    fs::create_hard_link(lock, data / "hard.lock");
    const std::string kept_lock = "it is a data folder's lock file";
    const struct {
        std::string target;
        fs::path file;
        std::string why;
    } targets[] = {
        {".veltra.lock", lock, kept_lock},
        {lock.string(), lock, kept_lock},
        {"take/../.veltra.lock", lock, kept_lock},
        {"link.lock", lock, kept_lock},
        {"hard.lock", lock, kept_lock},
        {"other/.veltra.lock", data / "other" / ".veltra.lock", kept_lock},
        {"user.db", data / "user.db", "it is the open user database"},
    };
    const std::string calls[] = {
        "save_configuration('%')",
        "save_location('%')",
        "save_ractor('%')",
        "save_initialization('%', 'script.lua')",
        "export('%', 'takes/fixture/take.vTake', '', 'csv', 0)",
    };
    for (const auto& t : targets) {
        for (std::string call : calls) {
            call.replace(call.find('%'), 1, t.target);
            SCOPED_TRACE(call);
            const std::string before = read(t.file);
            struct stat facts {};
            ASSERT_EQ(::stat(t.file.c_str(), &facts), 0);
            capture->take();
            EXPECT_EQ(run("return manager:" + call).text, "false\n");
            EXPECT_EQ(read(t.file), before);
            struct stat after {};
            ASSERT_EQ(::stat(t.file.c_str(), &after), 0);
            EXPECT_EQ(after.st_ino, facts.st_ino);
            EXPECT_THAT(
                capture->take(),
                Contains(::testing::Field(
                    &line::text,
                    ::testing::AllOf(::testing::HasSubstr(fs::path(t.target).filename().string()),
                                     ::testing::EndsWith("\", " + t.why)))));
        }
    }
    // A log is not opened there either: opening one empties its file.
    for (const auto& t : targets) {
        SCOPED_TRACE(t.target);
        const std::string before = read(t.file);
        capture->take();
        EXPECT_EQ(run("return manager:log('" + t.target + "')").text, "false\n");
        EXPECT_EQ(read(t.file), before);
        EXPECT_THAT(capture->take(),
                    Contains(::testing::Field(&line::text, ::testing::EndsWith(": " + t.why))));
    }
    // Nor over the log file, which tells the refusal itself.
    ASSERT_TRUE(core->command_log("log.json"));
    for (std::string call : calls) {
        call.replace(call.find('%'), 1, "log.json");
        SCOPED_TRACE(call);
        EXPECT_EQ(run("return manager:" + call).text, "false\n");
        EXPECT_THAT(read(data / "log.json"), ::testing::HasSubstr((data / "log.json").string() +
                                                                  "\\\", it is the log file"));
    }
    EXPECT_EQ(read(lock), std::to_string(::getpid()) + "\n");
    const QTX::veltra::manager second(data.string());
    EXPECT_THAT(second.data_folder_failure(), ::testing::HasSubstr("is in use by another core"));
}

// A document saved under a name that is a link to one of a take's files would replace that file
// though the name does not show it: every save refuses, naming the file, and the take stays as it
// was. The same name saved as no link is the user's to choose.
TEST_F(export_commands, a_save_never_replaces_a_take_file_through_a_link) {
    copy_fixture_take();
    open_user_database();
    write("rig.json", manager_test::kSyntheticRig);
    ASSERT_TRUE(core->command_load_configuration("rig.json"));
    ASSERT_TRUE(core->command_location(10, 20, 0, "Here", "Home"));
    ASSERT_TRUE(core->command_ractor("Tall", 180, -1, -1));
    write("script.lua", "manager:print('x = 1')");
    const fs::path take = data / "takes" / "fixture";
    write("takes/fixture/take.vTake.damaged-1", "kept aside");
    const char* calls[] = {
        "save_configuration('doc.json')",
        "save_location('doc.json')",
        "save_ractor('doc.json')",
        "save_initialization('doc.json', 'script.lua')",
    };
    for (const char* file :
         {"take.vTake", "data.vStream", "playback.vNode", "take.vTake.damaged-1"}) {
        fs::remove(data / "doc.json");
        fs::create_symlink(take / file, data / "doc.json");
        const std::string before = read(take / file);
        for (const char* call : calls) {
            SCOPED_TRACE(std::string(file) + ": " + call);
            capture->take();
            EXPECT_EQ(run(std::string("return manager:") + call).text, "false\n");
            EXPECT_EQ(read(take / file), before);
            EXPECT_THAT(
                capture->take(),
                Contains(::testing::Field(&line::text, ::testing::EndsWith("it is a link to " +
                                                                           (take / file).string() +
                                                                           ", a take's file"))));
        }
    }
    fs::remove(data / "doc.json");
    for (const char* call : calls) {
        SCOPED_TRACE(call);
        EXPECT_EQ(run(std::string("return manager:") + call).text, "true\n");
    }
}

TEST_F(export_commands, the_type_names_an_export_type_or_one_of_its_file_extensions) {
    install_plugins();
    stream_rig();
    const std::string take = record("walk", 10);
    ASSERT_FALSE(take.empty());
    stop_rig();
    ASSERT_TRUE(drain_jobs());
    const std::string frames = std::to_string(core->get_shared_data()->get_take_info().num_frame);
    const auto exports = [&](const std::string& type, int mode = 1) {
        capture->take();
        return run("return manager:export('out.txt', '" + take + "', 'header=0', '" + type + "', " +
                   std::to_string(mode) + ")")
                   .text == "true\n";
    };
    const line chosen{kInfo, R"(using plugin file exporter for type "csv")"};
    // Without a database the lower-case text is the plug-in's name.
    EXPECT_TRUE(exports("CSV"));
    EXPECT_THAT(capture->take(), Contains(chosen));
    EXPECT_FALSE(exports("tsv"));
    EXPECT_EQ(
        capture->take(),
        (std::vector<line>{{kError, R"(unknown export type "tsv" for path name "out.txt")"}}));

    open_user_database();
    std::string ignored;
    ASSERT_TRUE(QTX::veltra::shared_data_access::execute_sql(
        *core->get_shared_data(),
        "INSERT INTO export_type_extension (export_type_key,extension) VALUES (1,'tsv');",
        ignored));
    for (const char* type : {"csv", "Csv", "tsv", "TSV"}) {
        SCOPED_TRACE(type);
        EXPECT_TRUE(exports(type));
        EXPECT_THAT(capture->take(), Contains(chosen));
        // Every frame and, as the options say, no header.
        const std::string table = read(data / "out.txt");
        EXPECT_EQ(std::to_string(std::count(table.begin(), table.end(), '\n')), frames);
        EXPECT_THAT(table, StartsWith("0.0"));
    }
    // A mode the exporter does not offer is refused by the hub before the plug-in runs.
    fs::remove(data / "out.txt");
    EXPECT_EQ(
        run("return manager:export('out.txt', 'takes/fixture/take.vTake', '', 'csv', 4)").text,
        "false\n");
    EXPECT_FALSE(fs::exists(data / "out.txt"));
}

TEST_F(export_commands, both_exporters_load_from_the_folder_and_keep_to_their_modes) {
    install_plugins();
    stream_rig();
    EXPECT_EQ(run("local l = manager:get_export_type_list(0, '') local t = {} "
                  "for i, e in ipairs(l.items) do "
                  "t[#t + 1] = e.id .. '|' .. e.description .. '|' .. e.option .. '|' .. e.mode "
                  "end return table.concat(t, '\\n')")
                  .text,
              "bvh|Biovision BVH|header=1,precision=0,prepend_rest=1|1\n"
              "csv|Comma Separated Value (CSV)|header=1,precision=0,space=0,timestamp=0|3\n");
    const std::string take = record("walk", 10);
    ASSERT_FALSE(take.empty());
    stop_rig();
    ASSERT_TRUE(drain_jobs());
    const auto exports = [&](int mode) {
        capture->take();
        return run("return manager:export('walk.bvh', '" + take + "', '', 'bvh', " +
                   std::to_string(mode) + ")")
                   .text == "true\n";
    };
    // The skeleton export only: a channel stream is refused before the plug-in runs.
    EXPECT_FALSE(exports(2));
    EXPECT_THAT(capture->take(),
                Contains(line{kError, R"(export type "bvh" does not support export mode)"}));
    EXPECT_FALSE(fs::exists(data / "walk.bvh"));
    // Mode 0 is the plug-in's own: the rest pose first, then a line per frame.
    EXPECT_TRUE(exports(0));
    const std::string text = read(data / "walk.bvh");
    EXPECT_THAT(text, StartsWith("HIERARCHY\n"));
    const auto frames = core->get_shared_data()->get_take_info().num_frame;
    EXPECT_NE(text.find("\nFrames: " + std::to_string(frames + 1) + "\nFrame Time: 0.01\n"),
              std::string::npos);
    const auto motion = text.find("Frame Time: ");
    EXPECT_EQ(std::count(text.begin() + static_cast<std::ptrdiff_t>(motion), text.end(), '\n'),
              static_cast<std::ptrdiff_t>(frames + 2));
}

TEST_F(export_commands, lists_the_loaded_exporters_with_their_stored_options) {
    install_plugins();
    EXPECT_EQ(run("return manager:get_export_type_list(0, '')").text, "nil\n");
    ASSERT_EQ(run("return manager:load_plugin('takeout_csv')").text, "true\n");
    const std::string first = "local l = manager:get_export_type_list(%s) "
                              "return #l.items, l.items[1].id, l.items[1].description, "
                              "l.items[1].option, l.items[1].mode";
    const auto list = [&](const std::string& arguments) {
        std::string chunk = first;
        chunk.replace(chunk.find("%s"), 2, arguments);
        return run(chunk).text;
    };
    const std::string csv =
        "1\ncsv\nComma Separated Value (CSV)\nheader=1,precision=0,space=0,timestamp=0\n3\n";
    EXPECT_EQ(list("0, ''"), csv);
    EXPECT_EQ(list("2, ''"), csv);
    // Named, a type is listed whatever the mask asks for; unnamed, the mask selects.
    EXPECT_EQ(list("4, 'CSV'"), csv);
    EXPECT_EQ(run("return manager:get_export_type_list(4, '')").text, "nil\n");
    EXPECT_EQ(run("return manager:get_export_type_list(0, 'fbx')").text, "nil\n");

    ASSERT_TRUE(core->get_shared_data()->write_system_nvp("takeout_csv_option", "header=0"));
    EXPECT_EQ(list("0, ''"), "1\ncsv\nComma Separated Value (CSV)\nheader=0\n3\n");

    EXPECT_EQ(run("return manager:unload_plugin('takeout_csv')").text, "true\n");
    EXPECT_EQ(run("return manager:get_export_type_list(0, '')").text, "nil\n");
    EXPECT_EQ(run("return manager:load_plugin('takeout_nothing')").text, "false\n");
}

// Loading again, however often, keeps the export plug-ins what they were, answered quietly, and a
// library put in the plug-in folder later is the one that runs.
TEST_F(export_commands, loading_again_keeps_the_exporters_and_runs_a_new_library) {
    install_plugins();
    ASSERT_EQ(run("return manager:load_plugin('')").text, "true\n");
    capture->take();
    for (int scan = 0; scan < 4; ++scan) {
        SCOPED_TRACE(scan);
        EXPECT_EQ(run("return manager:load_plugin('')").text, "false\n");
        EXPECT_EQ(capture->take(), std::vector<line>{});
    }
    fs::copy_file(fs::path(VELTRA_TEST_PLUGIN_DIR) / "plain_library.so",
                  data / "plugin" / "plain_library.so");
    ::unsetenv("VELTRA_PLAIN_LIBRARY_LOADED");
    EXPECT_EQ(run("return manager:load_plugin('')").text, "false\n");
    EXPECT_NE(std::getenv("VELTRA_PLAIN_LIBRARY_LOADED"), nullptr);
    EXPECT_EQ(capture->take(),
              (std::vector<line>{
                  {kError, "invalid plugin \"plain_library.so\", failed to find loader symbol"}}));
    EXPECT_EQ(run("local l = manager:get_export_type_list(0, '') local ids = {} "
                  "for _, i in ipairs(l.items) do ids[#ids + 1] = i.id end "
                  "table.sort(ids) return table.concat(ids, ',')")
                  .text,
              "bvh,csv\n");
}

// Whatever a plug-in's factory throws, the command answers false with the loader's line, and
// the script that asked goes on.
TEST_F(export_commands, a_plugin_whose_factory_throws_answers_false) {
    std::filesystem::create_directories(data / "plugin");
    for (const auto& c : test_plugin::kFactoryThrowers) {
        SCOPED_TRACE(c.library);
        const std::string file = std::string(c.library) + ".so";
        std::filesystem::copy_file(std::filesystem::path(VELTRA_TEST_PLUGIN_DIR) / file,
                                   data / "plugin" / file);
        EXPECT_EQ(
            run("return pcall(manager.load_plugin, manager, '" + std::string(c.library) + "')")
                .text,
            "true\nfalse\n");
        EXPECT_EQ(capture->take(), (std::vector<line>{{kError, c.line}}));
        std::filesystem::remove(data / "plugin" / file);
    }
}

} // namespace

// Whatever an exporter's own calls throw, an exception of the library's own type or no exception
// at all, the export answers false with a line that says what it threw, and leaves no file.
TEST_F(export_commands, an_exporter_that_throws_fails_the_export_with_its_text) {
    copy_fixture_take();
    fs::create_directories(data / "plugin");
    const struct {
        const char* library;
        const char* type;
        const char* thrown;
    } cases[] = {
        {"export_throws_own", "throws_own", "the exporter of this library failed"},
        {"export_throws_int", "throws_int", "an exception of unknown type"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.library);
        const std::string file = std::string(c.library) + ".so";
        fs::copy_file(fs::path(VELTRA_TEST_PLUGIN_DIR) / file, data / "plugin" / file);
        ASSERT_EQ(run("return manager:load_plugin('" + std::string(c.library) + "')").text,
                  "true\n");
        capture->take();
        EXPECT_EQ(run("return pcall(manager.export, manager, 'thrown.csv', "
                      "'takes/fixture/take.vTake', '', '" +
                      std::string(c.type) + "', 1)")
                      .text,
                  "true\nfalse\n");
        EXPECT_THAT(capture->take(),
                    Contains(::testing::AllOf(
                        ::testing::Field(&line::severity, kError),
                        ::testing::Field(&line::text, ::testing::HasSubstr(c.thrown)))));
        for (const auto& entry : fs::directory_iterator(data)) {
            EXPECT_FALSE(entry.path().filename().string().starts_with(".thrown.csv"))
                << entry.path();
        }
        EXPECT_FALSE(fs::exists(data / "thrown.csv"));
    }
}
