// Recording a take from a live source: the slot's conditions, the information record, the files
// a stopped take leaves, and the failures that leave the slot empty.
#include "foundation/path_time_text.hpp"
#include "foundation/whole_file.hpp"
#include "take_fixture.hpp"
#include "takes/info/take_info.hpp"
#include "takes/info/take_recovery.hpp"
#include "takes/take_test_support.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace hub_test;
using QTX::veltra::state_change;
using ::testing::Contains;
namespace fs = std::filesystem;
namespace take = QTX::veltra::take;

struct state_log {
    explicit state_log(shared_data& hub)
        : connection(hub.connect_state_listener([this](const state_change& c) {
              std::lock_guard lock(mutex);
              changes.emplace_back(c.code, c.text);
          })) {}
    std::vector<std::pair<int, std::string>> take() {
        std::lock_guard lock(mutex);
        return std::exchange(changes, {});
    }
    std::mutex mutex;
    std::vector<std::pair<int, std::string>> changes;
    boost::signals2::scoped_connection connection;
};

// Records until the take holds some frames, then stops it.
bool record(shared_data& hub, const std::string& name = "", const std::string& description = "") {
    if (!hub.start_take(name, description)) {
        return false;
    }
    wait_for([&] { return hub.get_take_info().num_frame >= 5; });
    return hub.stop_take();
}

TEST(TakeRecord, RecordsStopsAndKeepsTheStoppedTake) {
    take_session s;
    const job_gate hold_cleanup(*s.hub);
    frame_source source(s.hub, s.keys);
    state_log states(*s.hub);
    EXPECT_FALSE(s.hub->is_active_take());
    EXPECT_FALSE(s.hub->is_inactive_take());
    EXPECT_TRUE(s.hub->get_take_info().uuid.empty());

    ASSERT_TRUE(s.hub->start_take("walk", "a short walk"));
    EXPECT_TRUE(s.hub->is_active_take());
    EXPECT_FALSE(s.hub->is_inactive_take());
    // Recording refuses a second start and goes on.
    EXPECT_FALSE(s.hub->start_take("again", ""));
    ASSERT_TRUE(wait_for([&] { return s.hub->get_take_info().num_frame >= 10; }));
    ASSERT_TRUE(s.hub->stop_take());
    EXPECT_FALSE(s.hub->is_active_take());
    EXPECT_TRUE(s.hub->is_inactive_take());
    EXPECT_EQ(states.take(), (std::vector<std::pair<int, std::string>>{{state_change::Take, ""},
                                                                       {state_change::Take, ""}}));

    const take::info info = s.hub->get_take_info();
    EXPECT_EQ(info.name, "walk");
    EXPECT_EQ(info.description, "a short walk");
    EXPECT_EQ(info.uuid.size(), 36u);
    EXPECT_EQ(info.time_step, 0.02);
    // What the frames carried, with the hub's local orientation and angles.
    EXPECT_EQ(info.channel_mask, 0x10D);
    EXPECT_EQ(info.flags, 0);
    EXPECT_GE(info.num_frame, 10u);
    ASSERT_EQ(info.items.size(), 3u);
    // In key order, which is the order of registration.
    const char* ids[] = {"Hips", "Head", "Hand"};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(info.items[i].key, s.keys[i]);
        EXPECT_EQ(info.items[i].id, ids[i]);
        EXPECT_EQ(info.items[i].name, std::string(ids[i]) + " name");
        EXPECT_EQ(info.items[i].source, "file://none");
    }
    // The take folder lies in a date folder of the data folder's take folder.
    EXPECT_EQ(info.working.parent_path().parent_path(), s.data.path() / "take");
    for (const char* file : {"take.vTake", "configuration.vNode", "data.vStream"}) {
        EXPECT_TRUE(fs::is_regular_file(info.working / file)) << file;
    }
    // The saved information reads back as the take the slot keeps.
    take::info loaded;
    ASSERT_TRUE(loaded.load(info.working / "take.vTake"));
    // The file keeps the configuration apart, node uuids only in the stream, and numbers to the
    // file's precision.
    loaded.configuration = info.configuration;
    ASSERT_EQ(loaded.items.size(), info.items.size());
    for (std::size_t i = 0; i < info.items.size(); ++i) {
        EXPECT_TRUE(loaded.items[i].uuid.empty());
        loaded.items[i].uuid = info.items[i].uuid;
    }
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_NEAR(loaded.geomagnetic[i], info.geomagnetic[i], 1e-4);
        EXPECT_NEAR(loaded.location[i], info.location[i], 1e-4);
    }
    loaded.geomagnetic = info.geomagnetic;
    loaded.location = info.location;
    EXPECT_EQ(loaded, info);
    configuration snapshot;
    std::string text;
    ASSERT_TRUE(QTX::veltra::file_to_string(info.working / "configuration.vNode", text));
    EXPECT_TRUE(snapshot.read_string(text));
    EXPECT_EQ(snapshot, *s.config);

    // Stopping the stopped take saves it again; it stays the inactive take.
    EXPECT_TRUE(s.hub->stop_take());
    EXPECT_TRUE(s.hub->is_inactive_take());
    EXPECT_EQ(s.hub->get_take_info(), info);
}

TEST(TakeRecord, InformationFollowsSettingsAndConfiguration) {
    const struct {
        const char* label;
        std::initializer_list<configured_node> nodes;
        const char* compress;
        std::uint32_t frame_flags;
        int flags;
        int channel_mask;
        double time_step;
        std::size_t channels;
    } cases[] = {
        {"compress absent", {{"A", true, 0.01}}, nullptr, kGq, 0, 0xD, 0.01, 1},
        {"compress 0", {{"A", true, 0.01}}, "0", kGq, 0, 0xD, 0.01, 1},
        {"compress unparsable", {{"A", true, 0.01}}, "yes", kGq, 0, 0xD, 0.01, 1},
        {"compress 1", {{"A", true, 0.01}}, "1", kGq | 0x10, 1, 0x1D, 0.01, 1},
        {"largest step of active nodes",
         {{"A", true, 0.01}, {"B", false, 0.5}, {"C", true, 0.04}},
         nullptr,
         kGq,
         0,
         0xD,
         0.04,
         3},
        {"unregistered node has no channel",
         {{"A", true, 0.01}, {"B", true, 0.3, false}},
         nullptr,
         kGq,
         0,
         0xD,
         0.01,
         1},
        {"all inactive, no channel bits", {{"A", false, 0.01}}, nullptr, 0, 0, 0x0FFFFFFF, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        take_session s(c.nodes);
        if (c.compress != nullptr) {
            s.hub->write_system_nvp("take_compress", c.compress);
        }
        frame_source source(s.hub, s.keys, c.frame_flags);
        ASSERT_TRUE(s.hub->start_take("", ""));
        const auto info = s.hub->get_take_info();
        s.hub->stop_take();
        EXPECT_EQ(info.flags, c.flags);
        EXPECT_EQ(info.channel_mask, c.channel_mask);
        EXPECT_EQ(info.time_step, c.time_step);
        EXPECT_EQ(info.items.size(), c.channels);
        // Without a name the take is named after its folder.
        EXPECT_EQ(info.name, info.working.lexically_relative(s.data.path()).generic_string());
        EXPECT_TRUE(info.description.empty());
    }
}

TEST(TakeRecord, FailedStartsLeaveTheSlotEmpty) {
    {
        // The take folder cannot be made: the data folder is a file.
        take_session s;
        std::ofstream(s.data.path() / "file") << "x";
        s.hub->set_take_path(s.data.path() / "file");
        frame_source source(s.hub, s.keys);
        state_log states(*s.hub);
        EXPECT_FALSE(s.hub->start_take("", ""));
        EXPECT_FALSE(s.hub->is_active_take());
        EXPECT_FALSE(s.hub->is_inactive_take());
        EXPECT_TRUE(states.take().empty());
    }
    {
        // No configured node.
        auto hub = make_hub();
        EXPECT_FALSE(hub->start_take("", ""));
        EXPECT_FALSE(hub->stop_take());
    }
    {
        // No frame within five seconds: the inactive take went first.
        take_session s;
        {
            frame_source source(s.hub, s.keys);
            ASSERT_TRUE(record(*s.hub));
        }
        ASSERT_TRUE(s.hub->is_inactive_take());
        const auto started = std::chrono::steady_clock::now();
        EXPECT_FALSE(s.hub->start_take("", ""));
        EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
        EXPECT_FALSE(s.hub->is_inactive_take());
        EXPECT_TRUE(s.hub->get_take_info().uuid.empty());
    }
}

// A start that finds no folder to record into says which folder and why.
TEST(TakeRecord, AStartWithoutAFolderNamesTheFolderAndTheCause) {
    const struct {
        const char* what;
        // Blocks the way under the data folder; gives the folder and the cause the line names.
        std::function<std::pair<fs::path, std::string>(const fs::path& data, shared_data& hub)>
            block;
    } cases[] = {
        {"take folder is a file",
         [](const fs::path& data, shared_data& hub) {
             std::ofstream(data / "file") << "x";
             hub.set_take_path(data / "file");
             return std::pair{data / "file", std::string("Not a directory")};
         }},
        {"day folder is a file",
         [](const fs::path& data, shared_data&) {
             fs::create_directories(data / "take");
             const fs::path day = data / "take" / take_test::utc_day();
             std::ofstream(day) << "x";
             return std::pair{day, std::string("it is not a folder")};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        take_session s;
        const auto [folder, cause] = c.block(s.data.path(), *s.hub);
        frame_source source(s.hub, s.keys);
        log_capture log;
        EXPECT_FALSE(s.hub->start_take("", ""));
        const auto lines = log.take();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].severity, config_test::kError);
        EXPECT_THAT(lines[0].text, ::testing::HasSubstr("\"" + folder.string()));
        EXPECT_THAT(lines[0].text, ::testing::EndsWith(cause));
    }
}

// A folder of a number no day reaches does not steer the numbering, so recording goes on.
TEST(TakeRecord, AHugeNumberedFolderLeavesTheNumberingAlone) {
    take_session s;
    const job_gate hold_cleanup(*s.hub);
    frame_source source(s.hub, s.keys);
    fs::create_directories(s.data.path() / "take" / take_test::utc_day() / "18446744073709551614");
    for (const char* expected : {"0001", "0002"}) {
        ASSERT_TRUE(record(*s.hub)) << expected;
        EXPECT_EQ(s.hub->get_take_info().working.filename(), expected);
    }
}

TEST(TakeRecord, StopWhileFramesArriveLosesNoFrameItCounted) {
    take_session s;
    const job_gate hold_cleanup(*s.hub);
    frame_source source(s.hub, s.keys);
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(s.hub->start_take("", ""));
        wait_for([&] { return s.hub->get_take_info().num_frame >= 3; });
        ASSERT_TRUE(s.hub->stop_take());
        const auto info = s.hub->get_take_info();
        // The stream holds exactly the frames the information counts.
        auto reader = take::manager::make_reader(info, 0x0FFFFFFF);
        ASSERT_TRUE(reader->is_open());
        EXPECT_EQ(reader->num_sample(), info.num_frame);
        take::frame_map frame;
        ASSERT_TRUE(reader->make_data_map(frame));
        for (std::uint64_t i = 0; i < info.num_frame; ++i) {
            ASSERT_TRUE(reader->read_frame(i, frame)) << i;
        }
    }
}

// The information file and the configuration snapshot are there from the start, and the stream
// reaches the disk while the take records: a copy of the folder taken while recording (what a
// crash leaves) loads in another hub, rebuilt to every frame handed over a period before.
TEST(TakeRecord, TakeIsLoadableFromItsStartAndAfterACrash) {
    take_session s;
    const job_gate hold_cleanup(*s.hub);
    frame_source source(s.hub, s.keys);
    ASSERT_TRUE(s.hub->start_take("crash", ""));
    const take::info started = s.hub->get_take_info();
    take::info at_start;
    ASSERT_TRUE(at_start.load(started.working / "take.vTake"));
    EXPECT_EQ(at_start.num_frame, 0u);
    EXPECT_EQ(at_start.uuid, started.uuid);
    EXPECT_EQ(at_start.name, "crash");
    EXPECT_TRUE(fs::is_regular_file(started.working / "configuration.vNode"));

    ASSERT_TRUE(wait_for([&] { return s.hub->get_take_info().num_frame >= 20; }));
    const std::uint64_t handed = s.hub->get_take_info().num_frame;
    temp_folder crashed;
    const fs::path copy = crashed.path() / "take" / "2024-05-01" / "0001";
    const auto copied_frames = [&] {
        std::error_code ec;
        fs::remove_all(copy, ec);
        fs::create_directories(copy);
        for (const char* file : {"take.vTake", "configuration.vNode", "data.vStream"}) {
            fs::copy_file(started.working / file, copy / file);
        }
        take::info r;
        std::string error;
        return r.load(copy / "take.vTake") && take::count_stream_frames(r, error) ? r.num_frame : 0;
    };
    EXPECT_TRUE(wait_for([&] { return copied_frames() >= handed; }, std::chrono::seconds(30)))
        << handed << " frames handed over";
    ASSERT_TRUE(s.hub->stop_take());

    take_session other;
    other.hub->set_take_path(crashed.path());
    log_capture log;
    ASSERT_TRUE(other.hub->load_take(copy / "take.vTake"));
    const take::info loaded = other.hub->get_take_info();
    EXPECT_GE(loaded.num_frame, handed);
    EXPECT_EQ(loaded.uuid, started.uuid);
    EXPECT_THAT(log.take(), Contains(log_capture::line{
                                config_test::kWarn,
                                "rebuilt take file \"" + (copy / "take.vTake").string() +
                                    "\" from its stream, " + std::to_string(loaded.num_frame) +
                                    " frames: the recording ended without its stop"}));
    auto reader = take::manager::make_reader(loaded, 0x0FFFFFFF);
    take::frame_map frame;
    ASSERT_TRUE(reader->make_data_map(frame));
    for (std::uint64_t i = 0; i < loaded.num_frame; ++i) {
        ASSERT_TRUE(reader->read_frame(i, frame)) << i;
    }
}

// A full disk (here the file size limit) stops the recording by itself: one line says so with
// the system's reason, clients hear of it, and the information file counts the frames that
// reached the disk, every one of which reads back.
TEST(TakeRecord, FullDiskStopsTheTakeAndKeepsWhatReachedTheDisk) {
    take_session s;
    const job_gate hold_cleanup(*s.hub);
    state_log states(*s.hub);
    log_capture log;
    {
        take_test::file_size_limit limit(100000);
        ASSERT_TRUE(limit.ok());
        frame_source source(s.hub, s.keys);
        ASSERT_TRUE(s.hub->start_take("full", ""));
        EXPECT_TRUE(wait_for([&] { return !s.hub->is_active_take(); }, std::chrono::seconds(60)));
    }
    EXPECT_TRUE(s.hub->is_inactive_take());
    const take::info info = s.hub->get_take_info();
    const auto changes = states.take();
    EXPECT_EQ(std::count(changes.begin(), changes.end(),
                         std::pair<int, std::string>{state_change::Take, ""}),
              2);
    EXPECT_THAT(log.take(),
                Contains(log_capture::line{config_test::kError,
                                           "recording stopped, failed to write take stream \"" +
                                               (info.working / "data.vStream").string() + "\", " +
                                               std::strerror(EFBIG)}));
    take::info saved;
    ASSERT_TRUE(saved.load(info.working / "take.vTake"));
    EXPECT_GT(saved.num_frame, 0u);
    EXPECT_EQ(saved.num_frame, info.num_frame);
    auto reader = take::manager::make_reader(saved, 0x0FFFFFFF);
    take::frame_map frame;
    ASSERT_TRUE(reader->make_data_map(frame));
    for (std::uint64_t i = 0; i < saved.num_frame; ++i) {
        ASSERT_TRUE(reader->read_frame(i, frame)) << i;
    }
    EXPECT_FALSE(reader->read_frame(saved.num_frame, frame));
}

} // namespace

namespace {

std::string file_bytes(const fs::path& file) {
    std::string text;
    QTX::veltra::file_to_string(file, text);
    return text;
}

TEST(TakeLoad, LoadedTakeBecomesTheInactiveTakeWithItsConfiguration) {
    take_session s;
    {
        frame_source source(s.hub, s.keys);
        ASSERT_TRUE(record(*s.hub, "walk"));
    }
    ASSERT_TRUE(drain_jobs(*s.hub));
    const fs::path file = s.hub->get_take_info().working / "take.vTake";
    take::info saved;
    ASSERT_TRUE(saved.load(file));

    auto other = std::make_shared<shared_data>(std::make_shared<configuration>());
    other->set_take_path(s.data.path());
    log_capture log;
    ASSERT_TRUE(other->load_take(fs::relative(file, s.data.path())));
    EXPECT_TRUE(other->is_inactive_take());

    EXPECT_EQ(other->get_take_info(), saved);
    EXPECT_EQ(other->get_configuration_list().size(), 3u);
    EXPECT_EQ(log.take().front(),
              (log_capture::line{config_test::kInfo,
                                 "loaded take file, \"" + QTX::veltra::to_string(file) + "\""}));

    // A take whose snapshot names a node the take has no channel for: refused, the slot empty,
    // the snapshot's configuration stays loaded.
    configuration extra;
    ASSERT_TRUE(extra.read_string(file_bytes(saved.working / "configuration.vNode")));
    configuration_node_value slot;
    ASSERT_TRUE(extra.insert("Tail", slot, ""));
    slot.set(configuration_node("Tail", "Tail", ""));
    std::string text;
    ASSERT_TRUE(extra.write_string(text, false, false));
    ASSERT_TRUE(QTX::veltra::string_to_file(saved.working / "configuration.vNode", text));
    EXPECT_FALSE(other->load_take(file));
    EXPECT_FALSE(other->is_inactive_take());
    EXPECT_EQ(other->get_configuration_list().size(), 4u);

    // Nothing there: false, and nothing to name in the log.
    log.take();
    EXPECT_FALSE(other->load_take("no/such/take.vTake"));
    EXPECT_TRUE(other->get_take_info().uuid.empty());
}

TEST(TakeLoad, StandaloneLoadSetsTheChannelKeysOnTheNodes) {
    take_session s;
    {
        frame_source source(s.hub, s.keys);
        ASSERT_TRUE(record(*s.hub));
    }
    ASSERT_TRUE(drain_jobs(*s.hub));
    // The snapshot carries no keys: the take's channels give them.
    const auto recorded = s.hub->get_take_info();
    const take::info& info = recorded;

    take::info loaded;
    configuration nodes;
    QTX::track::hierarchy skeleton(QTX::track::LocalMarker);
    std::map<std::string, unsigned long, QTX::veltra::id_less_fn> keys;
    ASSERT_TRUE(
        s.hub->load_take_standalone(info.working / "take.vTake", loaded, nodes, skeleton, keys));
    ASSERT_EQ(keys.size(), 3u);
    for (const auto& c : info.items) {
        EXPECT_NE(c.key, 0u);
        EXPECT_EQ(keys.at(c.id), c.key);
        configuration_node_value value;
        ASSERT_TRUE(nodes.get_node(c.id, value));
        EXPECT_EQ(value.get().key, c.key);
    }
    // The session is untouched.
    EXPECT_EQ(s.hub->get_take_info(), recorded);

    log_capture log;
    EXPECT_FALSE(
        s.hub->load_take_standalone(info.working / "missing.vTake", loaded, nodes, skeleton, keys));
    EXPECT_EQ(log.take(),
              (std::vector<log_capture::line>{
                  {config_test::kError, "failed to load take definition from file \"" +
                                            QTX::veltra::to_string(info.working / "missing.vTake") +
                                            "\""}}));
}

} // namespace
