// The plug-in registry over real plug-in libraries: which files register, what the log says,
// the tracker chain that follows the registry, and objects that outlive their registry entry.
#include "hub_fixture.hpp"
#include "plugins/factory_throwers.hpp"
#include "shared_data/plugin/source_base.hpp"
#include "test_plugins.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace hub_test;
using config_test::kError;
using config_test::kInfo;
using config_test::kWarn;
using QTX::veltra::shared_data_access;
namespace fs = std::filesystem;
namespace plugin = QTX::veltra::plugin;
namespace exporter = QTX::veltra::exporter;
namespace tracker = QTX::veltra::tracker;
namespace source = QTX::veltra::source;

// A hub whose data folder holds a "plugin" folder of chosen library files.
class registry_fixture {
public:
    registry_fixture() : hub(make_hub()) {
        fs::create_directories(folder());
        hub->set_take_path(data.path());
    }

    fs::path folder() const { return data.path() / "plugin"; }
    // Copies a built test library under the given file name.
    void add(const std::string& built, const std::string& as) const {
        fs::copy_file(kBuilt / (built + ".so"), folder() / as);
    }
    std::size_t tracker_count() const { return shared_data_access::trackers(*hub).size(); }

    temp_folder data;
    std::shared_ptr<shared_data> hub;
};

struct line_expectation {
    int severity;
    std::string text;
};

TEST(PluginRegistry, LoadsByFileNameSettingAndVersion) {
    const struct {
        const char* label;
        std::vector<std::pair<const char*, const char*>> files; // built library, file name
        const char* setting;                                    // value of "takeout_recorder"
        const char* name;
        bool result;
        const char* registered; // kind.name that must be found afterwards, or ""
        std::vector<line_expectation> lines;
    } cases[] = {
        {"plain load",
         {{"takeout_recorder", "takeout_recorder.so"}},
         nullptr,
         "",
         true,
         "exporter.recorder",
         {{kInfo, "registered plugin \"takeout_recorder.so\" for exporter.recorder"}}},
        {"switched off by 0",
         {{"takeout_recorder", "takeout_recorder.so"}},
         "0",
         "",
         false,
         "",
         {}},
        {"switched off by -3",
         {{"takeout_recorder", "takeout_recorder.so"}},
         "-3",
         "",
         false,
         "",
         {}},
        {"switched on by 1",
         {{"takeout_recorder", "takeout_recorder.so"}},
         "1",
         "",
         true,
         "exporter.recorder",
         {{kInfo, "registered plugin \"takeout_recorder.so\" for exporter.recorder"}}},
        {"a word does not switch off",
         {{"takeout_recorder", "takeout_recorder.so"}},
         "yes",
         "",
         true,
         "exporter.recorder",
         {{kInfo, "registered plugin \"takeout_recorder.so\" for exporter.recorder"}}},
        {"by name whatever the setting",
         {{"takeout_recorder", "takeout_recorder.so"}, {"track_copier", "track_copier.so"}},
         "0",
         "TakeOut_Recorder",
         true,
         "exporter.recorder",
         {{kInfo, "registered plugin \"takeout_recorder.so\" for exporter.recorder"}}},
        {"name matches no stem",
         {{"takeout_recorder", "takeout_recorder.so"}},
         nullptr,
         "takeout",
         false,
         "",
         {}},
        {"upper-case extension",
         {{"takeout_recorder", "takeout_recorder.SO"}},
         nullptr,
         "",
         true,
         "exporter.recorder",
         {{kInfo, "registered plugin \"takeout_recorder.SO\" for exporter.recorder"}}},
        {"versioned file name",
         {{"takeout_recorder", "takeout_recorder.so.1"}},
         nullptr,
         "",
         true,
         "exporter.recorder",
         {{kWarn, "attempting to load library with non-standard extension, \".1\""},
          {kInfo, "registered plugin \"takeout_recorder.so.1\" for exporter.recorder"}}},
        {"wrong version",
         {{"takeout_outdated", "takeout_outdated.so"}},
         nullptr,
         "",
         false,
         "",
         {{kWarn, "plugin version mismatch, version 4.2.0 required"},
          {kWarn, "unsupported plugin type \"takeout_outdated.so\""}}},
        {"no factory",
         {{"plain_library", "plain_library.so"}},
         nullptr,
         "",
         false,
         "",
         {{kError, "invalid plugin \"plain_library.so\", failed to find loader symbol"}}},
        {"source plug-in",
         {{"source_echo", "source_echo.so"}},
         nullptr,
         "",
         true,
         "source.echo",
         {{kInfo, "registered plugin \"source_echo.so\" for source.echo"}}},
        {"tracker plug-in",
         {{"track_copier", "track_copier.so"}},
         nullptr,
         "",
         true,
         "tracker.copier",
         {{kInfo, "registered plugin \"track_copier.so\" for tracker.copier"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        registry_fixture f;
        for (const auto& [built, as] : c.files) {
            f.add(built, as);
        }
        if (c.setting != nullptr) {
            f.hub->write_system_nvp("takeout_recorder", c.setting);
        }
        log_capture log;
        EXPECT_EQ(f.hub->load_plugin(c.name), c.result);
        std::vector<log_capture::line> expected;
        for (const auto& l : c.lines) {
            expected.push_back({l.severity, l.text});
        }
        EXPECT_EQ(log.take(), expected);
        const std::string registered = c.registered;
        EXPECT_EQ(f.hub->make_plugin_instance<exporter::base>("recorder") != nullptr,
                  registered == "exporter.recorder");
        EXPECT_EQ(f.hub->make_plugin_instance<source::base>("echo") != nullptr,
                  registered == "source.echo");
        EXPECT_EQ(f.tracker_count(), registered == "tracker.copier" ? 1u : 0u);
    }
}

TEST(PluginRegistry, FileThatIsNoLibraryIsReportedAndSkipped) {
    registry_fixture f;
    std::ofstream(f.folder() / "broken.so") << "not a shared library";
    f.add("takeout_recorder", "takeout_recorder.so");
    log_capture log;
    EXPECT_TRUE(f.hub->load_plugin(""));
    // The loader's own error text; the good library still registers.
    const auto lines = log.take();
    ASSERT_EQ(lines.size(), 2u);
    const auto& error = lines[0].severity == kError ? lines[0] : lines[1];
    EXPECT_EQ(error.severity, kError);
    EXPECT_NE(error.text.find("broken.so"), std::string::npos) << error.text;
    EXPECT_NE(f.hub->make_plugin_instance<exporter::base>("recorder"), nullptr);
}

// Whatever a factory throws is logged while its library is still loaded (a class of the
// library's own has its text there), and the load answers false instead of passing it on.
TEST(PluginRegistry, FactoryThatThrowsIsLoggedAndNotRegistered) {
    for (const auto& c : test_plugin::kFactoryThrowers) {
        SCOPED_TRACE(c.library);
        registry_fixture f;
        f.add(c.library, std::string(c.library) + ".so");
        log_capture log;
        for (const char* name : {c.library, ""}) {
            EXPECT_FALSE(f.hub->load_plugin(name));
            EXPECT_EQ(log.take(), (std::vector<log_capture::line>{{kError, c.line}}));
        }
        EXPECT_EQ(f.hub->make_plugin_instance<exporter::base>("thrower"), nullptr);

        // The hub goes on loading other plug-ins.
        fs::remove(f.folder() / (std::string(c.library) + ".so"));
        f.add("takeout_recorder", "takeout_recorder.so");
        EXPECT_TRUE(f.hub->load_plugin(""));
    }
}

// A factory that made the probe and throws afterwards: each instance asked for is missing, with
// a line, and the registry stays usable.
TEST(PluginRegistry, FactoryThatThrowsLaterGivesNoInstance) {
    registry_fixture f;
    f.add("factory_throws_later", "factory_throws_later.so");
    ASSERT_TRUE(f.hub->load_plugin(""));
    const log_capture::line line{
        kError, "plugin \"factory_throws_later.so\" threw an exception of unknown type"};
    log_capture log;
    EXPECT_EQ(f.hub->make_plugin_instance<exporter::base>("thrower"), nullptr);
    EXPECT_EQ(log.take(), std::vector<log_capture::line>{line});
    EXPECT_TRUE(f.hub->make_plugin_instances<exporter::base>().empty());
    EXPECT_EQ(log.take(), std::vector<log_capture::line>{line});
    EXPECT_TRUE(f.hub->unload_plugin("factory_throws_later"));
}

// Whether the test library without a factory was loaded (its constructor marks the environment).
bool plain_library_ran() {
    const bool ran = std::getenv("VELTRA_PLAIN_LIBRARY_LOADED") != nullptr;
    ::unsetenv("VELTRA_PLAIN_LIBRARY_LOADED");
    return ran;
}

// Code others could have changed is never loaded, so never runs as this process: a library or a
// plug-in folder that others than its owner may write to is skipped with a line saying why. What
// belongs to this user and only it may write is loaded.
TEST(PluginRegistry, CodeOthersMayWriteIsSkippedUnopened) {
    const std::string owner_only = "users other than its owner may write to it";
    const struct {
        const char* label;
        fs::perms file;
        fs::perms folder;
        bool folder_refused;
    } cases[] = {
        {"owner only", fs::perms::owner_all, fs::perms::owner_all, false},
        {"library the group may write", fs::perms::owner_all | fs::perms::group_write,
         fs::perms::owner_all, false},
        {"library anyone may write", fs::perms::owner_all | fs::perms::others_write,
         fs::perms::owner_all, false},
        {"folder the group may write", fs::perms::owner_all,
         fs::perms::owner_all | fs::perms::group_all, true},
        {"folder anyone may write, sticky", fs::perms::owner_all,
         fs::perms::all | fs::perms::sticky_bit, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        registry_fixture f;
        f.add("plain_library", "plain_library.so");
        fs::permissions(f.folder() / "plain_library.so", c.file);
        fs::permissions(f.folder(), c.folder);
        plain_library_ran();
        log_capture log;
        EXPECT_FALSE(f.hub->load_plugin("plain_library"));
        const bool refused = c.folder_refused || c.file != fs::perms::owner_all;
        const std::string line =
            c.folder_refused
                ? "plugin folder \"" + f.folder().string() + "\" skipped, " + owner_only
            : refused ? "plugin \"plain_library.so\" skipped, " + owner_only
                      : "invalid plugin \"plain_library.so\", failed to find loader symbol";
        EXPECT_EQ(log.take(), (std::vector<log_capture::line>{{kError, line}}));
        EXPECT_EQ(plain_library_ran(), !refused);
    }
}

// A library or plug-in folder of another user is skipped unopened, also when a link of this
// user's leads to it; root's are loaded.
TEST(PluginRegistry, AnotherUsersCodeIsSkippedUnopened) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the test must run as root to give files to another user";
    }
    constexpr uid_t kNobody = 65534;
    temp_folder elsewhere;
    const fs::path foreign = elsewhere.path() / "foreign.so";
    fs::copy_file(kBuilt / "plain_library.so", foreign);
    ASSERT_EQ(::chown(foreign.c_str(), kNobody, kNobody), 0);
    const std::string belongs = "it belongs to user 65534";
    const struct {
        const char* label;
        std::function<void(const registry_fixture&)> place;
        std::string line; // after the file or folder's quoted name
    } cases[] = {
        {"library of another user",
         [](const registry_fixture& f) {
             f.add("plain_library", "plain_library.so");
             ASSERT_EQ(::chown((f.folder() / "plain_library.so").c_str(), kNobody, kNobody), 0);
         },
         "plugin \"plain_library.so\" skipped, " + belongs},
        {"link to a library of another user",
         [&](const registry_fixture& f) {
             fs::create_symlink(foreign, f.folder() / "plain_library.so");
         },
         "plugin \"plain_library.so\" skipped, " + belongs},
        {"folder of another user",
         [](const registry_fixture& f) {
             f.add("plain_library", "plain_library.so");
             ASSERT_EQ(::chown(f.folder().c_str(), kNobody, kNobody), 0);
         },
         "plugin folder \"%\" skipped, " + belongs},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        registry_fixture f;
        c.place(f);
        plain_library_ran();
        log_capture log;
        EXPECT_FALSE(f.hub->load_plugin("plain_library"));
        std::string line = c.line;
        if (const auto at = line.find('%'); at != std::string::npos) {
            line.replace(at, 1, f.folder().string());
        }
        EXPECT_EQ(log.take(), (std::vector<log_capture::line>{{kError, line}}));
        EXPECT_FALSE(plain_library_ran());
    }
}

// The data folder's "plugin" follows the rule of every name there: its owner's link to what that
// owner owns is the owner's folder; a link to another user's folder is skipped unopened, however
// trustworthy the code there would be.
TEST(PluginRegistry, APluginFolderLinkIsFollowedOnlyToItsOwnersFolder) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the test must run as root to give files to another user";
    }
    constexpr uid_t kNobody = 65534;
    for (const bool foreign : {true, false}) {
        SCOPED_TRACE(foreign ? "another user's folder" : "the owner's own folder");
        registry_fixture f;
        temp_folder elsewhere;
        fs::copy_file(kBuilt / "plain_library.so", elsewhere.path() / "plain_library.so");
        if (foreign) {
            ASSERT_EQ(::chown(elsewhere.path().c_str(), kNobody, kNobody), 0);
        }
        fs::remove(f.folder());
        fs::create_symlink(elsewhere.path(), f.folder());
        plain_library_ran();
        log_capture log;
        // The library registers nothing: whether its code ran tells whether it was loaded.
        EXPECT_FALSE(f.hub->load_plugin("plain_library"));
        EXPECT_EQ(plain_library_ran(), !foreign);
        const auto lines = log.take();
        if (foreign) {
            ASSERT_EQ(lines.size(), 1U);
            EXPECT_EQ(lines[0].severity, kError);
            EXPECT_EQ(lines[0].text, "plugin folder \"" + f.folder().string() + "\" skipped, \"" +
                                         f.folder().string() + "\" is a link to \"" +
                                         elsewhere.path().string() + "\", which another user owns");
        }
    }
}

TEST(PluginRegistry, SecondLibraryOfOneNameKeepsTheFirst) {
    registry_fixture f;
    f.add("takeout_recorder", "takeout_recorder.so");
    f.add("takeout_recorder", "recorder_copy.so");
    log_capture log;
    EXPECT_TRUE(f.hub->load_plugin(""));
    const auto lines = log.take();
    ASSERT_EQ(lines.size(), 2u);
    // The folder's order decides which file comes first.
    const bool copy_first = lines[0].text.find("recorder_copy.so") != std::string::npos;
    const std::string first = copy_first ? "recorder_copy.so" : "takeout_recorder.so";
    const std::string second = copy_first ? "takeout_recorder.so" : "recorder_copy.so";
    EXPECT_EQ(lines[0], (log_capture::line{kInfo, "registered plugin \"" + first +
                                                      "\" for exporter.recorder"}));
    EXPECT_EQ(lines[1], (log_capture::line{kError, "plugin \"" + second +
                                                       "\" already registered for "
                                                       "exporter.recorder"}));

    // The same file again registers nothing and says nothing.
    EXPECT_FALSE(f.hub->load_plugin(fs::path(first).stem().string()));
    EXPECT_TRUE(log.take().empty());
}

// Each scan loads the file it checked, never a library loaded before in its place, however many
// scans ran and whatever was added, unloaded or replaced between them: the descriptor numbers the
// loader sees repeat from scan to scan.
TEST(PluginRegistry, EveryScanLoadsTheFileItChecked) {
    registry_fixture f;
    f.add("takeout_recorder", "takeout_recorder.so");
    f.add("track_copier", "track_copier.so");
    f.add("source_echo", "source_echo.so");
    const std::vector<log_capture::line> registered{
        {kInfo, "registered plugin \"source_echo.so\" for source.echo"},
        {kInfo, "registered plugin \"takeout_recorder.so\" for exporter.recorder"},
        {kInfo, "registered plugin \"track_copier.so\" for tracker.copier"}};
    const log_capture::line marker{
        kError, "invalid plugin \"plain_library.so\", failed to find loader symbol"};
    const auto sorted = [](std::vector<log_capture::line> lines) {
        std::sort(lines.begin(), lines.end(),
                  [](const auto& a, const auto& b) { return a.text < b.text; });
        return lines;
    };
    const auto all_registered = [&] {
        return f.hub->make_plugin_instance<exporter::base>("recorder") != nullptr &&
               f.hub->make_plugin_instance<source::base>("echo") != nullptr &&
               f.tracker_count() == 1u;
    };
    log_capture log;
    ASSERT_TRUE(f.hub->load_plugin(""));
    EXPECT_EQ(sorted(log.take()), registered);
    for (int scan = 0; scan < 4; ++scan) {
        SCOPED_TRACE(scan);
        EXPECT_FALSE(f.hub->load_plugin(""));
        EXPECT_EQ(log.take(), std::vector<log_capture::line>{});
        EXPECT_TRUE(all_registered());
    }

    // A library put in the folder later runs, at each scan that finds it.
    f.add("plain_library", "plain_library.so");
    for (int scan = 0; scan < 3; ++scan) {
        SCOPED_TRACE(scan);
        plain_library_ran();
        EXPECT_FALSE(f.hub->load_plugin(""));
        EXPECT_TRUE(plain_library_ran());
        EXPECT_EQ(log.take(), std::vector<log_capture::line>{marker});
        EXPECT_TRUE(all_registered());
    }

    // Unloaded, one file replaced by another library: the new file is what loads.
    ASSERT_TRUE(f.hub->unload_plugin(""));
    fs::remove(f.folder() / "track_copier.so");
    f.add("takeout_outdated", "track_copier.so");
    log.take();
    for (int scan = 0; scan < 2; ++scan) {
        SCOPED_TRACE(scan);
        EXPECT_EQ(f.hub->load_plugin(""), scan == 0);
        auto expected = scan == 0 ? std::vector<log_capture::line>{registered[0], registered[1]}
                                  : std::vector<log_capture::line>{};
        expected.push_back(marker);
        expected.push_back({kWarn, "plugin version mismatch, version 4.2.0 required"});
        expected.push_back({kWarn, "unsupported plugin type \"track_copier.so\""});
        EXPECT_EQ(sorted(log.take()), sorted(expected));
        EXPECT_NE(f.hub->make_plugin_instance<exporter::base>("recorder"), nullptr);
        EXPECT_EQ(f.tracker_count(), 0u);
    }
}

TEST(PluginRegistry, NeverLoadsFromTheWorkingDirectory) {
    temp_folder elsewhere;
    fs::create_directories(elsewhere.path() / "plugin");
    fs::copy_file(kBuilt / "takeout_recorder.so",
                  elsewhere.path() / "plugin" / "takeout_recorder.so");
    const fs::path previous = fs::current_path();
    fs::current_path(elsewhere.path());
    // The hub puts the working directory on its search path.
    auto hub = make_hub();
    const bool loaded = hub->load_plugin("");
    const bool registered = hub->make_plugin_instance<exporter::base>("recorder") != nullptr;
    fs::current_path(previous);
    EXPECT_FALSE(loaded);
    EXPECT_FALSE(registered);
}

TEST(PluginRegistry, TrackerChainFollowsTheRegistry) {
    registry_fixture f;
    f.add("takeout_recorder", "takeout_recorder.so");
    f.add("track_copier", "track_copier.so");
    ASSERT_TRUE(f.hub->load_plugin(""));
    ASSERT_EQ(f.tracker_count(), 1u);
    const auto first = shared_data_access::trackers(*f.hub);

    // Loading what is registered already changes nothing, the chain included.
    EXPECT_FALSE(f.hub->load_plugin("track_copier"));
    EXPECT_EQ(shared_data_access::trackers(*f.hub), first);

    log_capture log;
    EXPECT_TRUE(f.hub->unload_plugin("TAKEOUT_RECORDER"));
    EXPECT_EQ(log.take(), (std::vector<log_capture::line>{
                              {kInfo, "unregistered plugin \"takeout_recorder\" for "
                                      "exporter.recorder"}}));
    EXPECT_EQ(f.hub->make_plugin_instance<exporter::base>("recorder"), nullptr);
    EXPECT_EQ(f.tracker_count(), 1u);

    // A name that matches nothing: false, the chain rebuilt, the automatic export dropped.
    f.hub->set_auto_export(f.hub->make_plugin_instance<exporter::base>("recorder"), "x.csv");
    ASSERT_TRUE(f.hub->load_plugin("takeout_recorder"));
    f.hub->set_auto_export(f.hub->make_plugin_instance<exporter::base>("recorder"), "x.csv");
    ASSERT_TRUE(shared_data_access::has_auto_export(*f.hub));
    EXPECT_FALSE(f.hub->unload_plugin("nothing"));
    EXPECT_EQ(f.tracker_count(), 1u);
    EXPECT_FALSE(shared_data_access::has_auto_export(*f.hub));

    EXPECT_TRUE(f.hub->unload_plugin(""));
    EXPECT_EQ(f.tracker_count(), 0u);
    EXPECT_FALSE(f.hub->unload_plugin(""));
}

TEST(PluginRegistry, ObjectsOutliveTheirRegistryEntry) {
    registry_fixture f;
    f.add("takeout_recorder", "takeout_recorder.so");
    f.add("track_copier", "track_copier.so");
    f.add("source_echo", "source_echo.so");
    ASSERT_TRUE(f.hub->load_plugin(""));
    auto exporter_object = f.hub->make_plugin_instance<exporter::base>("recorder");
    auto tracker_object = f.hub->make_plugin_instance<tracker::base>("copier");
    auto source_object = f.hub->make_plugin_instance<source::base>("echo");
    ASSERT_TRUE(exporter_object && tracker_object && source_object);
    // An object of another kind is not handed out under that kind.
    EXPECT_EQ(f.hub->make_plugin_instance<tracker::base>("recorder"), nullptr);
    const auto exporters = f.hub->make_plugin_instances<exporter::base>();
    ASSERT_EQ(exporters.size(), 1u);
    EXPECT_EQ(exporters[0]->get_plugin_name(), "recorder");

    ASSERT_TRUE(f.hub->unload_plugin(""));
    // Every object, and what it makes, still runs its library's code (ASan catches an
    // unmapped library).
    auto constructed = exporter_object->construct();
    exporter_object.reset();
    ASSERT_NE(constructed, nullptr);
    EXPECT_EQ(constructed->get_plugin_name(), "recorder");
    EXPECT_EQ(constructed->get_export_options(), "precision=3");
    auto cloned = tracker_object->clone();
    tracker_object.reset();
    ASSERT_NE(cloned, nullptr);
    shared_data::frame_map frame = frame_of({make_node(7)});
    frame[7].values[1] = 0.5;
    EXPECT_TRUE(cloned->update(frame, false, ""));
    EXPECT_EQ(frame[7].values[9], 0.5);
    EXPECT_EQ(frame[7].flags & 0x84u, 0x84u);
    EXPECT_EQ(source_object->error_string(), "no device");
    EXPECT_EQ(source_object->get_api_version(), 100000);
    source_object.reset();
    cloned.reset();
    constructed.reset();
}

TEST(PluginRegistry, DoubleSettingReadsAsLexicalCast) {
    auto hub = make_hub();
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        const char* text;
        bool ok;
        double value;
    } rows[] = {{"2.5", true, 2.5},   {" 2.5", false, 0},      {"2.5x", false, 0},
                {"1e", false, 0},     {"1e+", false, 0},       {"2.", true, 2},
                {"-inf", true, -inf}, {"Infinity", true, inf}, {"+1.5e2", true, 150}};
    for (const auto& r : rows) {
        hub->write_system_nvp("d", r.text);
        double v = -99;
        EXPECT_EQ(hub->read_system_value<double>("d", v), r.ok) << r.text;
        EXPECT_EQ(v, r.ok ? r.value : -99) << r.text;
    }
    for (const char* text : {"nan", "NaN", "-nan", "nan(123)"}) {
        hub->write_system_nvp("d", text);
        double v = 0;
        EXPECT_TRUE(hub->read_system_value<double>("d", v)) << text;
        EXPECT_TRUE(std::isnan(v)) << text;
    }
    double untouched = 3;
    EXPECT_FALSE(hub->read_system_value<double>("absent", untouched));
    EXPECT_EQ(untouched, 3);
}

} // namespace
