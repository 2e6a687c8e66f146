// A take folder that the data folder's owner moves away during the recording, with a folder of
// links to files outside put in its place: the stop writes the take where it now lies, through
// the folder it made and held, and nothing the links name is changed or made.
#include "foundation/another_user.hpp"
#include "take_files.hpp"
#include "take_fixture.hpp"
#include "takes/info/take_info.hpp"

#include <gtest/gtest.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace hub_test;
namespace fs = std::filesystem;
namespace take = QTX::veltra::take;

// The names in a folder.
std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// Files outside the data folder, as the owner's links will name them: what they hold, kept to
// compare after the stop.
struct outside_files {
    temp_folder folder;
    std::map<std::string, std::string> bytes;

    void write(const std::string& name, const std::string& text, mode_t mode) {
        std::ofstream(folder.path() / name) << text;
        fs::permissions(folder.path() / name, static_cast<fs::perms>(mode));
        bytes[name] = text;
    }
    // Unchanged, and nothing beside them.
    void expect_untouched() const {
        std::set<std::string> expected;
        for (const auto& [name, text] : bytes) {
            expected.insert(name);
            EXPECT_EQ(file_bytes(folder.path() / name), text) << name;
        }
        EXPECT_EQ(names_in(folder.path()), expected);
    }
};

TEST(TakeFolderSwap, AStopWritesTheTakeWhereItsFolderWasMovedAndNothingTheLinksName) {
    const bool as_root = test_support::can_give_files_away();
    const struct {
        const char* what;
        // The outside files belong to root (only where the test runs as root): links the data
        // folder's owner may not follow; else to that owner, whose links a walk would follow.
        bool root_files;
    } cases[] = {
        {"links to root's files in a root-only folder", true},
        {"links to files of the data folder's owner", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.root_files && !as_root) {
            std::cout << "skipped: " << c.what
                      << " needs root, to give the data folder to another user\n";
            continue;
        }
        take_session s;
        const fs::path data = s.data.path();
        // Where the test runs as root the data folder belongs to another user, the issue's
        // attacker; elsewhere to the test itself.
        if (as_root) {
            ASSERT_TRUE(test_support::give_to_another_user(data));
        }
        outside_files outside;
        ::chmod(outside.folder.path().c_str(), 0700);
        outside.write("victim.txt", "root's own words\n", 0600);
        if (!c.root_files && as_root) {
            ASSERT_TRUE(test_support::give_to_another_user(outside.folder.path()));
        }
        frame_source source(s.hub, s.keys);

        ASSERT_TRUE(s.hub->start_take("swapped", ""));
        ASSERT_TRUE(wait_for([&] { return s.hub->get_take_info().num_frame >= 5; }));
        const fs::path working = s.hub->get_take_info().working;
        const fs::path relative = working.lexically_relative(data / "take");

        // The owner's swap: the take tree moved away, a chain of folders in its place whose
        // take files are links to the files outside (one of them not there yet).
        fs::rename(data / "take", data / "take.moved");
        fs::create_directories(working);
        fs::create_symlink(outside.folder.path() / "victim.txt", working / "take.vTake");
        fs::create_symlink(outside.folder.path() / "new.json", working / "configuration.vNode");
        if (as_root) {
            ASSERT_TRUE(test_support::give_to_another_user(data / "take"));
        }

        EXPECT_TRUE(s.hub->stop_take());
        ASSERT_TRUE(drain_jobs(*s.hub));

        outside.expect_untouched();
        EXPECT_EQ(names_in(working), (std::set<std::string>{"take.vTake", "configuration.vNode"}));
        EXPECT_TRUE(fs::is_symlink(working / "take.vTake"));
        EXPECT_TRUE(fs::is_symlink(working / "configuration.vNode"));

        // The take is whole where it now lies.
        const fs::path moved = data / "take.moved" / relative;
        take::info saved;
        ASSERT_TRUE(saved.load(moved / "take.vTake"));
        EXPECT_EQ(saved.name, "swapped");
        EXPECT_GE(saved.num_frame, 5u);
        EXPECT_EQ(saved.num_frame, s.hub->get_take_info().num_frame);
        EXPECT_FALSE(file_bytes(moved / "configuration.vNode").empty());
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(moved / "data.vStream")));
        EXPECT_TRUE(temporary_names(moved).empty());
    }
}

// The data folder's owner may keep the takes elsewhere through a link of theirs for "take": the
// take folder is made and written where it leads.
TEST(TakeFolderSwap, TheOwnersLinkForTakesIsFollowed) {
    take_session s;
    temp_folder elsewhere;
    fs::create_directory_symlink(elsewhere.path(), s.data.path() / "take");
    frame_source source(s.hub, s.keys);
    ASSERT_TRUE(s.hub->start_take("", ""));
    ASSERT_TRUE(wait_for([&] { return s.hub->get_take_info().num_frame >= 5; }));
    ASSERT_TRUE(s.hub->stop_take());
    ASSERT_TRUE(drain_jobs(*s.hub));
    const fs::path relative =
        s.hub->get_take_info().working.lexically_relative(s.data.path() / "take");
    take::info saved;
    ASSERT_TRUE(saved.load(elsewhere.path() / relative / "take.vTake"));
    EXPECT_EQ(saved.num_frame, s.hub->get_take_info().num_frame);
    EXPECT_TRUE(fs::is_regular_file(elsewhere.path() / relative / "data.vStream"));
}

} // namespace
