// A name walked and held is used where it was walked, whatever stands on the way afterwards:
// between the walk and the use the folder holding the file is moved away and a chain of links
// to another user's files is put in its place, or the file itself is replaced by such a chain.
// A save, an export (its temporary file too), a load, the log, the user database and the copy
// of its template each either land in the folder walked or answer false with the cause; outside
// nothing is made or changed.
#include "configuration/path_search.hpp"
#include "foundation/another_user.hpp"
#include "foundation/log.hpp"
#include "manager/database_template.hpp"
#include "manager_fixture.hpp"
#include "shared_data/plugin/exporter_base.hpp"
#include "shared_data/shared_data.hpp"
#include "shared_data/take_files.hpp"

#include <functional>
#include <map>
#include <optional>
#include <sys/stat.h>

namespace {

using manager_test::manager_fixture;
using QTX::veltra::held_lookup;
using QTX::veltra::shared_data;
namespace fs = std::filesystem;

constexpr const char* kLog = "{\"type\": \"log\", \"items\": [\n]}";
constexpr const char* kRig = R"({"type": "node", "id": "default", "items": [
    {"type": "node", "id": "Hips", "source": "file://none"}]})";
// Stands for a copy of the template user database.
constexpr const char* kDatabase = "(the template)";

// What a folder holds: each name and, for a file, its size and a digest of its bytes (a link:
// where it leads).
std::map<std::string, std::string> contents(const fs::path& folder) {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const fs::path& p = entry.path();
        const std::string bytes = hub_test::file_bytes(p);
        out[p.filename().string()] = fs::is_symlink(entry.symlink_status())
                                         ? "-> " + fs::read_symlink(p).string()
                                         : std::to_string(bytes.size()) + " bytes, digest " +
                                               std::to_string(std::hash<std::string>{}(bytes));
    }
    return out;
}

enum class swap { folder, file };

// What the uses of the table reach.
struct swap_context {
    shared_data* hub = nullptr;
    fs::path take_file;
    fs::path installation;
};

struct swap_case {
    const char* what;
    // The file below "docs", and what it holds before the walk (null: nothing is there).
    const char* leaf;
    const char* before;
    // Whether the use lands in the walked folder when the file itself is swapped (else it is
    // refused); with the folder swapped it always lands, the folder being the one held.
    bool lands_past_a_swapped_file;
    // The use of the name held; false with why in `cause` when it is refused and says so
    // only there (the others log their lines).
    std::function<bool(swap_context&, const held_lookup&, std::string& cause)> use;
    // What the use left in the file of the walked folder.
    std::function<bool(swap_context&, const fs::path&)> landed;
};

class swap_table : public manager_fixture {
protected:
    void SetUp() override {
        manager_fixture::SetUp();
        hub = core->get_shared_data().get();
        outside = root / "outside";
        fs::create_directories(outside);
        for (const char* name : {"places.xml", "out.csv", "rig.json", "log.json"}) {
            std::ofstream(outside / name) << "another user's " << name;
        }
        fs::copy_file(VELTRA_USER_DB_TEMPLATE, outside / "user.db");
        // Where the service runs as root: another user's files indeed.
        test_support::give_to_another_user(outside);
        installation = root / "installation";
        fs::create_directories(installation);
        fs::copy_file(VELTRA_USER_DB_TEMPLATE, installation / "template.db");
        ASSERT_TRUE(core->command_set_search_path(installation.string()));
        hub_test::install_recorder(*hub, data);
        context = {hub, hub_test::copy_fixture_take(data), installation};
        capture->take();
    }

    // After the walk: the folder "docs" moved to "docs.moved" and a chain of two links to the
    // outside folder put at its name, or the file in it moved aside and a chain to the outside
    // file of its name put in its place. The folder the walk held, where the use must land.
    fs::path swap_after_walk(swap how, const std::string& leaf) {
        const fs::path docs = data / "docs";
        if (how == swap::folder) {
            fs::rename(docs, data / "docs.moved");
            fs::create_directory_symlink(outside, data / "hop");
            fs::create_directory_symlink("hop", docs);
            return data / "docs.moved";
        }
        if (fs::exists(fs::symlink_status(docs / leaf))) {
            fs::rename(docs / leaf, docs / (leaf + ".moved"));
        }
        fs::create_symlink(outside / leaf, data / "hop");
        fs::create_symlink("../hop", docs / leaf);
        return docs;
    }

    void run_case(const swap_case& c, swap how) {
        fs::create_directories(data / "docs");
        if (c.before == kDatabase) {
            fs::copy_file(VELTRA_USER_DB_TEMPLATE, data / "docs" / c.leaf);
        } else if (c.before != nullptr) {
            write("docs/" + std::string(c.leaf), c.before);
        }
        const auto outside_before = contents(outside);
        std::string extension;
        const auto held = c.before != nullptr
                              ? hub->hold_file("docs/" + std::string(c.leaf))
                              : hub->hold_path("docs/" + std::string(c.leaf), true, extension);
        ASSERT_TRUE(held.has_value());
        const fs::path walked = swap_after_walk(how, c.leaf);
        std::string cause;
        const bool done = c.use(context, *held, cause);
        for (const auto& l : capture->take()) {
            if (l.severity == config_test::kError || l.severity == config_test::kWarn) {
                cause = l.text;
            }
        }
        const bool lands = how == swap::folder || c.lands_past_a_swapped_file;
        EXPECT_EQ(done, lands) << cause;
        if (lands) {
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(walked / c.leaf)));
            EXPECT_TRUE(c.landed(context, walked / c.leaf));
        } else {
            EXPECT_FALSE(cause.empty());
        }
        EXPECT_EQ(contents(outside), outside_before);
        QTX::log::log::system_log().close();
        hub->close_database();
        for (const char* name : {"docs", "docs.moved", "hop"}) {
            fs::remove_all(data / name);
        }
    }

    shared_data* hub = nullptr;
    fs::path outside;
    fs::path installation;
    swap_context context;
};

TEST_F(swap_table, a_name_is_used_where_it_was_walked_or_refused_with_the_cause) {
    const swap_case cases[] = {
        {"a save", "places.xml", "old", true,
         [](swap_context& f, const held_lookup& held, std::string&) {
             return f.hub->write_document(held, "<saved/>");
         },
         [](swap_context&, const fs::path& file) {
             return hub_test::file_bytes(file) == "<saved/>";
         }},
        {"an export and its temporary file", "out.csv", nullptr, true,
         [](swap_context& f, const held_lookup& held, std::string&) {
             auto recorder = f.hub->make_plugin_instance<QTX::veltra::exporter::base>("recorder");
             return f.hub->export_take(f.take_file, held, "", 0, recorder);
         },
         [](swap_context&, const fs::path& file) {
             return hub_test::recorded(file)["frames"] == "1000" &&
                    hub_test::temporary_names(file.parent_path()).empty();
         }},
        {"a load", "rig.json", kRig, false,
         [](swap_context& f, const held_lookup& held, std::string&) {
             QTX::veltra::configuration_node_value hips;
             return f.hub->load_configuration(held, true) && f.hub->get_configuration("Hips", hips);
         },
         [](swap_context&, const fs::path& file) { return hub_test::file_bytes(file) == kRig; }},
        {"the log", "log.json", kLog, false,
         [](swap_context& f, const held_lookup& held, std::string& cause) {
             return f.hub->open_system_log(held, false, cause);
         },
         [](swap_context&, const fs::path& file) {
             QTX::log::log::system_log().close();
             return hub_test::file_bytes(file).starts_with("{\"type\": \"log\"");
         }},
        {"the user database", "user.db", kDatabase, false,
         [](swap_context& f, const held_lookup& held, std::string&) {
             return f.hub->replace_database(held) &&
                    f.hub->write_system_nvp("export_type", "walked");
         },
         [](swap_context& f, const fs::path& file) {
             f.hub->close_database();
             return hub_test::file_bytes(file).find("walked") != std::string::npos;
         }},
        {"the template copy", "user.db", nullptr, true,
         [](swap_context& f, const held_lookup& held, std::string&) {
             const auto from = f.hub->hold_file((f.installation / "template.db").string());
             return from && QTX::veltra::copy_database_template(*from, held);
         },
         [](swap_context&, const fs::path& file) {
             struct stat facts {};
             return hub_test::file_bytes(file) == hub_test::file_bytes(VELTRA_USER_DB_TEMPLATE) &&
                    ::stat(file.c_str(), &facts) == 0 && (facts.st_mode & 07777) == 0600;
         }},
    };
    for (const swap_case& c : cases) {
        for (const swap how : {swap::folder, swap::file}) {
            SCOPED_TRACE(std::string(c.what) +
                         (how == swap::folder ? ", its folder swapped" : ", the file swapped"));
            run_case(c, how);
        }
    }
}

} // namespace
