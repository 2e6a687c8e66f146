// Exports of damaged takes, from copies of the fixture take: a stream cut short or damaged hands
// out the frames it can read and says so once; an unreadable information file is kept aside and
// the take rebuilt from its stream; a stream that cannot be read at all is named as the cause;
// what killed exports left in the folder goes before the next export writes there.
#include "foundation/file_size_limit.hpp"
#include "foundation/returns_within.hpp"
#include "foundation/small_file_system.hpp"
#include "foundation/zlib_ifstream.hpp"
#include "take_files.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <optional>
#include <sys/stat.h>

namespace {

using namespace hub_test;
using config_test::kError;
using config_test::kWarn;
namespace fs = std::filesystem;
namespace exporter = QTX::veltra::exporter;

constexpr std::uint64_t kFrames = 1000;
constexpr std::size_t kStride = 360;

class damaged_take {
public:
    // Its files go to a fresh folder under `parent`.
    explicit damaged_take(const fs::path& parent = fs::temp_directory_path())
        : data(parent), hub(make_hub()) {
        hub->set_take_path(data.path());
        install_recorder(*hub, data.path());
        take_file = copy_fixture_take(data.path());
        stream = take_file.parent_path() / "data.vStream";
        output = data.path() / "out.txt";
    }

    bool export_take() {
        auto recorder = hub->make_plugin_instance<exporter::base>("recorder");
        return hub->export_take(take_file, output, "", 0, recorder);
    }

    // The fixture's stream as a plain one.
    std::string plain_stream() const { return hub_test::plain_stream(stream); }

    void write(const fs::path& file, const std::string& bytes) const {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    }

    temp_folder data;
    std::shared_ptr<shared_data> hub;
    fs::path take_file;
    fs::path stream;
    fs::path output;
};

std::string flip_bit(std::string bytes, std::size_t at) {
    bytes[at] = static_cast<char>(bytes[at] ^ 0x10);
    return bytes;
}

// A stream cut short, or damaged inside or at the end of its compressed data: the export is
// written with the whole frames it reads and one warning names the stream, the frame and the
// cause (with the count found and the count expected where frames are missing).
TEST(DamagedTakeExport, WritesTheFramesItCanReadAndSaysSoOnce) {
    const struct {
        const char* what;
        std::function<std::string(const damaged_take&)> damage;
        // The frames exported; 0 for some between 1 and 999.
        std::uint64_t frames;
        // The warning's text after the stream's name; empty for none.
        std::string warning;
        // The garbage the damaged data inflates to holds values that are not finite: the frames
        // holding them are left out, said in a second line.
        bool garbage = false;
    } rows[] = {
        {"plain, whole", [](const damaged_take& t) { return t.plain_stream(); }, kFrames, ""},
        {"plain, cut by 100 bytes",
         [](const damaged_take& t) {
             const std::string plain = t.plain_stream();
             return plain.substr(0, plain.size() - 100);
         },
         999,
         " is damaged at frame 999: the file ends; exporting its 999 whole frames of the "
         "1000 its take file counts"},
        {"plain, cut by half",
         [](const damaged_take& t) {
             const std::string plain = t.plain_stream();
             return plain.substr(0, plain.size() / 2);
         },
         499,
         " is damaged at frame 499: the file ends; exporting its 499 whole frames of the "
         "1000 its take file counts"},
        {"gzip, cut by half",
         [](const damaged_take& t) {
             const std::string packed = file_bytes(t.stream);
             return packed.substr(0, packed.size() / 2);
         },
         0, " is damaged at frame "},
        {"gzip, bad trailer checksum",
         [](const damaged_take& t) {
             const std::string packed = file_bytes(t.stream);
             return flip_bit(packed, packed.size() - 8);
         },
         kFrames, " is damaged, its check failed once "},
        {"gzip, one bit flipped at byte 50,000",
         [](const damaged_take& t) { return flip_bit(file_bytes(t.stream), 50000); }, 0,
         " is damaged", true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        damaged_take t;
        t.write(t.stream, r.damage(t));
        log_capture log;
        EXPECT_TRUE(t.export_take());
        auto lines = recorded(t.output);
        const auto frames = std::stoull(lines["frames"]);
        if (r.frames != 0) {
            EXPECT_EQ(frames, r.frames);
        } else {
            EXPECT_GT(frames, 0u);
            EXPECT_LE(frames, kFrames);
        }
        EXPECT_EQ(lines["read"], lines["frames"]);
        const auto logged = log.take();
        if (r.warning.empty()) {
            EXPECT_TRUE(logged.empty()) << logged.front();
            continue;
        }
        ASSERT_EQ(logged.size(), r.garbage ? 2u : 1u) << logged.front();
        EXPECT_EQ(logged[0].severity, kWarn);
        const std::string named = "take stream \"" + t.stream.string() + "\"" + r.warning;
        EXPECT_TRUE(logged[0].text.starts_with(named)) << logged[0].text;
        std::uint64_t whole = frames;
        if (r.garbage) {
            const std::string& text = logged[1].text;
            EXPECT_TRUE(
                text.starts_with("take stream \"" + t.stream.string() + "\" is damaged at frame "))
                << text;
            const std::string leaving = "; leaving out the ";
            const auto at = text.find(leaving);
            ASSERT_NE(at, std::string::npos) << text;
            whole += std::stoull(text.substr(at + leaving.size()));
            EXPECT_TRUE(
                text.ends_with(" frames holding a value that is not finite, exporting its " +
                               std::to_string(frames) + " others"))
                << text;
        }
        if (whole < kFrames) {
            EXPECT_TRUE(logged[0].text.ends_with("; exporting its " + std::to_string(whole) +
                                                 " whole frames of the 1000 its take file counts"))
                << logged[0].text;
        } else {
            EXPECT_TRUE(logged[0].text.ends_with("; exporting its frames as they read"))
                << logged[0].text;
        }
    }
}

// An information file that cannot be read is kept aside as it was, the take rebuilt from its
// stream and the configuration snapshot, and the export written; one line says why.
TEST(DamagedTakeExport, AnUnreadableInformationFileIsKeptAsideAndTheTakeRebuilt) {
    const struct {
        const char* what;
        std::function<std::string(const std::string&)> damage;
        const char* cause;
    } rows[] = {
        {"zero-length", [](const std::string&) { return std::string(); }, "it is empty"},
        {"truncated", [](const std::string& text) { return text.substr(0, text.size() / 2); },
         "it holds no take document that can be read"},
        {"garbage", [](const std::string&) { return std::string("\x01\x02garbage\xff"); },
         "it holds no take document that can be read"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        damaged_take t;
        const std::string damaged = r.damage(file_bytes(t.take_file));
        t.write(t.take_file, damaged);
        log_capture log;
        EXPECT_TRUE(t.export_take());
        EXPECT_EQ(recorded(t.output)["read"], "1000");
        const fs::path aside = t.take_file.parent_path() / "take.vTake.damaged-1";
        EXPECT_EQ(file_bytes(aside), damaged);
        EXPECT_EQ(fs::file_size(aside), damaged.size());
        EXPECT_EQ(log.take(), (std::vector<log_capture::line>{
                                  {kWarn, "rebuilt take file \"" + t.take_file.string() +
                                              "\" from its stream, 1000 frames: the file could "
                                              "not be read (" +
                                              r.cause + "), it is kept as take.vTake.damaged-1"}}));
    }
}

// A stream that cannot be read at all fails the export, and the last line names the stream's
// cause rather than the nodes.
TEST(DamagedTakeExport, AStreamThatCannotBeReadIsTheCauseItsLastLineGives) {
    damaged_take t;
    std::string bytes = file_bytes(t.stream);
    bytes.replace(0, 4, "junk");
    t.write(t.stream, bytes);
    t.write(t.output, "old");
    log_capture log;
    EXPECT_FALSE(t.export_take());
    EXPECT_EQ(file_bytes(t.output), "old");
    EXPECT_EQ(log.take(), (std::vector<log_capture::line>{
                              {kError, "failed to open take stream \"" + t.stream.string() +
                                           "\", the file is no take stream"},
                              {kError, "failed to export take \"" + t.take_file.string() +
                                           "\" to \"" + t.output.string() +
                                           "\", the take stream cannot be read: the file is no "
                                           "take stream"}}));
}

// Something other than a regular file where the export reads a take's file or writes its own
// (a FIFO, a folder) is refused at once with a line naming it, never waited on, never replaced.
TEST(DamagedTakeExport, WhatIsNoRegularFileIsRefusedWithoutWaiting) {
    const struct {
        const char* what;
        // The path the FIFO or folder takes, from the take.
        std::function<fs::path(const damaged_take&)> where;
        bool folder;
        // A line of the log holds these words, the quoted path, then the cause.
        const char* words;
        const char* cause;
    } rows[] = {
        {"FIFO as the stream", [](const damaged_take& t) { return t.stream; }, false,
         "take stream ", "the file is a FIFO, not a regular file"},
        {"FIFO as the information file", [](const damaged_take& t) { return t.take_file; }, false,
         "take definition from file ", "it is a FIFO, not a regular file"},
        {"FIFO as the configuration snapshot",
         [](const damaged_take& t) { return t.take_file.parent_path() / "configuration.vNode"; },
         false, "take configuration from file ", "it is a FIFO, not a regular file"},
        {"FIFO as the target", [](const damaged_take& t) { return t.output; }, false, " to ",
         "it is a FIFO, not a regular file"},
        {"folder as the target", [](const damaged_take& t) { return t.output; }, true, " to ",
         "it is a folder, not a regular file"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        damaged_take t;
        const fs::path place = r.where(t);
        fs::remove(place);
        if (r.folder) {
            ASSERT_TRUE(fs::create_directory(place));
        } else {
            ASSERT_EQ(::mkfifo(place.c_str(), 0600), 0);
        }
        log_capture log;
        const auto result = test_support::returns_within([&] { return t.export_take(); }, {place});
        ASSERT_TRUE(result.has_value()) << "the export waited on the FIFO";
        EXPECT_FALSE(*result);
        EXPECT_EQ(fs::status(place).type(),
                  r.folder ? fs::file_type::directory : fs::file_type::fifo);
        const std::string named = std::string(r.words) + "\"" + place.string() + "\", " + r.cause;
        const auto lines = log.take();
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const log_capture::line& l) {
            return l.text.find(named) != std::string::npos;
        })) << named;
        EXPECT_TRUE(temporary_names(t.data.path()).empty());
    }
}

// Gives every member of that name in the JSON document of the file the value written.
void set_every(const fs::path& file, const std::string& name, const std::string& value) {
    std::string text = file_bytes(file);
    const std::string key = "\"" + name + "\"";
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
        const std::size_t from = text.find(':', at) + 1;
        text.replace(from, text.find_first_of(",}", from) - from, " " + value);
    }
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

// A take whose information file gives a time step that is not finite, or below 0, or so large
// that the time of its last frame is not, is not exported: its times could not be written as
// numbers, or would run backwards.
TEST(DamagedTakeExport, ATimeStepThatIsNoNumberOfSecondsIsRefused) {
    const struct {
        const char* step;
        const char* cause;
    } rows[] = {
        {"null", " is no finite number of seconds of 0 or more"},
        {"-0.01", " is no finite number of seconds of 0 or more"},
        {"1e306", ", its time step 1e+306 makes the time of its last frame, 999, no finite number"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.step);
        damaged_take t;
        set_every(t.take_file, "time_step", r.step);
        log_capture log;
        EXPECT_FALSE(t.export_take());
        EXPECT_FALSE(fs::exists(t.output));
        const auto lines = log.take();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back().severity, kError);
        EXPECT_TRUE(lines.back().text.ends_with(r.cause)) << lines.back().text;
    }
}

// A take file that gives the time step 0 would have every time written as 0: it takes the
// configuration's, as a stream header without one does, with a warning naming the file; an
// export of a take whose configuration gives none is refused.
TEST(DamagedTakeExport, ATimeStepOfZeroTakesTheConfigurationsOrIsRefused) {
    const struct {
        const char* what;
        // The time step of every node of the configuration; null: as recorded (0.01 s).
        const char* configured;
        bool exported;
    } rows[] = {
        {"the configuration gives 0.01 s", nullptr, true},
        {"the configuration gives none", "0", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        damaged_take t;
        set_every(t.take_file, "time_step", "0");
        if (r.configured != nullptr) {
            set_every(t.take_file.parent_path() / "configuration.vNode", "time_step", r.configured);
        }
        log_capture log;
        EXPECT_EQ(t.export_take(), r.exported);
        const auto lines = log.take();
        ASSERT_FALSE(lines.empty());
        if (r.exported) {
            EXPECT_EQ(recorded(t.output)["time_step"], "0.01");
            EXPECT_EQ(recorded(t.output)["read"], "1000");
            EXPECT_EQ(lines.front(),
                      (log_capture::line{kWarn, "take file \"" + t.take_file.string() +
                                                    "\" gives the time step 0, which is no "
                                                    "positive number; the take's configuration "
                                                    "gives 0.01 s, which is taken instead"}));
        } else {
            EXPECT_FALSE(fs::exists(t.output));
            EXPECT_EQ(lines.back(),
                      (log_capture::line{kError, "failed to export take \"" + t.take_file.string() +
                                                     "\" to \"" + t.output.string() +
                                                     "\", its time step is 0 and its configuration "
                                                     "gives none"}));
        }
    }
}

// A take file whose time step is above 0 but written as 0 with the export's decimals would write
// every time as 0, as a step of 0 would: it takes the configuration's, with a warning naming the
// file, or is refused when the configuration gives none that can be written. A step the
// decimals asked for can write stays.
TEST(DamagedTakeExport, ATimeStepWrittenAsZeroTakesTheConfigurationsOrIsRefused) {
    const struct {
        const char* step;
        const char* options;
        // The time step of every node of the configuration; null: as recorded (0.01 s).
        const char* configured;
        // The step handed to the plug-in; null: refused.
        const char* exported;
        // The warning after the quoted take file, or the refusal after the quoted output.
        const char* line;
    } rows[] = {
        {"1e-300", "", nullptr, "0.01",
         " gives the time step 1e-300, which is written as 0 with 6 decimals; the take's "
         "configuration gives 0.01 s, which is taken instead"},
        {"4e-7", "precision=6", nullptr, "0.01",
         " gives the time step 4e-07, which is written as 0 with 6 decimals; the take's "
         "configuration gives 0.01 s, which is taken instead"},
        {"1e-300", "", "0", nullptr,
         ", its time step is 1e-300, which is written as 0 with 6 decimals, and its "
         "configuration gives none"},
        {"1e-300", "precision=3", "0.0001", nullptr,
         ", its time step is 1e-300, which is written as 0 with 3 decimals, and its "
         "configuration gives none"},
        {"4e-7", "precision=9", nullptr, "4e-07", nullptr},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(::testing::Message() << r.step << " " << r.options);
        damaged_take t;
        set_every(t.take_file, "time_step", r.step);
        if (r.configured != nullptr) {
            set_every(t.take_file.parent_path() / "configuration.vNode", "time_step", r.configured);
        }
        auto recorder = t.hub->make_plugin_instance<exporter::base>("recorder");
        log_capture log;
        EXPECT_EQ(t.hub->export_take(t.take_file, t.output, r.options, 0, recorder),
                  r.exported != nullptr);
        const auto lines = log.take();
        if (r.exported != nullptr) {
            EXPECT_EQ(recorded(t.output)["time_step"], r.exported);
            EXPECT_EQ(recorded(t.output)["read"], "1000");
        } else {
            EXPECT_FALSE(fs::exists(t.output));
        }
        if (r.line == nullptr) {
            EXPECT_TRUE(lines.empty()) << lines.front().text;
        } else if (r.exported != nullptr) {
            EXPECT_EQ(lines, (std::vector<log_capture::line>{
                                 {kWarn, "take file \"" + t.take_file.string() + "\"" + r.line}}));
        } else {
            EXPECT_EQ(lines, (std::vector<log_capture::line>{
                                 {kError, "failed to export take \"" + t.take_file.string() +
                                              "\" to \"" + t.output.string() + "\"" + r.line}}));
        }
    }
}

// The fixture's frames: per node (Hips, Chest, Head) Gq, Gdq, la, a, m, g, A, M, G and dt, 30
// values; the controller Suit records none.
constexpr std::size_t kNodeValues = 30;
constexpr std::size_t kGqw = 0;
constexpr std::size_t kGdqw = 4;
constexpr std::size_t kLax = 8;
constexpr std::size_t kRecordsEnd = 128 + 4 * 32;

// A value of a frame that is not finite makes the frame damaged for an export that reads its
// channel: the frame is left out, one warning names the stream, the first such frame and its
// cause, and the plug-in is handed the other frames. A value in a channel the export does not
// read leaves every frame in; a take none of whose frames is whole is refused.
TEST(DamagedTakeExport, AFrameHoldingAValueThatIsNotFiniteIsLeftOut) {
    constexpr double kNan = std::numeric_limits<float>::quiet_NaN();
    constexpr double kInf = std::numeric_limits<float>::infinity();
    const struct {
        const char* what;
        // Frames whose value at (node, slot) is set to `value`; empty: every frame.
        std::vector<std::uint64_t> frames;
        std::size_t node;
        std::size_t slot;
        float value;
        int mode;
        // The frames handed out; 0: refused.
        std::uint64_t exported;
        // The warning after the quoted stream; empty for none.
        std::string warning;
    } rows[] = {
        {"NaN in Gq, skeleton",
         {5, 700},
         0,
         kGqw,
         static_cast<float>(kNan),
         1,
         998,
         " is damaged at frame 5: its value of channel \"Gq\" of node 1 is nan; leaving out the 2 "
         "frames holding a value that is not finite, exporting its 998 others"},
        {"infinity in Gq, channel stream",
         {0},
         1,
         kGqw + 2,
         static_cast<float>(-kInf),
         2,
         999,
         " is damaged at frame 0: its value of channel \"Gq\" of node 2 is -inf; leaving out the "
         "1 frames holding a value that is not finite, exporting its 999 others"},
        {"infinity in la, channel stream",
         {999},
         2,
         kLax,
         static_cast<float>(kInf),
         2,
         999,
         " is damaged at frame 999: its value of channel \"la\" of node 3 is inf; leaving out "
         "the 1 frames holding a value that is not finite, exporting its 999 others"},
        {"infinity in la, skeleton", {999}, 2, kLax, static_cast<float>(kInf), 1, 1000, ""},
        {"NaN in Gdq, channel stream", {3}, 0, kGdqw, static_cast<float>(kNan), 2, 1000, ""},
        {"NaN in every frame",
         {},
         0,
         kGqw,
         static_cast<float>(kNan),
         2,
         0,
         " is damaged at frame 0: its value of channel \"Gq\" of node 1 is nan; leaving out the "
         "1000 frames holding a value that is not finite, exporting its 0 others"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        damaged_take t;
        std::string plain = t.plain_stream();
        for (std::uint64_t frame = 0; frame < kFrames; ++frame) {
            if (r.frames.empty() ||
                std::find(r.frames.begin(), r.frames.end(), frame) != r.frames.end()) {
                const std::size_t at =
                    kRecordsEnd + frame * kStride + (r.node * kNodeValues + r.slot) * 4;
                std::memcpy(plain.data() + at, &r.value, sizeof(float));
            }
        }
        t.write(t.stream, plain);
        auto recorder = t.hub->make_plugin_instance<exporter::base>("recorder");
        log_capture log;
        EXPECT_EQ(t.hub->export_take(t.take_file, t.output, "", r.mode, recorder), r.exported != 0);
        const auto lines = log.take();
        if (r.exported != 0) {
            EXPECT_EQ(recorded(t.output)["frames"], std::to_string(r.exported));
            EXPECT_EQ(recorded(t.output)["read"], std::to_string(r.exported));
        } else {
            EXPECT_FALSE(fs::exists(t.output));
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines.back(),
                      (log_capture::line{kError, "failed to export take \"" + t.take_file.string() +
                                                     "\" to \"" + t.output.string() +
                                                     "\", each of its frames holds a value that "
                                                     "is not finite"}));
        }
        if (r.warning.empty()) {
            EXPECT_TRUE(lines.empty()) << lines.front().text;
            continue;
        }
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front(), (log_capture::line{kWarn, "take stream \"" + t.stream.string() +
                                                               "\"" + r.warning}));
    }
}

// Exports a take whose recording never stopped on a disk too full for the take file rebuilt
// from its stream, then with room: empty when the take was never called empty, the failure named
// the cause and the export with room handed out every frame; else what went otherwise. The take
// lies under `parent`; the disk is the file system there (made small and filled), else this
// process's file size limit.
std::string export_unstopped_take(const fs::path& parent, bool small_file_system,
                                  const std::string& cause) {
    damaged_take t(parent);
    // As the recording wrote it at its start.
    set_every(t.take_file, "num_frame", "0");
    log_capture log;
    std::optional<test_support::file_size_limit> limit;
    const fs::path filler = t.data.path() / "filler";
    if (small_file_system) {
        test_support::fill_up(filler);
    } else {
        limit.emplace(100);
    }
    if (t.export_take() || fs::exists(t.output)) {
        return "the export was written on a full disk";
    }
    const auto lines = log.take();
    for (const auto& line : lines) {
        if (line.text.find("no frames") != std::string::npos) {
            return "the take was called empty: " + line.text;
        }
    }
    const std::string named = " of 1000, the recorder plug-in could not write the file: " + cause;
    if (lines.empty() || lines.back().severity != kError || !lines.back().text.ends_with(named)) {
        return "the last line does not end in \"" + named +
               "\": " + (lines.empty() ? std::string() : lines.back().text);
    }
    if (small_file_system) {
        fs::remove(filler);
    } else {
        limit.reset();
    }
    if (!t.export_take() || recorded(t.output)["frames"] != "1000" ||
        recorded(t.output)["read"] != "1000") {
        return "the export with room did not hand out every frame: " + file_bytes(t.output);
    }
    return {};
}

// An export of a take whose recording never stopped, on a full disk: never called empty, the
// failure names the system's cause, and with room the same export hands out every frame.
TEST(DamagedTakeExport, AnUnstoppedTakeOnAFullDiskIsNotCalledEmpty) {
    EXPECT_EQ(export_unstopped_take(fs::temp_directory_path(), false, "File too large"), "");
    // Everything the export touches but the plug-in and the fixture lies in a fresh folder, which
    // a child process sees as a small file system of its own. Never the temporary folder itself:
    // it may hold the build tree, where the plug-in and the fixture are.
    const temp_folder disk;
    const auto run = test_support::on_small_file_system(disk.path(), 16 << 20, [&disk] {
        return export_unstopped_take(disk.path(), true, "No space left on device");
    });
    if (!run.mounted) {
        GTEST_SKIP() << run.text;
    }
    EXPECT_EQ(run.text, "");
}

// Someone who can write the export's folder moves the file the plug-in wrote aside and puts
// something else at its name before it is put in place: a FIFO is never waited on, the export
// fails naming what happened, and nothing of theirs becomes the target.
TEST(DamagedTakeExport, AnotherFileAtTheTemporaryNameIsNeverPutInPlace) {
    const struct {
        const char* what;
        const char* options;
    } rows[] = {
        {"a FIFO", "replace_file=1"},
        {"another file", "replace_file=2"},
        {"a link to another file", "replace_file=3"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        damaged_take t;
        auto recorder = t.hub->make_plugin_instance<exporter::base>("recorder");
        log_capture log;
        const auto result = test_support::returns_within(
            [&] { return t.hub->export_take(t.take_file, t.output, r.options, 0, recorder); },
            {t.data.path() / "bait"});
        ASSERT_TRUE(result.has_value()) << "the export waited on the FIFO";
        EXPECT_FALSE(*result);
        EXPECT_FALSE(fs::exists(fs::symlink_status(t.output)));
        EXPECT_EQ(file_bytes(t.data.path() / "other"), "someone else's");
        EXPECT_TRUE(temporary_names(t.data.path()).empty());
        const auto lines = log.take();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back().severity, kError);
        EXPECT_TRUE(lines.back().text.starts_with("failed to export take ")) << lines.back().text;
        EXPECT_TRUE(lines.back().text.ends_with(" before it could be put in place"))
            << lines.back().text;
        EXPECT_NE(lines.back().text.find(", another file was put at the name of its file \"" +
                                         t.data.path().string() + "/.out.txt.tmp-"),
                  std::string::npos)
            << lines.back().text;
    }
}

// Temporary files of exports whose process died go when the folder is next exported to, and so
// do those of an earlier process that had this one's id (a container's first process, killed
// during an export and started again); those of live processes and names not of the pattern
// stay.
TEST(DamagedTakeExport, LeftoversOfKilledExportsGoWithTheNextExport) {
    damaged_take t;
    const std::string dead = std::to_string(ended_process());
    const std::string live = std::to_string(::getppid());
    const std::vector<std::string> kept = {".out.txt.tmp-" + live + "-77",
                                           ".out.txt.tmp-" + dead + "-x",
                                           "out.txt.tmp-" + dead + "-1"};
    for (const auto& name : kept) {
        t.write(t.data.path() / name, "other");
    }
    t.write(t.data.path() / (".out.txt.tmp-" + dead + "-3"), "half");
    t.write(t.data.path() / (".other.csv.tmp-" + dead + "-0"), "half");
    t.write(t.data.path() / (".take.csv.tmp-" + std::to_string(::getpid()) + "-999999999"), "half");
    EXPECT_TRUE(t.export_take());
    for (const auto& name : kept) {
        EXPECT_TRUE(fs::exists(t.data.path() / name)) << name;
    }
    // The listing comes sorted, and how the two ids sort as text depends on the ids.
    std::vector<std::string> left = {".out.txt.tmp-" + live + "-77", ".out.txt.tmp-" + dead + "-x"};
    std::sort(left.begin(), left.end());
    EXPECT_EQ(temporary_names(t.data.path()), left);
}

} // namespace
