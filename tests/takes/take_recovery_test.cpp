#include "configuration/configuration.hpp"
#include "foundation/folder_walk.hpp"
#include "foundation/returns_within.hpp"
#include "take_test_support.hpp"
#include "takes/common/take_stream_format.hpp"
#include "takes/info/take_recovery.hpp"
#include "takes/stream/take_reader.hpp"
#include "takes/stream/take_writer.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

using QTX::veltra::take::count_stream_frames;
using QTX::veltra::take::frame_map;
using QTX::veltra::take::info;
using QTX::veltra::take::reader;
using QTX::veltra::take::recover_take;
using QTX::veltra::take::recover_takes;
using QTX::veltra::take::recovery;
using QTX::veltra::take::writer;
using take_test::make_frame;

using namespace take_test::channel;
constexpr std::uint64_t kRecordedFrames = 120;
// Two nodes of Gq and la: 7 values each.
constexpr std::size_t kStride = 2 * 7 * 4;
constexpr std::size_t kFramesAt = 128 + 2 * 32;

class TakeRecovery : public take_test::temp_folder_test {
protected:
    fs::path folder(const std::string& number = "0001") const {
        return dir_ / "take" / "2025-03-07" / number;
    }

    // A take as a recording that never stopped leaves it: the information file written at the
    // start (no frame counted), the stream with every frame (plain or gzip).
    info record_unstopped(const fs::path& where, int flags, std::uint32_t mask = kGq | kLa) {
        info r = take_test::take_record(where, 2, static_cast<int>(mask), flags);
        r.name = "take/2025-03-07/" + where.filename().string();
        r.uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
        r.configuration_path = "configuration.vNode";
        r.info_path = "take.vTake";
        r.start = QTX::format::time_point(std::chrono::seconds(1741356309));
        r.end = r.start;
        writer w(r);
        EXPECT_TRUE(w.open());
        EXPECT_TRUE(r.save());
        const info at_start = r;
        for (std::uint64_t f = 0; f < kRecordedFrames; ++f) {
            frame_map frame = make_frame(2, mask, f);
            for (auto& [key, node] : frame) {
                node.values[50] = 1000.0 + static_cast<double>(f) * 0.01;
            }
            EXPECT_TRUE(w.write_frame(frame));
        }
        EXPECT_TRUE(w.close());
        written_ = r;
        return at_start;
    }

    static fs::path info_file(const fs::path& where) { return where / "take.vTake"; }
    static fs::path stream_file(const fs::path& where) { return where / "data.vStream"; }

    // Every frame the record counts reads back as written, and no frame more.
    static void expect_frames(const info& r, std::uint64_t count) {
        reader in(r, 0);
        ASSERT_TRUE(in.is_open());
        frame_map frame;
        ASSERT_TRUE(in.make_data_map(frame));
        for (std::uint64_t f = 0; f < count; ++f) {
            ASSERT_TRUE(in.read_frame(static_cast<unsigned long>(f), frame)) << f;
            EXPECT_FLOAT_EQ(static_cast<float>(frame.at(2).values[15]),
                            static_cast<float>(make_frame(2, kGq | kLa, f).at(2).values[15]));
        }
        EXPECT_FALSE(in.read_frame(static_cast<unsigned long>(count), frame));
    }

    info written_;
};

// A recording that never stopped is rebuilt to all its frames; one cut short (a crash in the
// middle of a write) to its last whole frame, plain and gzip.
TEST_F(TakeRecovery, UnstoppedTakesReadWhatReachedTheDisk) {
    struct scenario {
        const char* what;
        int flags;
        // Bytes of the stream file kept (0: all).
        std::size_t keep;
    };
    const scenario scenarios[] = {
        {"plain, whole", 0, 0},
        {"plain, cut inside frame 100", 0, kFramesAt + 100 * kStride + 9},
        {"gzip, whole", info::FlagCompressed, 0},
        {"gzip, cut short", info::FlagCompressed, 1},
    };
    for (const auto& s : scenarios) {
        SCOPED_TRACE(s.what);
        std::error_code ec;
        fs::remove_all(dir_ / "take", ec);
        record_unstopped(folder(), s.flags);
        const std::string whole = take_test::file_bytes(stream_file(folder()));
        if (s.keep != 0) {
            // A gzip stream is cut at two thirds of its compressed bytes.
            const std::size_t keep = s.flags != 0 ? whole.size() * 2 / 3 : s.keep;
            take_test::write_bytes(stream_file(folder()), whole.substr(0, keep));
        }
        take_test::log_capture log;
        EXPECT_EQ(recover_take(info_file(folder())), recovery::rebuilt);

        info rebuilt;
        ASSERT_TRUE(rebuilt.load(info_file(folder())));
        if (s.keep == 0) {
            EXPECT_EQ(rebuilt.num_frame, kRecordedFrames);
        } else if (s.flags == 0) {
            EXPECT_EQ(rebuilt.num_frame, 100u);
        } else {
            EXPECT_GT(rebuilt.num_frame, 0u);
            EXPECT_LT(rebuilt.num_frame, kRecordedFrames);
        }
        EXPECT_EQ(rebuilt.name, written_.name);
        EXPECT_EQ(rebuilt.uuid, written_.uuid);
        EXPECT_EQ(rebuilt.frame_stride, kStride);
        EXPECT_EQ(rebuilt.items[0].channel_mask, static_cast<int>(kGq | kLa));
        EXPECT_DOUBLE_EQ(rebuilt.end_time,
                         static_cast<double>(rebuilt.num_frame - 1) * rebuilt.time_step);
        expect_frames(rebuilt, rebuilt.num_frame);

        const auto lines = log.take();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].text, "rebuilt take file \"" + info_file(folder()).string() +
                                     "\" from its stream, " + std::to_string(rebuilt.num_frame) +
                                     " frames: the recording ended without its stop");
        // Once rebuilt, the take is whole: nothing more to do.
        EXPECT_EQ(recover_take(info_file(folder())), recovery::intact);
    }
}

// Where the first node records systime, the rebuilt take keeps the times of its first and last
// frame, as the writer does.
TEST_F(TakeRecovery, FrameTimesComeFromTheStream) {
    record_unstopped(folder(), 0, kGq | kLa | kSystime);
    ASSERT_EQ(recover_take(info_file(folder())), recovery::rebuilt);
    info rebuilt;
    ASSERT_TRUE(rebuilt.load(info_file(folder())));
    EXPECT_EQ(rebuilt.num_frame, kRecordedFrames);
    EXPECT_FLOAT_EQ(static_cast<float>(rebuilt.start_time), 1000.0f);
    EXPECT_FLOAT_EQ(static_cast<float>(rebuilt.end_time),
                    static_cast<float>(1000.0 + (kRecordedFrames - 1) * 0.01));
    EXPECT_DOUBLE_EQ(rebuilt.start_time, written_.start_time);
}

// Without its information file, the take is rebuilt from the stream and the configuration
// snapshot written at its start; without the snapshot its nodes have no names, and it says so.
TEST_F(TakeRecovery, MissingInformationFileIsRebuiltFromTheSnapshot) {
    record_unstopped(folder(), info::FlagCompressed);
    fs::remove(info_file(folder()));
    QTX::veltra::configuration snapshot;
    ASSERT_TRUE(snapshot.read_string(
        R"({"type": "node", "items": [{"type": "node", "id": "node1", "name": "Left"},)"
        R"({"type": "node", "id": "node2", "name": "Right"}]})"));
    ASSERT_TRUE(snapshot.write(folder() / "configuration.vNode", false));

    EXPECT_EQ(recover_take(info_file(folder())), recovery::rebuilt);
    info rebuilt;
    ASSERT_TRUE(rebuilt.load(info_file(folder())));
    EXPECT_EQ(rebuilt.num_frame, kRecordedFrames);
    ASSERT_EQ(rebuilt.items.size(), 2u);
    EXPECT_EQ(rebuilt.items[0].id, "node1");
    EXPECT_EQ(rebuilt.items[1].name, "Right");
    expect_frames(rebuilt, kRecordedFrames);

    fs::remove(info_file(folder()));
    fs::remove(folder() / "configuration.vNode");
    take_test::log_capture log;
    EXPECT_EQ(recover_take(info_file(folder())), recovery::failed);
    EXPECT_FALSE(fs::exists(info_file(folder())));
    const auto lines = log.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text.rfind("failed to rebuild take file \"" + info_file(folder()).string() +
                                      "\", its configuration snapshot ",
                                  0),
              0u)
        << lines[0].text;
}

// An information file that cannot be read is kept aside under the first free name and the take
// rebuilt from its stream; without a snapshot to rebuild from, or where something other than a
// file stands at its place, nothing is moved.
TEST_F(TakeRecovery, UnreadableInformationFileIsKeptAside) {
    record_unstopped(folder(), info::FlagCompressed);
    written_.num_frame = kRecordedFrames;
    ASSERT_TRUE(written_.save());
    QTX::veltra::configuration snapshot;
    ASSERT_TRUE(snapshot.read_string(
        R"({"type": "node", "items": [{"type": "node", "id": "node1", "name": "Left"},)"
        R"({"type": "node", "id": "node2", "name": "Right"}]})"));
    ASSERT_TRUE(snapshot.write(folder() / "configuration.vNode", false));
    const fs::path aside_1 = folder() / "take.vTake.damaged-1";
    const fs::path aside_2 = folder() / "take.vTake.damaged-2";
    take_test::write_bytes(aside_1, "an earlier one");
    take_test::write_bytes(info_file(folder()), "{\"type\": \"take\", \"vers");

    take_test::log_capture log;
    EXPECT_EQ(recover_take(info_file(folder())), recovery::rebuilt);
    EXPECT_EQ(take_test::file_bytes(aside_1), "an earlier one");
    EXPECT_EQ(take_test::file_bytes(aside_2), "{\"type\": \"take\", \"vers");
    info rebuilt;
    ASSERT_TRUE(rebuilt.load(info_file(folder())));
    EXPECT_EQ(rebuilt.num_frame, kRecordedFrames);
    expect_frames(rebuilt, kRecordedFrames);
    const auto lines = log.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "rebuilt take file \"" + info_file(folder()).string() +
                                 "\" from its stream, " + std::to_string(kRecordedFrames) +
                                 " frames: the file could not be read (it holds no take document "
                                 "that can be read), it is kept as take.vTake.damaged-2");

    take_test::write_bytes(info_file(folder()), "");
    fs::remove(folder() / "configuration.vNode");
    EXPECT_EQ(recover_take(info_file(folder())), recovery::failed);
    EXPECT_TRUE(fs::exists(info_file(folder())));
    EXPECT_FALSE(fs::exists(folder() / "take.vTake.damaged-3"));
    const auto failed = log.take();
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_TRUE(failed[0].text.starts_with("failed to rebuild take file \"" +
                                           info_file(folder()).string() +
                                           "\", which cannot be read (it is empty), its "
                                           "configuration snapshot "))
        << failed[0].text;

    fs::remove(info_file(folder()));
    fs::create_directory(info_file(folder()));
    EXPECT_EQ(recover_take(info_file(folder())), recovery::intact);
    EXPECT_TRUE(fs::is_directory(info_file(folder())));
    EXPECT_TRUE(log.take().empty());
}

// Takes that stopped, takes that recorded nothing and folders without a stream stay as they are,
// byte for byte and without a word.
TEST_F(TakeRecovery, WholeTakesAreLeftAlone) {
    record_unstopped(folder("0001"), 0);
    info stopped = written_;
    ASSERT_TRUE(stopped.save());
    const std::string stopped_bytes = take_test::file_bytes(info_file(folder("0001")));

    info empty = take_test::take_record(folder("0002"), 2, static_cast<int>(kGq));
    {
        writer w(empty);
        ASSERT_TRUE(w.open());
        ASSERT_TRUE(empty.save());
        ASSERT_TRUE(w.close());
    }
    const std::string empty_bytes = take_test::file_bytes(info_file(folder("0002")));
    fs::create_directories(folder("0003"));

    take_test::log_capture log;
    EXPECT_EQ(recover_take(info_file(folder("0001"))), recovery::intact);
    EXPECT_EQ(recover_take(info_file(folder("0002"))), recovery::intact);
    EXPECT_EQ(recover_take(info_file(folder("0003"))), recovery::intact);
    EXPECT_EQ(take_test::file_bytes(info_file(folder("0001"))), stopped_bytes);
    EXPECT_EQ(take_test::file_bytes(info_file(folder("0002"))), empty_bytes);
    EXPECT_FALSE(fs::exists(info_file(folder("0003"))));
    EXPECT_TRUE(log.take().empty());
}

// A recovery works in the take folder it was handed held open: when that folder is moved away
// and another put at its name whose take file is a link to a file outside, the take rebuilt is
// the one moved, and neither the folder now at the name nor the file its link names changes.
TEST_F(TakeRecovery, ATakeFolderSwappedAfterItWasHeldIsNotTheOneRecovered) {
    record_unstopped(folder("0001"), 0);
    std::string refusal;
    const QTX::veltra::open_descriptor held =
        QTX::veltra::open_start_folder(folder("0001").string(), refusal);
    ASSERT_TRUE(held.is_open()) << refusal;

    const fs::path moved = folder("0002");
    fs::rename(folder("0001"), moved);
    const fs::path outside = dir_ / "outside";
    fs::create_directories(outside);
    take_test::write_bytes(outside / "victim.txt", "not a take");
    fs::create_directories(folder("0001"));
    fs::copy_file(stream_file(moved), stream_file(folder("0001")));
    fs::create_symlink(outside / "victim.txt", info_file(folder("0001")));
    const std::string decoy_stream = take_test::file_bytes(stream_file(folder("0001")));

    take_test::log_capture log;
    EXPECT_EQ(recover_take(held, folder("0001"), "take.vTake"), recovery::rebuilt);
    EXPECT_EQ(take_test::file_bytes(outside / "victim.txt"), "not a take");
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
    EXPECT_TRUE(fs::is_symlink(info_file(folder("0001"))));
    EXPECT_EQ(take_test::file_bytes(stream_file(folder("0001"))), decoy_stream);
    EXPECT_EQ(std::distance(fs::directory_iterator(folder("0001")), fs::directory_iterator()), 2);
    info rebuilt;
    ASSERT_TRUE(rebuilt.load(info_file(moved)));
    EXPECT_EQ(rebuilt.num_frame, kRecordedFrames);
}

// At start-up every take folder of the data folder is looked at; only the unstopped are rebuilt.
TEST_F(TakeRecovery, EveryTakeOfTheDataFolderIsLookedAt) {
    record_unstopped(folder("0001"), 0);
    record_unstopped(folder("0002"), info::FlagCompressed);
    ASSERT_TRUE(written_.save());
    record_unstopped(dir_ / "take" / "2025-03-08" / "0001", info::FlagCompressed);
    EXPECT_EQ(recover_takes(dir_), 2u);
    EXPECT_EQ(recover_takes(dir_), 0u);
    EXPECT_EQ(recover_takes(dir_ / "missing"), 0u);
}

// An offline pass that died between setting the stream aside and writing the new one: the take
// gets its stream back, at start-up and when it is loaded, whatever stream its take file names;
// a set-aside stream beside a stream is the pass's kept original and stays where it is.
TEST_F(TakeRecovery, AStreamSetAsideByAPassThatDiedGoesBack) {
    struct when {
        const char* name;
        bool at_start;
        // The stream the take file names.
        const char* stream;
    };
    const when cases[] = {
        {"at start-up", true, "data.vStream"},
        {"on load", false, "data.vStream"},
        {"at start-up, a stream of another name", true, "motion.vStream"},
        {"on load, a stream of another name", false, "motion.vStream"},
    };
    int number = 0;
    for (const when& w : cases) {
        SCOPED_TRACE(w.name);
        const fs::path where = folder("000" + std::to_string(++number));
        record_unstopped(where, 0);
        info stopped = written_;
        stopped.stream_path = w.stream;
        fs::rename(stream_file(where), where / w.stream);
        ASSERT_TRUE(stopped.save());
        const fs::path stream = where / w.stream;
        const std::string whole = take_test::file_bytes(stream);
        fs::path aside = stream;
        aside += "-save";
        fs::rename(stream, aside);

        take_test::log_capture log;
        if (w.at_start) {
            EXPECT_EQ(recover_takes(dir_), 0u);
        } else {
            EXPECT_EQ(recover_take(info_file(where)), recovery::intact);
        }
        EXPECT_EQ(take_test::file_bytes(stream), whole);
        EXPECT_FALSE(fs::exists(aside));
        expect_frames(stopped, kRecordedFrames);
        const auto lines = log.take();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0].text.starts_with("restored take stream ")) << lines[0].text;
    }

    const fs::path kept = folder("0009");
    record_unstopped(kept, 0);
    ASSERT_TRUE(written_.save());
    fs::path original = stream_file(kept);
    original += "-save";
    take_test::write_bytes(original, "the pass's original");
    const std::string result = take_test::file_bytes(stream_file(kept));
    EXPECT_EQ(recover_take(info_file(kept)), recovery::intact);
    EXPECT_EQ(take_test::file_bytes(stream_file(kept)), result);
    EXPECT_EQ(take_test::file_bytes(original), "the pass's original");
}

// What a stopped recording counts when its stream failed: the frames on disk, not those handed
// over.
TEST_F(TakeRecovery, CountingTakesTheFramesOnDisk) {
    record_unstopped(folder(), 0);
    info r = written_;
    const std::string whole = take_test::file_bytes(stream_file(folder()));
    take_test::write_bytes(stream_file(folder()), whole.substr(0, kFramesAt + 7 * kStride + 1));
    std::string error;
    ASSERT_TRUE(count_stream_frames(r, error)) << error;
    EXPECT_EQ(r.num_frame, 7u);
    EXPECT_EQ(r.end - r.start, std::chrono::milliseconds(60));

    take_test::write_bytes(stream_file(folder()), whole.substr(0, 100));
    EXPECT_FALSE(count_stream_frames(r, error));
    EXPECT_EQ(error.rfind("the header cannot be read", 0), 0u) << error;
}

// A stream header whose time step is not a positive number (damage) takes the configuration's,
// the largest of its active nodes as a recording takes it, with a warning; without one the
// take is not rebuilt. No rebuilt record ever holds a time that is not a number.
TEST_F(TakeRecovery, ATimeStepThatIsNoPositiveNumberIsNeverTaken) {
    const struct {
        const char* what;
        float header;
        // The configuration snapshot's two nodes' time steps and activity (a node without a
        // source is inactive unless it says otherwise).
        const char* nodes;
        // The time step rebuilt; 0 for a take that is not rebuilt.
        double rebuilt;
    } rows[] = {
        {"NaN", std::numeric_limits<float>::quiet_NaN(),
         R"(0.02, "active": true}, )"
         R"({"type": "node", "id": "node2", "time_step": 0.005, "active": true})",
         0.02},
        {"zero", 0.0F,
         R"(0.005, "active": true}, )"
         R"({"type": "node", "id": "node2", "time_step": 0.02, "active": true})",
         0.02},
        {"negative", -0.01F,
         R"(0.02, "active": true}, )"
         R"({"type": "node", "id": "node2", "time_step": 0.04, "active": false})",
         0.02},
        {"NaN, none configured", std::numeric_limits<float>::quiet_NaN(),
         R"(0, "active": true}, {"type": "node", "id": "node2", "time_step": 0.04})", 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        std::error_code ec;
        fs::remove_all(dir_ / "take", ec);
        record_unstopped(folder(), 0);
        fs::remove(info_file(folder()));
        std::string bytes = take_test::file_bytes(stream_file(folder()));
        imu_measurement_stream_t header{};
        std::memcpy(&header, bytes.data(), sizeof(header));
        QTX::veltra::take::stream::header_fields fields =
            QTX::veltra::take::stream::read_header(header);
        fields.time_step = r.header;
        QTX::veltra::take::stream::write_header(fields, header);
        std::memcpy(bytes.data(), &header, sizeof(header));
        take_test::write_bytes(stream_file(folder()), bytes);
        take_test::write_bytes(folder() / "configuration.vNode",
                               std::string(R"({"type": "node", "items": [)") +
                                   R"({"type": "node", "id": "node1", "time_step": )" + r.nodes +
                                   "]}");

        take_test::log_capture log;
        const recovery result = recover_take(info_file(folder()));
        const auto lines = log.take();
        const std::string stream = "take stream \"" + stream_file(folder()).string() + "\"";
        if (r.rebuilt == 0) {
            EXPECT_EQ(result, recovery::failed);
            EXPECT_FALSE(fs::exists(info_file(folder())));
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].text, "failed to rebuild take file \"" +
                                         info_file(folder()).string() + "\", its stream " +
                                         stream_file(folder()).string() +
                                         " gives the time step nan, which is no positive "
                                         "number, and its configuration gives none");
            continue;
        }
        EXPECT_EQ(result, recovery::rebuilt) << (lines.empty() ? "" : lines.front().text);
        info rebuilt;
        ASSERT_TRUE(rebuilt.load(info_file(folder())));
        EXPECT_DOUBLE_EQ(rebuilt.time_step, r.rebuilt);
        EXPECT_DOUBLE_EQ(rebuilt.end_time,
                         static_cast<double>(kRecordedFrames - 1) * rebuilt.time_step);
        EXPECT_EQ(take_test::file_bytes(info_file(folder())).find("null"), std::string::npos);
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0].severity, config_test::kWarn);
        EXPECT_TRUE(lines[0].text.starts_with(stream + " gives the time step ")) << lines[0].text;
        EXPECT_TRUE(lines[0].text.ends_with("; the take's configuration gives 0.02 s, which is "
                                            "taken instead"))
            << lines[0].text;
        EXPECT_TRUE(lines[1].text.starts_with("rebuilt take file ")) << lines[1].text;
    }
}

// Where a take's stream or configuration snapshot is no regular file (a FIFO), nothing waits on
// it: the start-up's walk says so, naming the file, leaves the take as it is and goes on.
TEST_F(TakeRecovery, FilesThatAreNoRegularFilesAreNeverWaitedOn) {
    const std::string snapshot =
        R"({"type": "node", "items": [{"type": "node", "id": "node1", "name": "Left"},)"
        R"({"type": "node", "id": "node2", "name": "Right"}]})";
    const struct {
        const char* number;
        // Without the information file, so the take is rebuilt from its stream and snapshot.
        bool without_info;
        const char* fifo;
        // The line that names the FIFO; empty for none.
        std::string line;
    } rows[] = {
        {"0001", false, "data.vStream",
         "take file \"" + info_file(folder("0001")).string() +
             "\" is left as it is: its stream \"" + stream_file(folder("0001")).string() +
             "\" is a FIFO, not a regular file"},
        {"0002", true, "data.vStream",
         "failed to rebuild take file \"" + info_file(folder("0002")).string() + "\", its stream " +
             stream_file(folder("0002")).string() +
             " cannot be read: the file is a FIFO, not a regular file"},
        {"0003", true, "configuration.vNode",
         "failed to rebuild take file \"" + info_file(folder("0003")).string() +
             "\", its configuration snapshot " + (folder("0003") / "configuration.vNode").string() +
             " cannot be read: it is a FIFO, not a regular file"},
        // Something other than a file at the information file's place is not ours to move.
        {"0004", false, "take.vTake", ""},
        // A take to rebuild after them all.
        {"0005", false, nullptr, ""},
    };
    std::vector<fs::path> fifos;
    for (const auto& r : rows) {
        record_unstopped(folder(r.number), 0);
        take_test::write_bytes(folder(r.number) / "configuration.vNode", snapshot);
        if (r.without_info) {
            fs::remove(info_file(folder(r.number)));
        }
        if (r.fifo != nullptr) {
            fifos.push_back(folder(r.number) / r.fifo);
            fs::remove(fifos.back());
            ASSERT_EQ(::mkfifo(fifos.back().c_str(), 0600), 0);
        }
    }
    take_test::log_capture log;
    const auto rebuilt = test_support::returns_within([&] { return recover_takes(dir_); }, fifos);
    ASSERT_TRUE(rebuilt.has_value()) << "the walk waited on a FIFO";
    EXPECT_EQ(*rebuilt, 1u);
    const auto lines = log.take();
    for (const auto& r : rows) {
        if (!r.line.empty()) {
            EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const auto& l) {
                return l.text == r.line;
            })) << r.line;
        }
    }
    EXPECT_EQ(lines.size(), 4u);
    for (const fs::path& fifo : fifos) {
        EXPECT_EQ(fs::status(fifo).type(), fs::file_type::fifo) << fifo;
    }
}

} // namespace
