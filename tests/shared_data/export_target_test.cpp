// What an export may write: never the take it reads, the open user database or log, or a file of
// the system's own kinds, whatever name or link leads there, for an export asked for and for the
// automatic one after a stopped take.
#include "foundation/log.hpp"
#include "take_files.hpp"

#include <fstream>
#include <gtest/gtest.h>

namespace {

using namespace hub_test;
using config_test::kError;
namespace fs = std::filesystem;
namespace exporter = QTX::veltra::exporter;

// A data folder with the fixture take, the recorder plug-in, the open user database and the
// configuration files a data folder holds, and links and a hard link that lead to them.
class export_targets {
public:
    export_targets() : hub(make_hub()) {
        const fs::path& d = data.path();
        hub->set_take_path(d);
        install_recorder(*hub, d);
        take_file = copy_fixture_take(d);
        take = take_file.parent_path();
        fs::copy_file(VELTRA_USER_DB_TEMPLATE, d / "user.db");
        EXPECT_TRUE(hub->open_database(d / "user.db"));
        fs::create_directories(d / "default");
        std::ofstream(d / "default" / "configuration.json") << "{\"type\": \"node\"}";
        std::ofstream(d / "bootstrap.lua") << "return true";
        std::ofstream(d / "old.csv") << "old";
        fs::create_directories(d / "other");
        std::ofstream(d / "other" / "data.vStream-save") << "kept";
        std::ofstream(take / "take.vTake.damaged-1") << "kept";
        fs::create_symlink(take / "data.vStream", d / "linked.csv");
        fs::create_symlink(d / "default" / "configuration.json", d / "settings.csv");
        fs::create_symlink(take, d / "via");
        fs::create_hard_link(take_file, d / "hard.csv");
    }
    ~export_targets() { hub->close_database(); }

    bool export_to(const fs::path& target) {
        auto recorder = hub->make_plugin_instance<exporter::base>("recorder");
        return hub->export_take(take_file, target, "", 0, recorder);
    }

    temp_folder data;
    std::shared_ptr<shared_data> hub;
    fs::path take_file;
    fs::path take;
};

TEST(ExportTarget, TheTakeTheDatabaseAndTheSystemsOwnFilesAreRefused) {
    export_targets f;
    const fs::path& d = f.data.path();
    const std::string kind = "an export never writes a file of the system's own kind ";
    const struct {
        fs::path target;
        std::string refusal; // empty: the export is written
    } rows[] = {
        {f.take_file, "it is the take's information file"},
        {f.take / "data.vStream", "it is the take's stream file"},
        {f.take / "configuration.vNode", "it is the take's configuration file"},
        {f.take / "data.vStream-save", "it is the backup of the take's stream file"},
        {d / "user.db", "it is the open user database"},
        {d / "user.db-journal", "it is a file of the open user database"},
        // Links, a folder reached through a link, a second name of the same file.
        {d / "linked.csv", "it is the take's stream file"},
        {d / "via" / "take.vTake", "it is the take's information file"},
        {d / "hard.csv", "it is the take's information file"},
        {d / "settings.csv", kind + "\".json\""},
        // Files of the system's kinds, there or not yet.
        {f.take / "playback.vNode", kind + "\".vNode\""},
        {d / "other.vTake", kind + "\".vTake\""},
        {d / "new.vStream", kind + "\".vStream\""},
        {d / "copy.db", kind + "\".db\""},
        {d / "default" / "configuration.json", kind + "\".json\""},
        {d / "SOURCE.XML", kind + "\".XML\""},
        {d / "bootstrap.lua", kind + "\".lua\""},
        // What any take keeps beside its files: the only copies of what they hold.
        {d / "other" / "data.vStream-save", "it is a copy a take keeps"},
        {f.take / "take.vTake.damaged-1", "it is a copy a take keeps"},
        {d / "notes.damaged-12", "it is a copy a take keeps"},
        {d / "notes.damaged-x.csv", ""},
        // Exports of their own kind, beside the take too (as the automatic export writes them).
        {d / "old.csv", ""},
        {d / "new.csv", ""},
        {f.take / "take.csv", ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.target.string());
        std::error_code ec;
        const bool existed = fs::exists(fs::symlink_status(r.target, ec));
        const std::string before = file_bytes(r.target);
        log_capture log;
        const bool written = f.export_to(r.target);
        const auto lines = log.take();
        if (r.refusal.empty()) {
            EXPECT_TRUE(written);
            EXPECT_EQ(recorded(r.target)["frames"], "1000");
            EXPECT_TRUE(lines.empty()) << lines.front();
            continue;
        }
        EXPECT_FALSE(written);
        EXPECT_EQ(fs::exists(fs::symlink_status(r.target, ec)), existed);
        EXPECT_EQ(file_bytes(r.target), before);
        EXPECT_TRUE(temporary_names(r.target.parent_path()).empty());
        EXPECT_EQ(lines, (std::vector<log_capture::line>{
                             {kError, "failed to export take \"" + f.take_file.string() +
                                          "\" to \"" + r.target.string() + "\", " + r.refusal}}));
    }
    // The take and the database are whole: the take exports, the database answers.
    EXPECT_TRUE(f.export_to(d / "after.csv"));
    EXPECT_EQ(recorded(d / "after.csv")["read"], "1000");
    std::string version;
    EXPECT_TRUE(f.hub->read_system_value<std::string>("version", version));
}

// The open log file is refused too; its lines then go to the file, not to the host.
TEST(ExportTarget, TheOpenLogFileIsRefused) {
    export_targets f;
    const fs::path log_file = f.data.path() / "veltra.log";
    auto& system_log = QTX::log::log::system_log();
    ASSERT_TRUE(system_log.open(log_file.string(), false));
    const bool written = f.export_to(log_file);
    system_log.close();
    EXPECT_FALSE(written);
    const std::string text = file_bytes(log_file);
    EXPECT_TRUE(text.starts_with("{")) << text;
    EXPECT_NE(text.find("\", it is the log file"), std::string::npos) << text;
}

// The automatic export after a stopped take follows the same rule.
TEST(ExportTarget, TheAutomaticExportIsRefusedTheSameWay) {
    export_targets f;
    QTX::veltra::take::info info;
    ASSERT_TRUE(info.load(f.take_file));
    auto recorder = f.hub->make_plugin_instance<exporter::base>("recorder");
    log_capture log;
    EXPECT_FALSE(
        f.hub->cleanup_and_export_take(info, "{path}/{date}/{number}/data.vStream", recorder));
    // The clean-up before the export may rewrite the stream; the export never does.
    EXPECT_FALSE(file_bytes(f.take / "data.vStream").starts_with("name="));
    EXPECT_EQ(log.take(), (std::vector<log_capture::line>{
                              {kError, "failed to export take \"" + f.take_file.string() +
                                           "\" to \"" + (f.take / "data.vStream").string() +
                                           "\", it is the take's stream file"}}));
    EXPECT_TRUE(f.hub->cleanup_and_export_take(info, "{path}/{date}/{number}/take.csv", recorder));
    EXPECT_EQ(recorded(f.take / "take.csv")["frames"], "1000");
}

} // namespace
