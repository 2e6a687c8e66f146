// Exporting takes through a real exporter plug-in that writes down what it was given: the mode
// rules, the files handed to it, and the job that follows every stopped take.
#include "foundation/path_time_text.hpp"
#include "shared_data/cleanup_export_job.hpp"
#include "take_files.hpp"
#include "take_fixture.hpp"

#include <gtest/gtest.h>
#include <sstream>

namespace {

using namespace hub_test;
using config_test::kError;
using QTX::veltra::state_change;
namespace fs = std::filesystem;
namespace take = QTX::veltra::take;
namespace exporter = QTX::veltra::exporter;

const fs::path kBuilt = VELTRA_TEST_PLUGIN_DIR;

// The recorder's lines as name → value.
std::map<std::string, std::string> recorded(const fs::path& file) {
    std::map<std::string, std::string> out;
    std::istringstream lines(file_bytes(file));
    std::string line;
    while (std::getline(lines, line)) {
        const auto equals = line.find('=');
        if (equals != std::string::npos) {
            out[line.substr(0, equals)] = line.substr(equals + 1);
        }
    }
    return out;
}

void install_recorder(shared_data& hub, const fs::path& data) {
    fs::create_directories(data / "plugin");
    fs::copy_file(kBuilt / "takeout_recorder.so", data / "plugin" / "takeout_recorder.so");
    hub.load_plugin("");
}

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
        {1, "all=0.9", true, "0", "1:1;2:1;"},   // truncated to 0: mode 1
        {2, "", true, "1", "1:101;2:101;"},      //
        {4, "", false, nullptr, nullptr},        // not offered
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
        EXPECT_EQ(lines["output"], QTX::veltra::to_string(output));
        EXPECT_EQ(lines["settings"], "");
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
    EXPECT_EQ(lines["settings"], QTX::veltra::to_string(fs::canonical(
                                     f.data.path() / "default/takeout_recorder.json")));
    EXPECT_EQ(lines["scene"], QTX::veltra::to_string(fs::canonical(f.data.path() / "scene.xml")));
    EXPECT_EQ(lines["options"], "a:1;b:2.5;");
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
