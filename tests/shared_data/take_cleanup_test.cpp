// The passes over a recorded take: the zero-channel clean-up, the online and offline tracking
// passes with a real tracker plug-in, their working files, and one pass at a time per take.
#include "shared_data/auto_export_path.hpp"
#include "take_files.hpp"
#include "take_fixture.hpp"
#include "takes/info/take_recovery.hpp"
#include "test_plugins.hpp"

#include <csignal>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <thread>

namespace {

using namespace hub_test;
using config_test::kError;
namespace fs = std::filesystem;
namespace take = QTX::veltra::take;

constexpr std::uint32_t kGqBit = 0x1;
constexpr std::uint32_t kLqBit = 0x4;
constexpr std::uint32_t kLa = 0x10;
constexpr std::uint32_t kLt = 0x40;
constexpr std::uint32_t kC = 0x80;
constexpr std::uint32_t kA = 0x100;
constexpr std::uint32_t kM = 0x200;

// Three nodes, fifty frames: Hips moves but its la never leaves zero; Spine's lt always equals
// its c position; Hand has lt but no c, and an all-default m.
std::vector<fixture_node> three_nodes() {
    return {
        {1, "Hips", kGqBit | kLa | kA,
         [](std::uint64_t i, node_t& n) {
             n.values[1] = 0.01 * static_cast<double>(i);
             n.values[28] = 1.0 + static_cast<double>(i);
         }},
        {2, "Spine", kGqBit | kLt | kC,
         [](std::uint64_t i, node_t& n) {
             for (int k = 0; k < 3; ++k) {
                 n.values[25 + k] = 0.5 * k + static_cast<double>(i);
                 n.values[21 + k] = n.values[25 + k];
             }
         }},
        {3, "Hand", kGqBit | kLt | kM,
         [](std::uint64_t i, node_t& n) { n.values[22] = static_cast<double>(i); }},
    };
}

std::map<std::uint64_t, std::uint32_t> recorded_channels(const take::info& info) {
    auto reader = take::manager::make_reader(info, 0x0FFFFFFF);
    take::frame_map frame;
    std::map<std::uint64_t, std::uint32_t> out;
    if (reader->make_data_map(frame)) {
        for (const auto& [key, node] : frame) {
            out[key] = node.flags & 0x0FFFFFFF;
        }
    }
    return out;
}

bool no_working_files(const take::info& info) {
    return temporary_names(info.working).empty();
}

TEST(TakeCleanup, PlaceholdersFollowTheTakeFolder) {
    const fs::path folder = "/data/take/2024-05-01/take0007";
    const struct {
        const char* pattern;
        const char* result;
    } rows[] = {
        {"{path}/{DATE}-{number}.csv", "take/2024-05-01-take0007.csv"},
        {"export/plain.csv", "export/plain.csv"},
        {"{Number}-{number}.bvh", "take0007-take0007.bvh"},
        {"{PATH}{Path}", "taketake"},
        {"{dates}", "{dates}"},
    };
    for (const auto& r : rows) {
        std::string text = r.pattern;
        QTX::veltra::replace_take_placeholders(text, folder);
        EXPECT_EQ(text, r.result) << r.pattern;
    }
    std::string text = "{number}";
    QTX::veltra::replace_take_placeholders(text, "/data/take/2024-05-01/take0007/");
    EXPECT_EQ(text, "take0007");
}

TEST(TakeCleanup, DropsChannelsThatNeverCarriedData) {
    temp_folder data;
    const auto info = write_take_files(data.path(), three_nodes(), 50);
    ASSERT_FALSE(info.working.empty());
    auto hub = make_hub();
    ASSERT_TRUE(hub->track_take_remove_zero(info));

    take::info saved;
    ASSERT_TRUE(saved.load(info.working / "take.vTake"));
    const std::map<std::uint64_t, std::uint32_t> expected{
        // la never left zero.
        {1, kGqBit | kA},
        // Gq stayed the identity; lt equals c, so it carries nothing of its own.
        {2, kC},
        // lt without c: the node keeps every channel it recorded.
        {3, kGqBit | kLt | kM},
    };
    EXPECT_EQ(recorded_channels(saved), expected);
    EXPECT_EQ(saved.channel_mask, static_cast<int>(kGqBit | kA | kC | kLt | kM));
    EXPECT_EQ(saved.num_frame, 50u);
    EXPECT_TRUE(no_working_files(info));

    // Nothing left to drop: the take stays byte for byte.
    const std::string before = file_bytes(info.working / "data.vStream");
    ASSERT_TRUE(hub->track_take_remove_zero(saved));
    EXPECT_TRUE(file_bytes(info.working / "data.vStream") == before);
}

// A take recorded from nodes whose orientations never change loses those channels to the clean-up
// after its stop; the stopped take the hub holds (the one get_take reports) is then the record the
// clean-up saved, not the one from before.
TEST(TakeCleanup, TheHeldTakeIsTheOneTheCleanUpSaved) {
    take_session s;
    // Identity orientations, accelerometer values that change.
    frame_source source(s.hub, s.keys, kGqBit | kA);
    ASSERT_TRUE(s.hub->start_take("still", ""));
    ASSERT_TRUE(wait_for([&] { return s.hub->get_take_info().num_frame >= 5; }));
    const take::info before = s.hub->get_take_info();
    ASSERT_TRUE(s.hub->stop_take());
    ASSERT_TRUE(drain_jobs(*s.hub));
    const take::info held = s.hub->get_take_info();
    take::info saved;
    ASSERT_TRUE(saved.load(held.working / "take.vTake"));
    ASSERT_EQ(saved.channel_mask, static_cast<int>(kA));
    EXPECT_LT(saved.frame_stride, before.frame_stride);
    EXPECT_EQ(held.channel_mask, saved.channel_mask);
    EXPECT_EQ(held.frame_stride, saved.frame_stride);
    EXPECT_EQ(held.num_frame, saved.num_frame);
    ASSERT_EQ(held.items.size(), saved.items.size());
    for (std::size_t i = 0; i < held.items.size(); ++i) {
        EXPECT_EQ(held.items[i].channel_mask, static_cast<int>(kA)) << held.items[i].id;
    }
    // What the file does not hold stays: the configuration snapshot.
    EXPECT_EQ(held.configuration, before.configuration);
}

// Temporary files of passes and exports whose process died go when the clean-up next writes the
// take folder; a name not of the pattern is no one's to judge and stays.
TEST(TakeCleanup, StaleTemporaryFilesGoWithTheCleanUp) {
    temp_folder data;
    const auto info = write_take_files(data.path(), three_nodes(), 10);
    const std::string dead = std::to_string(ended_process());
    std::ofstream(info.working / (".data.vStream.tmp-" + dead + "-0")) << "left by a crash";
    std::ofstream(info.working / (".take.csv.tmp-" + dead + "-4")) << "left by a crash";
    std::ofstream(info.working / "data.vStream-tmp") << "someone else's";
    auto hub = make_hub();
    EXPECT_TRUE(hub->track_take_remove_zero(info));
    EXPECT_TRUE(no_working_files(info));
    EXPECT_EQ(file_bytes(info.working / "data.vStream-tmp"), "someone else's");
}

// A clean-up killed while it writes (here by the file size limit, as a full disk with the default
// signal action) leaves its stream under the one pattern of temporary files, named with its
// process; the start-up's walk over the take tree removes it.
TEST(TakeCleanup, WhatAKilledCleanUpLeavesGoesAtStartUp) {
    temp_folder data;
    const auto info = write_take_files(data.path(), three_nodes(), 2000);
    ASSERT_FALSE(info.working.empty());
    const pid_t child = ::fork();
    if (child == 0) {
        constexpr rlim_t kLimit = 16384;
        const rlimit limit{kLimit, kLimit};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        std::signal(SIGXFSZ, SIG_DFL);
        make_hub()->track_take_remove_zero(info);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
    const auto left = temporary_names(info.working);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(left[0].starts_with(".data.vStream.tmp-" + std::to_string(child) + "-")) << left[0];
    EXPECT_EQ(take::recover_takes(data.path()), 0u);
    EXPECT_TRUE(no_working_files(info));
    take::info intact;
    ASSERT_TRUE(intact.load(info.working / "take.vTake"));
    EXPECT_EQ(intact.num_frame, 2000u);
}

TEST(TakeCleanup, TwoPassesOnOneTakeRunOneAfterTheOther) {
    temp_folder data;
    const auto info = write_take_files(data.path(), three_nodes(), 2000);
    auto hub = make_hub();
    std::atomic<int> ready{0};
    bool results[2] = {false, false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            ++ready;
            while (ready < 2) {
                std::this_thread::yield();
            }
            results[t] = hub->track_take_remove_zero(info);
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_TRUE(results[0]);
    EXPECT_TRUE(results[1]);
    take::info saved;
    ASSERT_TRUE(saved.load(info.working / "take.vTake"));
    EXPECT_EQ(recorded_channels(saved)[1], kGqBit | kA);
    EXPECT_EQ(saved.num_frame, 2000u);
    EXPECT_TRUE(no_working_files(info));
}

// A hub whose tracker chain holds the copier plug-in (Gq into Lq, a constant c).
class tracked_hub {
public:
    tracked_hub() : hub(make_hub()) {
        fs::create_directories(data.path() / "plugin");
        fs::copy_file(kBuilt / "track_copier.so", data.path() / "plugin" / "track_copier.so");
        hub->set_take_path(data.path());
        loaded = hub->load_plugin("");
    }
    temp_folder data;
    std::shared_ptr<shared_data> hub;
    bool loaded = false;
};

std::vector<fixture_node> moving_nodes() {
    return {{1, "Hips", kGqBit | kLa | kA, [](std::uint64_t i, node_t& n) {
                 n.values[1] = 0.01 * static_cast<double>(i);
                 n.values[15] = 1.0;
                 n.values[28] = 1.0 + static_cast<double>(i);
             }}};
}

TEST(TakeTracking, OnlineThenOfflinePassesFlagTheTake) {
    tracked_hub h;
    ASSERT_TRUE(h.loaded);
    const auto info = write_take_files(h.data.path(), moving_nodes(), 40);
    const std::string original = file_bytes(info.working / "data.vStream");
    QTX::veltra::shared_data::tracker_list list;
    ASSERT_TRUE(h.hub->copy_tracker_list(list));
    ASSERT_EQ(list.size(), 1u);
    // The list is appended to.
    ASSERT_TRUE(h.hub->copy_tracker_list(list));
    EXPECT_EQ(list.size(), 2u);
    list.pop_back();

    const std::string name = fs::relative(info.working / "take.vTake", h.data.path()).string();
    ASSERT_TRUE(h.hub->track_take(name, list));
    take::info done;
    ASSERT_TRUE(done.load(info.working / "take.vTake"));
    EXPECT_EQ(done.flags, 6);
    EXPECT_EQ(done.channel_mask & static_cast<int>(kLqBit | kC), static_cast<int>(kLqBit | kC));
    EXPECT_EQ(done.num_frame, 40u);
    // The stream as the online pass left it (Lq and c added), beside the result.
    const std::string saved = file_bytes(info.working / "data.vStream-save");
    EXPECT_FALSE(saved == original);
    take::info online = done;
    online.stream_path = "data.vStream-save";
    EXPECT_EQ(recorded_channels(online).at(1), kGqBit | kLqBit | kLa | kC | kA);
    EXPECT_TRUE(no_working_files(info));

    auto reader = take::manager::make_reader(done, 0x0FFFFFFF);
    take::frame_map frame;
    ASSERT_TRUE(reader->make_data_map(frame));
    ASSERT_TRUE(reader->read_frame(0, frame));
    ASSERT_TRUE(reader->read_frame(1, frame));
    const auto& n = frame.at(1);
    EXPECT_FLOAT_EQ(n.values[9], 0.01); // Lq x from Gq x
    EXPECT_FLOAT_EQ(n.values[25], 0.5); // the constant c
    EXPECT_FLOAT_EQ(n.values[15], 1.0); // la back in its own unit
    EXPECT_FLOAT_EQ(n.values[28], 2.0);

    // A second offline pass reads the backup, not the first pass's result, and writes the
    // same result again.
    const std::string first = file_bytes(info.working / "data.vStream");
    auto skeleton = h.hub->get_hierarchy();
    ASSERT_TRUE(h.hub->track_take_offline(done, skeleton, list));
    EXPECT_TRUE(file_bytes(info.working / "data.vStream-save") == saved);
    EXPECT_TRUE(file_bytes(info.working / "data.vStream") == first);
}

// A take that already holds online tracking data, ready for the offline pass.
struct tracked_take {
    explicit tracked_take(std::uint64_t frames) {
        auto nodes = moving_nodes();
        nodes[0].channels |= kLqBit | kC;
        info = write_take_files(h.data.path(), nodes, frames, 2);
        before = file_bytes(info.working / "data.vStream");
        h.hub->copy_tracker_list(list);
    }
    bool offline_pass() {
        auto skeleton = h.hub->get_hierarchy();
        return h.hub->track_take_offline(info, skeleton, list);
    }

    tracked_hub h;
    take::info info;
    std::string before;
    QTX::veltra::shared_data::tracker_list list;
};

TEST(TakeTracking, FailedBackupLeavesTheStreamAsItWas) {
    tracked_take t(20);
    ASSERT_TRUE(t.h.loaded);
    // The backup's name is taken by a folder: the rename fails.
    fs::create_directories(t.info.working / "data.vStream-save" / "x");
    const auto& info = t.info;
    const auto& before = t.before;
    log_capture log;
    EXPECT_FALSE(t.offline_pass());
    EXPECT_TRUE(file_bytes(info.working / "data.vStream") == before);
    EXPECT_TRUE(no_working_files(info));
    const auto lines = log.take();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().severity, kError);
    EXPECT_TRUE(lines.back().text.starts_with("failed to rename file ")) << lines.back().text;
}

TEST(TakeTracking, OfflinePassRefusesAboveItsMemoryLimit) {
    // 18 values a frame: 8000 frames take 1,152,000 bytes, above 1 MiB.
    tracked_take t(8000);
    ASSERT_TRUE(t.h.loaded);
    t.h.hub->write_system_nvp("track_offline_memory_limit", "1");
    const auto& info = t.info;
    const auto& before = t.before;
    log_capture log;
    EXPECT_FALSE(t.offline_pass());
    const auto lines = log.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].text.starts_with("offline take tracking needs 2 MiB")) << lines[0].text;
    EXPECT_TRUE(file_bytes(info.working / "data.vStream") == before);
    EXPECT_FALSE(fs::exists(info.working / "data.vStream-save"));

    t.h.hub->write_system_nvp("track_offline_memory_limit", "2");
    EXPECT_TRUE(t.offline_pass());
}

} // namespace

namespace {

// A take file counting more frames than its stream holds is refused before the pass sizes
// anything: counts whose size products wrap, one too large for any buffer, one just past the
// stream. The take's files stay as they were.
TEST(TakeTracking, OfflinePassRefusesAFrameCountItsStreamDoesNotHold) {
    for (const std::uint64_t counted :
         {(std::uint64_t{1} << 59) + 50, std::uint64_t{1} << 61, std::uint64_t{51}}) {
        SCOPED_TRACE(counted);
        tracked_take t(50);
        ASSERT_TRUE(t.h.loaded);
        t.info.num_frame = counted;
        ASSERT_TRUE(t.info.save());
        const std::string info_before = file_bytes(t.info.working / "take.vTake");
        log_capture log;
        EXPECT_FALSE(t.offline_pass());
        const auto lines = log.take();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].severity, kError);
        EXPECT_NE(lines[0].text.find(t.info.working.string()), std::string::npos) << lines[0].text;
        EXPECT_NE(lines[0].text.find("counts " + std::to_string(counted) + " frames, its stream "),
                  std::string::npos)
            << lines[0].text;
        EXPECT_TRUE(file_bytes(t.info.working / "data.vStream") == t.before);
        EXPECT_TRUE(file_bytes(t.info.working / "take.vTake") == info_before);
        EXPECT_FALSE(fs::exists(t.info.working / "data.vStream-save"));
        EXPECT_TRUE(no_working_files(t.info));
    }
}

// A stream longer than its take file counts is no reason to refuse: the count decides how much
// of it the pass tracks and writes.
TEST(TakeTracking, OfflinePassTakesTheCountedFramesOfALongerStream) {
    tracked_take t(50);
    ASSERT_TRUE(t.h.loaded);
    t.info.num_frame = 30;
    ASSERT_TRUE(t.info.save());
    EXPECT_TRUE(t.offline_pass());
    take::info after;
    ASSERT_TRUE(after.load(t.info.working / "take.vTake"));
    EXPECT_EQ(after.num_frame, 30u);
    std::string error;
    EXPECT_EQ(take::count_stream_frames(after, error) ? after.num_frame : 0u, 30u) << error;
    EXPECT_TRUE(file_bytes(t.info.working / "data.vStream-save") == t.before);
}

TEST(TakeTracking, OnlineSettingRunsTheOnlinePassAndTheCleanUpOnly) {
    tracked_hub h;
    ASSERT_TRUE(h.loaded);
    h.hub->write_system_nvp("track_online", "1");
    auto info = write_take_files(h.data.path(), moving_nodes(), 20);
    QTX::veltra::shared_data::tracker_list list;
    ASSERT_TRUE(h.hub->copy_tracker_list(list));
    auto skeleton = h.hub->get_hierarchy();
    QTX::veltra::configuration nodes;
    ASSERT_TRUE(h.hub->track_take(info, skeleton, nodes, list));
    EXPECT_EQ(info.flags, 2);
    EXPECT_FALSE(fs::exists(info.working / "data.vStream-save"));
    // The copier's Lq and c carry data and stay, and the clean-up's reader derived r from Lq.
    EXPECT_EQ(recorded_channels(info).at(1), kGqBit | kLqBit | 0x8 | kLa | kC | kA);
    EXPECT_TRUE(no_working_files(info));
}

TEST(TakeTracking, ExportTracksATakeThatNeedsIt) {
    const struct {
        const char* label;
        const char* auto_track; // nullptr: setting absent
        int flags_before;
        int flags_after;
    } rows[] = {
        {"setting absent", nullptr, 0, 6},
        {"setting 1", "1", 0, 6},
        {"setting 0", "0", 0, 0},
        {"already cleaned up", nullptr, 6, 6},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.label);
        tracked_hub h;
        fs::copy_file(kBuilt / "takeout_recorder.so",
                      h.data.path() / "plugin" / "takeout_recorder.so");
        ASSERT_TRUE(h.hub->load_plugin("takeout_recorder"));
        if (r.auto_track != nullptr) {
            h.hub->write_system_nvp("auto_track_take", r.auto_track);
        }
        auto nodes = moving_nodes();
        if (r.flags_before != 0) {
            nodes[0].channels |= kLqBit | kC;
        }
        const auto info = write_take_files(h.data.path(), nodes, 20, r.flags_before);
        auto recorder = h.hub->make_plugin_instance<QTX::veltra::exporter::base>("recorder");
        ASSERT_TRUE(h.hub->export_take(info.working / "take.vTake", h.data.path() / "out.txt", "",
                                       0, recorder));
        take::info after;
        ASSERT_TRUE(after.load(info.working / "take.vTake"));
        EXPECT_EQ(after.flags, r.flags_after);
    }
}

} // namespace
