// Exporting takes through a real exporter plug-in that writes down what it was given: the mode
// rules, the files handed to it, and the job that follows every stopped take.
#include "configuration/path_search.hpp"
#include "foundation/path_time_text.hpp"
#include "shared_data/cleanup_export_job.hpp"
#include "take_files.hpp"
#include "take_fixture.hpp"
#include "test_plugins.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace {

using namespace hub_test;
using config_test::kError;
using QTX::veltra::state_change;
namespace fs = std::filesystem;
namespace take = QTX::veltra::take;
namespace exporter = QTX::veltra::exporter;

// Gq, a and the raw A: a channel stream reads the first two, a skeleton only Gq.
std::vector<fixture_node> two_nodes() {
    return {{1, "Hips", 0x1101,
             [](std::uint64_t i, node_t& n) { n.values[28] = static_cast<double>(i); }},
            {2, "Head", 0x1101,
             [](std::uint64_t i, node_t& n) { n.values[29] = static_cast<double>(i); }}};
}

class export_fixture {
public:
    export_fixture() : hub(make_hub()) {
        hub->set_take_path(data.path());
        install_recorder(*hub, data.path());
        info = write_take_files(data.path(), two_nodes(), 30);
        take_file = info.working / "take.vTake";
    }
    std::unique_ptr<exporter::base> recorder() {
        return hub->make_plugin_instance<exporter::base>("recorder");
    }

    temp_folder data;
    std::shared_ptr<shared_data> hub;
    take::info info;
    fs::path take_file;
};

TEST(TakeExport, ModeDecidesHowTheTakeIsRead) {
    const struct {
        int mode;
        const char* options;
        bool result;
        const char* stream;   // the recorder's stream line, or nullptr when nothing is written
        const char* channels; // what the samples carried, per node key (hexadecimal)
    } rows[] = {
        {0, "", true, "1", "1:101;2:101;"},      // the plug-in's own mask, 3
        {1, "all=1", true, "1", "1:101;2:101;"}, // all: mode 3
        // Truncated to 0: mode 1, a skeleton, whose rotations are worked out from Gq.
        {1, "all=0.9", true, "0", "1:d;2:d;"},
        {2, "", true, "1", "1:101;2:101;"}, //
        {4, "", false, nullptr, nullptr},   // not offered
        {1, "fail_copy=1", false, nullptr, nullptr},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::to_string(r.mode) + " " + r.options);
        export_fixture f;
        const fs::path output = f.data.path() / "out.txt";
        auto exporter_object = f.recorder();
        ASSERT_NE(exporter_object, nullptr);
        log_capture log;
        EXPECT_EQ(f.hub->export_take(f.take_file, output, r.options, r.mode, exporter_object),
                  r.result);
        if (r.stream == nullptr) {
            EXPECT_FALSE(fs::exists(output));
            if (r.mode == 4) {
                EXPECT_EQ(log.take(),
                          (std::vector<log_capture::line>{
                              {kError, "export type \"recorder\" does not support export mode"}}));
            }
            continue;
        }
        auto lines = recorded(output);
        EXPECT_EQ(lines["stream"], r.stream);
        EXPECT_EQ(lines["frames"], "30");
        EXPECT_EQ(lines["read"], "30");
        EXPECT_EQ(lines["channels"], r.channels);
        EXPECT_EQ(lines["nodes"], "ConfigurationGroup;Hips;Head;");
        // The plug-in writes a temporary file beside the output, renamed over it when whole; it
        // is handed a name that reaches the output's folder through the descriptor it is held
        // by, so a folder swapped meanwhile is not where it writes.
        const fs::path written = lines["output"];
        EXPECT_TRUE(written.parent_path().string().starts_with("/proc/self/fd/")) << written;
        EXPECT_TRUE(written.filename().string().starts_with(".out.txt.tmp-")) << written;
        EXPECT_FALSE(fs::exists(output.parent_path() / written.filename()));
        EXPECT_EQ(lines["settings"], "");
    }
}

// A failed export leaves the file that was there as it was and no temporary file, and says why
// in one line; so does an export into a folder that does not exist, and a skeleton export of a
// take that records no rotation.
TEST(TakeExport, FailedExportsLeaveNoFileAndSayWhy) {
    export_fixture f;
    const fs::path output = f.data.path() / "out.txt";
    std::ofstream(output) << "old";
    const auto no_temporary_files = [&] {
        for (const auto& entry : fs::directory_iterator(f.data.path())) {
            if (entry.path().filename().string().find(".tmp-") != std::string::npos) {
                return false;
            }
        }
        return true;
    };
    const std::string take_text = "failed to export take \"" + f.take_file.string() + "\" to \"";
    {
        auto exporter_object = f.recorder();
        log_capture log;
        EXPECT_FALSE(f.hub->export_take(f.take_file, output, "fail_copy=1", 1, exporter_object));
        EXPECT_EQ(file_bytes(output), "old");
        EXPECT_TRUE(no_temporary_files());
        EXPECT_EQ(log.take(), (std::vector<log_capture::line>{
                                  {kError, take_text + output.string() +
                                               "\" after frame 0 of 30, the recorder plug-in "
                                               "could not write the file"}}));
    }
    {
        const fs::path missing = f.data.path() / "missing" / "out.txt";
        auto exporter_object = f.recorder();
        log_capture log;
        EXPECT_FALSE(f.hub->export_take(f.take_file, missing, "", 1, exporter_object));
        EXPECT_FALSE(fs::exists(missing.parent_path()));
        EXPECT_EQ(
            log.take(),
            (std::vector<log_capture::line>{
                {kError, take_text + missing.string() + "\", no file can be made in \"" +
                             missing.parent_path().string() + "\": " + std::strerror(ENOENT)}}));
    }
    {
        const take::info sensors = write_take_files(
            f.data.path() / "sensors", {{1, "Hips", 0x100, [](std::uint64_t, node_t&) {}}}, 5);
        const fs::path file = sensors.working / "take.vTake";
        auto exporter_object = f.recorder();
        log_capture log;
        EXPECT_FALSE(f.hub->export_take(file, output, "", 1, exporter_object));
        EXPECT_EQ(file_bytes(output), "old");
        EXPECT_EQ(log.take(), (std::vector<log_capture::line>{
                                  {kError, "failed to export take \"" + file.string() +
                                               "\", a skeleton export needs the channel Gq, Lq "
                                               "or r and the take records none of them"}}));
        // A channel stream of the same take is no skeleton: it exports.
        EXPECT_TRUE(f.hub->export_take(file, output, "", 2, exporter_object));
    }
    {
        // What a recording killed before its first frame reached the disk leaves.
        const take::info empty = write_take_files(f.data.path() / "empty", two_nodes(), 0);
        const fs::path file = empty.working / "take.vTake";
        const std::string before = file_bytes(output);
        auto exporter_object = f.recorder();
        log_capture log;
        EXPECT_FALSE(f.hub->export_take(file, output, "", 1, exporter_object));
        EXPECT_EQ(file_bytes(output), before);
        EXPECT_TRUE(no_temporary_files());
        EXPECT_EQ(log.take(), (std::vector<log_capture::line>{
                                  {kError, "failed to export take \"" + file.string() + "\" to \"" +
                                               output.string() + "\", it holds no frames"}}));
    }
}

TEST(TakeExport, SettingsAndSceneFilesGoToThePlugin) {
    export_fixture f;
    fs::create_directories(f.data.path() / "default");
    std::ofstream(f.data.path() / "default" / "takeout_recorder.json") << "{}";
    std::ofstream(f.data.path() / "default" / "takeout_recorder.xml") << "<x/>";
    std::ofstream(f.data.path() / "scene.xml") << "<scene/>";
    f.hub->write_system_nvp("scene_path", "scene.xml");
    const fs::path output = f.data.path() / "out.txt";
    auto exporter_object = f.recorder();
    ASSERT_TRUE(f.hub->export_take(f.take_file, output, "a=1;b=2.5", 1, exporter_object));
    auto lines = recorded(output);
    // Each by a name that reaches the very file found and opened, while the plug-in runs.
    EXPECT_TRUE(lines["settings"].starts_with("/proc/self/fd/")) << lines["settings"];
    EXPECT_EQ(lines["settings_text"], "{}");
    EXPECT_TRUE(lines["scene"].starts_with("/proc/self/fd/")) << lines["scene"];
    EXPECT_EQ(lines["scene_text"], "<scene/>");
    EXPECT_EQ(lines["options"], "a:1;b:2.5;");
}

// The take an export reads is the one its name was walked to: moved away after the walk, with
// a folder of links to another take's files put at its name, it is read where it now lies, and
// nothing the links name reaches the export.
TEST(TakeExport, TheTakeReadIsTheOneWalkedToWhateverIsPutAtItsName) {
    export_fixture f;
    temp_folder outside;
    const take::info other =
        write_take_files(outside.path(), {{1, "Hips", 0x1101, [](std::uint64_t, node_t&) {}}}, 7);
    const auto take_file = f.hub->hold_file(f.take_file.string());
    std::string extension;
    const fs::path output = f.data.path() / "out.txt";
    const auto target = f.hub->hold_path(output.string(), true, extension);
    ASSERT_TRUE(take_file && target);

    fs::rename(f.info.working, f.data.path() / "moved");
    fs::create_directories(f.info.working);
    for (const char* name : {"take.vTake", "configuration.vNode", "data.vStream"}) {
        fs::create_symlink(other.working / name, f.info.working / name);
    }

    auto exporter_object = f.recorder();
    ASSERT_TRUE(f.hub->export_take(*take_file, *target, "", 0, exporter_object));
    auto lines = recorded(output);
    EXPECT_EQ(lines["frames"], "30");
    EXPECT_EQ(lines["read"], "30");
    EXPECT_EQ(lines["nodes"], "ConfigurationGroup;Hips;Head;");
}

TEST(TakeExport, StoppedTakeIsCleanedUpAndExportedOnTheJobThread) {
    take_session s;
    install_recorder(*s.hub, s.data.path());
    // Present but empty: the plug-in gets no options at all, not its defaults.
    s.hub->write_system_nvp("takeout_recorder_option", "");
    s.hub->set_auto_export(s.hub->make_plugin_instance<exporter::base>("recorder"),
                           "{path}/{DATE}-{number}.txt");
    std::mutex mutex;
    std::vector<std::pair<std::string, std::thread::id>> exported;
    boost::signals2::scoped_connection listening =
        s.hub->connect_state_listener([&](const state_change& c) {
            if (c.code == state_change::Export) {
                std::lock_guard lock(mutex);
                exported.emplace_back(c.text, std::this_thread::get_id());
            }
        });
    {
        frame_source source(s.hub, s.keys);
        ASSERT_TRUE(s.hub->start_take("", ""));
        wait_for([&] { return s.hub->get_take_info().num_frame >= 5; });
        ASSERT_TRUE(s.hub->stop_take());
    }
    ASSERT_TRUE(wait_for([&] {
        std::lock_guard lock(mutex);
        return !exported.empty();
    }));
    const auto info = s.hub->get_take_info();
    const fs::path expected = s.data.path() / "take" /
                              (info.working.parent_path().filename().string() + "-" +
                               info.working.filename().string() + ".txt");
    std::lock_guard lock(mutex);
    ASSERT_EQ(exported.size(), 1u);
    EXPECT_EQ(exported[0].first, QTX::veltra::to_string(expected));
    EXPECT_NE(exported[0].second, std::this_thread::get_id());
    std::string name;
    EXPECT_TRUE(s.hub->read_system_value<std::string>("_auto_export_filename", name));
    EXPECT_EQ(name, exported[0].first);
    auto lines = recorded(expected);
    EXPECT_EQ(lines["options"], "");
    EXPECT_EQ(lines["nodes"], "ConfigurationGroup;Hips;Head;Hand;");
    EXPECT_EQ(lines["frames"], std::to_string(info.num_frame));
}

TEST(TakeExport, JobRefusesAPathOutsideTheSearchPath) {
    export_fixture f;
    auto exporter_object = f.recorder();
    log_capture log;
    EXPECT_FALSE(f.hub->cleanup_and_export_take(f.info, "/nowhere/{number}.txt", exporter_object));
    EXPECT_EQ(log.take(), (std::vector<log_capture::line>{
                              {kError, "invalid pathname for automatic take export, "
                                       "\"/nowhere/{number}.txt\" mapped to "
                                       "\"/nowhere/take0007.txt\""}}));
}

TEST(TakeExport, ExceptionEscapingAJobIsLogged) {
    auto job = std::make_shared<QTX::veltra::cleanup_and_export_take_functor::state>();
    job->call = [](take::info&, const std::string&, std::unique_ptr<exporter::base>&) -> bool {
        throw std::runtime_error("boom");
    };
    log_capture log;
    const QTX::veltra::cleanup_and_export_take_functor run(job);
    run();
    EXPECT_EQ(log.take(), (std::vector<log_capture::line>{{kError, "unhandled exception, boom"}}));
}

} // namespace
