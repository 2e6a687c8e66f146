/*
 * Runs the "takeout_csv" plug-in on small takes held in memory and compares the tables it writes
 * with golden files or literal text. A take object holds the export data and its frames; a test
 * changes either, and run then sets the output path and calls both export steps on the exporter
 * owned by the test fixture. The stream flag chooses between the skeleton table and the
 * channel-stream table, which differ in columns and header. The later tests turn to failure: what
 * is refused without a file, what stays of a table that ends early, which file may be written to,
 * and what errno holds after a failed write.
 */
#include "foundation/file_size_limit.hpp"
#include "foundation/returns_within.hpp"
#include "takeout/takeout_fixture.hpp"

#include <cerrno>
#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <sys/stat.h>

namespace takeout_test {
namespace {

namespace fs = std::filesystem;

// One bit each, so the flags of a sample are combined with | and a test can take one away without
// changing the sample's values.
constexpr std::uint32_t kGq = 0x1;
constexpr std::uint32_t kR = 0x8;
constexpr std::uint32_t kC = 0x80;
constexpr std::uint32_t kA = 0x100;
constexpr std::uint32_t kTemp = 0x800;

// Three frames of two recorded nodes, among export nodes that take no part: the group node, a
// skipped node, a node the take has no sample of, and an empty entry.
struct three_frame_take {
    explicit three_frame_take(bool stream) {
        data.time_step = 0.01;
        data.num_frame = 3;
        // Start and end are 20 ms apart: two steps of 10 ms between three frames, in agreement
        // with the time step.
        data.start = "2024-02-29T12:00:00.000000000Z";
        data.end = "2024-02-29T12:00:00.020000000Z";
        data.stream = stream;
        add_node(data, 0, "ConfigurationGroup");
        add_node(data, 1, "Hips");
        add_node(data, 2, "Head");
        // This node has a sample in each frame, so only its skip flag keeps it out of the table.
        // The next one is not skipped but never has a sample.
        add_node(data, 3, "Skip")->skip = true;
        add_node(data, 4, "Gone");
        data.node_order.push_back(nullptr);
        // Both layouts get the same values and differ only in the flags, so each golden table
        // shows what its flags and layout make of the same numbers.
        const std::uint32_t hips_flags = stream ? kGq | kC | kA : kGq | kR | kC;
        const std::uint32_t head_flags = stream ? kGq | kR | kTemp : kGq | kR;
        for (int k = 0; k < 3; ++k) {
            const double i = k;
            frame_map frame;
            // The numbers mix signs, whole values and fractions. Value 30 is so small that at six
            // decimals nothing but its sign would be left.
            frame[1] = make_sample(1, hips_flags,
                                   {{0, 1 - 0.1 * i},
                                    {1, 0.1 * i},
                                    {2, 0.0},
                                    {3, -0.25},
                                    {12, 0.1 * i},
                                    {13, -0.2 * i},
                                    {14, 0.05},
                                    {24, 1.0},
                                    {25, 10 + i},
                                    {26, 0.25 * i},
                                    {27, -3.5},
                                    {28, 0.001 * i},
                                    {29, 9.81},
                                    {30, -0.0000001}});
            frame[2] = make_sample(2, head_flags,
                                   {{0, 0.7071067811865476},
                                    {1, 0.7071067811865476},
                                    {2, 0.0},
                                    {3, 0.0},
                                    {12, 1.5707963267948966},
                                    {13, 0.0},
                                    {14, -0.5 * i},
                                    {37, 21.5 + i}});
            frame[3] = make_sample(3, kGq | kR, {});
            frames.push_back(std::move(frame));
        }
    }

    std::unique_ptr<QTX::veltra::take::reader_base> reader() const {
        return std::make_unique<memory_reader>(frames);
    }

    exporter_data data;
    std::vector<frame_map> frames;
};

// One node with one value per frame in the channel-stream layout.
struct single_value_take {
    single_value_take(std::vector<double> values, std::uint32_t flags = kTemp) {
        data.time_step = 0.01;
        data.num_frame = values.size();
        // The span is one second however many values there are. The timestamps therefore step by
        // one second over the number of values less one: 10 ms for 101 values, 250 ms for five.
        data.start = "2024-02-29T12:00:00Z";
        data.end = "2024-02-29T12:00:01Z";
        data.stream = true;
        add_node(data, 7, "Only");
        for (const double v : values) {
            frames.push_back({{7, make_sample(7, flags, {{37, v}})}});
        }
    }
    exporter_data data;
    std::vector<frame_map> frames;
};

class csv_exporter : public ::testing::Test {
protected:
    csv_exporter() : library("takeout_csv"), exporter(library.make_exporter()) {}
    // Ends the exporter while the library that made it still exists.
    ~csv_exporter() override { exporter.reset(); }

    // Both export steps, as the core runs them.
    bool run(exporter_data& data, std::unique_ptr<QTX::veltra::take::reader_base> reader) {
        data.output_path = (folder.path() / "out.csv").string();
        // Both steps share one reader and one exporter. If the first refuses, the second is not
        // run, so a false result does not say which of them failed.
        return exporter->copy_take_to_state(data, reader) &&
               exporter->write_state_to_file(data, reader);
    }
    std::string output() const { return read_file(folder.path() / "out.csv"); }
    bool output_exists() const { return fs::exists(folder.path() / "out.csv"); }

    scratch_folder folder;
    // Has to stay above the exporter: members are initialised in the order of their declaration,
    // and the exporter's initialiser calls this one.
    plugin_library library;
    std::unique_ptr<QTX::veltra::exporter::base> exporter;
};

TEST_F(csv_exporter, writes_both_layouts_and_their_options_as_the_golden_tables) {
    struct golden {
        bool stream;
        const char* options;
        const char* file;
    };
    for (const golden& g : {golden{false, "", "skeleton.csv"}, golden{true, "", "stream.csv"},
                            golden{true, "space=1,timestamp=1,precision=3", "stream_spaced.csv"}}) {
        SCOPED_TRACE(g.file);
        three_frame_take take(g.stream);
        // The options text only marks the case. The values are set here by hand, so a change to
        // the text alone has no effect on the export.
        if (*g.options != 0) {
            take.data.options = {{"space", 1}, {"timestamp", 1}, {"precision", 3}};
        }
        ASSERT_TRUE(run(take.data, take.reader()));
        EXPECT_EQ(output(), read_file(fs::path(VELTRA_TEST_DATA_DIR) / "takeout" / g.file));
    }
}

TEST_F(csv_exporter, number_text_keeps_the_decimals_asked_for_without_trailing_zeros) {
    struct number_case {
        double value;
        double precision;
        const char* text;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The value is rounded first and then loses its trailing zeros, so 2.00049 at three decimals
    // is 2. Either zero gives "0", but a tiny negative number rounds to "-0". A precision of 2.9
    // counts as 2, and 1e300 is held to 17. Zero, negative and non-finite precisions give six
    // decimals. Precision counts places after the point, not significant digits, which is why
    // 123456789.125 keeps all of its digits.
    for (const number_case& c : {
             number_case{0.1, 3, "0.1"},
             {2.00049, 3, "2"},
             {0.0, 3, "0"},
             {-0.0, 3, "0"},
             {-0.0000001, 3, "-0"},
             {1.0 / 3, 0, "0.333333"},
             {1.0 / 3, 2.9, "0.33"},
             {1.0 / 3, -5, "0.333333"},
             {1.0 / 3, 1e300, "0.33333333333333331"},
             {1.0 / 3, nan, "0.333333"},
             {1.0 / 3, inf, "0.333333"},
             {123456789.125, 6, "123456789.125"},
             {nan, 6, "nan"},
             {-inf, 6, "-inf"},
         }) {
        SCOPED_TRACE(::testing::Message() << c.value << " at " << c.precision);
        single_value_take take({c.value});
        take.data.options = {{"precision", c.precision}};
        ASSERT_TRUE(run(take.data, std::make_unique<memory_reader>(take.frames)));
        // A single node's columns carry no id.
        EXPECT_EQ(output(), std::string("time,temp\n0,") + c.text + "\n");
    }
}

TEST_F(csv_exporter, switches_read_only_their_whole_part_and_take_non_finite_values_as_missing) {
    struct switch_case {
        const char* name;
        double value;
        const char* text;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // 0.9 has the whole part 0 and switches the header off. Values of 1e300 in size fit no integer
    // type but still count as on, or as off when negative. A NaN leaves the default: header on,
    // commas as separators.
    for (const switch_case& c : {
             switch_case{"header", 0, "0,1\n0.01,2\n"},
             {"header", 0.9, "0,1\n0.01,2\n"},
             {"header", nan, "time,temp\n0,1\n0.01,2\n"},
             {"header", -1e300, "0,1\n0.01,2\n"},
             {"space", 1, "time temp\n0 1\n0.01 2\n"},
             {"space", 1e300, "time temp\n0 1\n0.01 2\n"},
             {"space", nan, "time,temp\n0,1\n0.01,2\n"},
         }) {
        SCOPED_TRACE(::testing::Message() << c.name << "=" << c.value);
        single_value_take take({1, 2});
        take.data.options = {{c.name, c.value}};
        ASSERT_TRUE(run(take.data, std::make_unique<memory_reader>(take.frames)));
        EXPECT_EQ(output(), c.text);
    }
}

TEST_F(csv_exporter, timestamps_step_from_the_start_by_the_take_span_over_its_frames) {
    // 101 frames have 100 steps between them, so a span of one second gives 10 ms a step, the same
    // as the time column.
    single_value_take take(std::vector<double>(101, 1.0));
    take.data.options = {{"timestamp", 1}};
    ASSERT_TRUE(run(take.data, std::make_unique<memory_reader>(take.frames)));
    const std::string text = output();
    EXPECT_EQ(text.substr(0, text.find('\n')), "time,temp,timestamp");
    EXPECT_NE(text.find("\n0,1,2024-02-29T12:00:00.000000000Z\n"), std::string::npos);
    EXPECT_NE(text.find("\n0.01,1,2024-02-29T12:00:00.010000000Z\n"), std::string::npos);
    EXPECT_NE(text.find("\n1,1,2024-02-29T12:00:01.000000000Z\n"), std::string::npos);

    // One frame spans nothing, and a node time of its own leaves the shared span undefined.
    single_value_take one({1.0});
    // The option is on, yet the column is left out, header included, because one frame has no step
    // to divide the span by.
    one.data.options = {{"timestamp", 1}};
    ASSERT_TRUE(run(one.data, std::make_unique<memory_reader>(one.frames)));
    EXPECT_EQ(output(), "time,temp\n0,1\n");
    single_value_take own(std::vector<double>(3, 1.0));
    own.data.options = {{"timestamp", 1}};
    own.data.has_time = false;
    // The time column now follows the node's own step of 0.5, while the timestamp column is
    // dropped.
    own.data.node_order.front()->time_step = 0.5;
    ASSERT_TRUE(run(own.data, std::make_unique<memory_reader>(own.frames)));
    EXPECT_EQ(output(), "time,temp\n0,1\n0.5,1\n1,1\n");
}

// Frames the core left out (damaged) are missing from the reader; the rows of the others keep
// the times of their frames, in both time columns.
TEST_F(csv_exporter, rows_keep_the_times_of_their_frames_when_frames_are_left_out) {
    single_value_take take({1.0, 2.0, 3.0, 4.0, 5.0});
    take.data.options = {{"timestamp", 1}};
    // The count is that of the frames kept; together with the two left out the take has five. Its
    // second is thus split into four steps of 250 ms, and frames 1, 3 and 4 fall at 0.25, 0.75 and
    // 1 second. Counting only the kept rows would give steps of 500 ms.
    take.data.num_frame = 3;
    take.data.left_out = {0, 2};
    std::vector<frame_map> kept{take.frames[1], take.frames[3], take.frames[4]};
    ASSERT_TRUE(run(take.data, std::make_unique<memory_reader>(kept)));
    EXPECT_EQ(output(), "time,temp,timestamp\n"
                        "0.01,2,2024-02-29T12:00:00.250000000Z\n"
                        "0.03,4,2024-02-29T12:00:00.750000000Z\n"
                        "0.04,5,2024-02-29T12:00:01.000000000Z\n");
}

TEST_F(csv_exporter, refuses_without_writing_a_file_what_it_cannot_export) {
    // Each case changes the take before its reader is made from it, or asks for no reader at all.
    struct refusal {
        const char* what;
        std::function<void(exporter_data&, std::vector<frame_map>&)> change;
        bool null_reader;
    };
    const refusal cases[] = {
        {"no reader", [](auto&, auto&) {}, true},
        {"no frames", [](auto&, std::vector<frame_map>& f) { f.clear(); }, false},
        {"no nodes", [](exporter_data& d, auto&) { d.node_order.clear(); }, false},
    };
    for (const refusal& c : cases) {
        for (const bool stream : {false, true}) {
            SCOPED_TRACE(::testing::Message() << c.what << (stream ? " (stream)" : ""));
            // Built anew for each pass, because a case may have emptied the frames or the node
            // list of the last one.
            three_frame_take take(stream);
            c.change(take.data, take.frames);
            std::unique_ptr<QTX::veltra::take::reader_base> reader;
            if (!c.null_reader) {
                reader = std::make_unique<memory_reader>(take.frames);
            }
            EXPECT_FALSE(run(take.data, std::move(reader)));
            EXPECT_FALSE(output_exists());
        }
    }
    for (const bool stream : {false, true}) {
        three_frame_take take(stream);
        auto reader = std::make_unique<memory_reader>(take.frames);
        // Set before the move into run, which takes the reader as a pointer to its base type.
        reader->map_fails = true;
        EXPECT_FALSE(run(take.data, std::move(reader)));
        EXPECT_FALSE(output_exists());

        take.data.output_path = (folder.path() / "missing" / "out.csv").string();
        std::unique_ptr<QTX::veltra::take::reader_base> fresh =
            std::make_unique<memory_reader>(take.frames);
        // Calls the second step directly, since run would put its own path over this one. The
        // folder named does not exist, and the export must fail without creating it.
        EXPECT_FALSE(exporter->write_state_to_file(take.data, fresh));
        EXPECT_FALSE(fs::exists(folder.path() / "missing"));
    }
}

TEST_F(csv_exporter, a_table_that_ends_early_keeps_its_rows_and_reports_failure) {
    const std::string golden = read_file(fs::path(VELTRA_TEST_DATA_DIR) / "takeout" / "stream.csv");
    three_frame_take take(true);
    auto reader = std::make_unique<memory_reader>(take.frames);
    // The reader holds three frames but gives out only two, so the failure comes after rows have
    // been written.
    reader->readable = 2;
    EXPECT_FALSE(run(take.data, std::move(reader)));
    // Header and two rows of the golden table.
    std::size_t end = 0;
    // Each turn moves end past one more line break, so three turns cover the header and two rows.
    for (int line = 0; line < 3; ++line) {
        end = golden.find('\n', end) + 1;
    }
    EXPECT_EQ(output(), golden.substr(0, end));

    // A node that loses its orientation changes the skeleton row's width: the table ends before
    // that row.
    three_frame_take skeleton(false);
    // Only the head in the last frame is changed, so the first two rows are still written in full.
    skeleton.frames[2][2].flags = kR;
    EXPECT_FALSE(run(skeleton.data, std::make_unique<memory_reader>(skeleton.frames)));
    const std::string skeleton_golden =
        read_file(fs::path(VELTRA_TEST_DATA_DIR) / "takeout" / "skeleton.csv");
    // The row to be missing starts with 12, which is what value 25 of the hips, 10 + i, comes to
    // in the last frame. Adding 1 keeps the line break that ends the row before it.
    EXPECT_EQ(output(), skeleton_golden.substr(0, skeleton_golden.rfind("\n12,") + 1));
}

TEST_F(csv_exporter, a_first_frame_that_cannot_be_read_selects_no_node) {
    struct layout {
        bool stream;
        const char* text;
    };
    // With no node selected there are no columns, not even those for time, although the timestamp
    // option is on. What remains are empty lines, one for the skeleton layout and two for the
    // stream.
    for (const layout& l : {layout{false, "\n"}, layout{true, "\n\n"}}) {
        three_frame_take take(l.stream);
        take.data.options = {{"timestamp", 1}};
        auto reader = std::make_unique<memory_reader>(take.frames);
        // The reader exists and has frames, but the first read already fails. Unlike the refusals
        // above, this leaves a file behind.
        reader->readable = 0;
        EXPECT_FALSE(run(take.data, std::move(reader)));
        EXPECT_EQ(output(), l.text);
    }
}

// The core makes the export's file and hands over its name and identity; the plug-in opens that
// name again and writes only into that very file. Whatever someone who can write the folder put
// at the name in between (a link to another file, another file, a FIFO) is refused untouched,
// and nothing waits on a FIFO.
TEST_F(csv_exporter, writes_only_into_the_file_the_core_made) {
    const struct {
        const char* what;
        // Puts something at the name, from where the file made was moved aside.
        std::function<void(const fs::path& name, const fs::path& made, const fs::path& other)> put;
        // True only for the case that puts the very file made back at its name.
        bool written;
    } cases[] = {
        {"the file made",
         [](const fs::path& name, const fs::path& made, const fs::path&) {
             fs::rename(made, name);
         },
         true},
        {"a link to another file",
         [](const fs::path& name, const fs::path&, const fs::path& other) {
             fs::create_symlink(other, name);
         },
         false},
        {"another file",
         [](const fs::path& name, const fs::path&, const fs::path& other) {
             fs::copy_file(other, name);
         },
         false},
        {"a FIFO",
         [](const fs::path& name, const fs::path&, const fs::path&) {
             // A failed ASSERT returns from the function it stands in, which is allowed here
             // because the lambda returns void. It leaves the lambda only, not the test.
             ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0);
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path name = folder.path() / ".out.csv.tmp-1-1";
        const fs::path aside = folder.path() / "made";
        const fs::path other = folder.path() / "other.txt";
        std::ofstream(other) << "someone else's";
        // Plays the part of the core: an empty file is made and its identity is read before
        // anything is moved.
        std::ofstream(name).close();
        struct stat made {};
        ASSERT_EQ(::stat(name.c_str(), &made), 0);
        // Moved aside, the file made keeps its inode number: nothing new at the name has it.
        fs::rename(name, aside);
        c.put(name, aside, other);

        three_frame_take take(true);
        take.data.output_path = name.string();
        // Device and inode together identify a file whatever its name is, so the plug-in can tell
        // whether the name still leads to the file made.
        take.data.output_device = made.st_dev;
        take.data.output_inode = made.st_ino;
        std::unique_ptr<QTX::veltra::take::reader_base> reader = take.reader();
        // Opening a FIFO for writing can block until someone reads from it. The helper gives back
        // no value if the export does not return in time, so the test fails instead of hanging.
        const auto written = test_support::returns_within(
            [&] {
                return exporter->copy_take_to_state(take.data, reader) &&
                       exporter->write_state_to_file(take.data, reader);
            },
            {name});
        ASSERT_TRUE(written.has_value()) << "the plug-in waited on the FIFO";
        EXPECT_EQ(*written, c.written);
        // Holds for each case. Had the export followed the link, its rows would show up here.
        EXPECT_EQ(read_file(other), "someone else's");
        if (c.written) {
            EXPECT_EQ(read_file(name),
                      read_file(fs::path(VELTRA_TEST_DATA_DIR) / "takeout" / "stream.csv"));
        } else {
            // A refused export must not reach the moved file either, so it is still as empty as
            // when it was made.
            EXPECT_EQ(fs::file_size(aside), 0u);
            // symlink_status looks at the link itself, so the link case is left out here, and so
            // is the FIFO, whose reading could block. The copied file is the one that is compared.
            if (fs::is_regular_file(fs::symlink_status(name))) {
                EXPECT_EQ(read_file(name), "someone else's");
            }
        }
        // The cases use the same names. A link left behind would make the next case create its
        // file through it, in other.txt.
        for (const auto& entry : fs::directory_iterator(folder.path())) {
            fs::remove(entry.path());
        }
    }
}

// A write that fails (here the file-size limit, as a full disk) fails the export, with errno
// naming the cause for the core's line.
TEST_F(csv_exporter, a_write_that_fails_leaves_its_cause_in_errno) {
    three_frame_take take(true);
    bool written = true;
    int error = 0;
    {
        // 16 bytes are too few for the table, so the write has to fail partway. The inner block
        // ends the limit before the checks that follow.
        test_support::file_size_limit limit(16);
        ASSERT_TRUE(limit.ok());
        // Cleared first, so that the value found afterwards cannot be left over from an earlier
        // call.
        errno = 0;
        written = run(take.data, take.reader());
        // Saved at once, because a later library call, among them those made when the limit object
        // is destroyed, may change errno.
        error = errno;
    }
    EXPECT_FALSE(written);
    // EFBIG is what a write beyond the process's file-size limit reports.
    EXPECT_EQ(error, EFBIG);
}

} // namespace
} // namespace takeout_test
