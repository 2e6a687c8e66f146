// The hub's search path over a folder tree with symbolic links.
#include "hub_fixture.hpp"

#include <atomic>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

namespace {

using namespace hub_test;
namespace fs = std::filesystem;

// data/ with a file and conf/S/F, takes/one and takes/two, and link -> data.
class SearchPath : public ::testing::Test {
protected:
    void SetUp() override {
        // The tests compare paths exactly with the canonical ones the hub returns, so a link on
        // the way to the temporary folder must be resolved here.
        root = fs::canonical(folder.path());
        for (const char* d : {"data/conf/S", "data/sub", "takes/one", "takes/two"}) {
            fs::create_directories(root / d);
        }
        for (const char* f :
             {"data/file.txt", "data/conf/S/F.json", "data/sub/F.json", "takes/one/take.vTake"}) {
            std::ofstream(root / f) << "x";
        }
        // A second name for data, to show where the hub resolves links and where it keeps the
        // caller's spelling.
        fs::create_directory_symlink(root / "data", root / "link");
        hub = make_hub();
    }

    // Declared before the hub, so it is destroyed after it and the tree outlives its user.
    temp_folder folder;
    fs::path root;
    std::shared_ptr<shared_data> hub;
};

TEST_F(SearchPath, NewHubSearchesTheWorkingFolder) {
    EXPECT_EQ(hub->get_search_path(), std::vector<fs::path>{fs::current_path()});
}

TEST_F(SearchPath, FoldersAreKeptOnceInCanonicalForm) {
    // Four entries leave two: the empty one is dropped, link resolves to data, which is already
    // listed, and missing stays although no such folder exists.
    ASSERT_TRUE(hub->set_search_path({root / "data", "", root / "link", root / "missing"}));
    EXPECT_EQ(hub->get_search_path(), (std::vector<fs::path>{root / "data", root / "missing"}));
    fs::path out;
    ASSERT_TRUE(hub->file_exists("file.txt", out));
    EXPECT_EQ(out, root / "data/file.txt");
    EXPECT_FALSE(hub->file_exists("sub", out)) << "a folder passed as a file";
    ASSERT_TRUE(hub->folder_exists("sub", out));
    // The file does exist at that place, so the refusal comes from leaving data, not from a failed
    // lookup.
    EXPECT_FALSE(hub->file_exists("../takes/one/take.vTake", out)) << "a name left the roots";
    ASSERT_TRUE(hub->file_relative((root / "link/sub/F.json").string(), out));
    EXPECT_EQ(out, fs::path("sub/F.json"));

    // An empty list is answered with false but still takes effect: the old folders are gone and
    // the working folder does not come back.
    EXPECT_FALSE(hub->set_search_path({}));
    EXPECT_TRUE(hub->get_search_path().empty());
    EXPECT_FALSE(hub->file_exists("file.txt", out));
}

TEST_F(SearchPath, TakeFolderStandsFirstAndTheNextReplacesIt) {
    ASSERT_TRUE(hub->set_search_path({root / "data"}));
    ASSERT_TRUE(hub->set_take_path(root / "takes/one"));
    EXPECT_EQ(hub->get_search_path(), (std::vector<fs::path>{root / "takes/one", root / "data"}));
    fs::path out;
    ASSERT_TRUE(hub->file_exists("take.vTake", out));
    // take.vTake exists only in takes/one, so the lookup below fails once takes/two has taken its
    // place.
    ASSERT_TRUE(hub->set_take_path(root / "takes/two"));
    EXPECT_EQ(hub->get_search_path(), (std::vector<fs::path>{root / "takes/two", root / "data"}));
    EXPECT_FALSE(hub->file_exists("take.vTake", out));
    // With a take folder an empty list still leaves the take folder.
    EXPECT_TRUE(hub->set_search_path({}));
    EXPECT_EQ(hub->get_search_path(), std::vector<fs::path>{root / "takes/two"});
}

// A place for something to be made: it need not exist, an existing entry must be of the kind
// asked for, and it must lie under a root; may_be_missing also wants a missing file's folder.
TEST_F(SearchPath, PathValidTakesPlacesThatNeedNotExist) {
    ASSERT_TRUE(hub->set_search_path({root / "data"}));
    const struct {
        std::string name;
        bool is_file, may_be_missing, ok;
        // Expected in lower case and without the dot, so new.BVH gives "bvh"; empty for folders
        // and refused names.
        const char* extension;
        // The accepted place keeps the spelling it was asked by: link/new.txt lies under data
        // through the link, yet comes back with link in it.
        fs::path out;
    } rows[] = {
        {"new.BVH", true, false, true, "bvh", root / "data/new.BVH"},
        {"new.BVH", true, true, true, "bvh", root / "data/new.BVH"},
        {"file.txt", true, false, true, "txt", root / "data/file.txt"},
        {"nowhere/new.csv", true, false, true, "csv", root / "data/nowhere/new.csv"},
        {"nowhere/new.csv", true, true, false, "", {}},
        {"sub", true, false, false, "", {}},
        {"file.txt", false, false, false, "", {}},
        {"sub", false, false, true, "", root / "data/sub"},
        {"newdir", false, false, true, "", root / "data/newdir"},
        {"nowhere/newdir", false, true, true, "", root / "data/nowhere/newdir"},
        {"../outside.txt", true, false, false, "", {}},
        {(root / "takes/new.txt").string(), true, false, false, "", {}},
        {(root / "link/new.txt").string(), true, true, true, "txt", root / "link/new.txt"},
    };
    for (const auto& r : rows) {
        // Fresh for each row, so a refused name must leave both results empty.
        fs::path out;
        std::string extension;
        EXPECT_EQ(hub->path_valid(r.name, out, r.is_file, extension, r.may_be_missing), r.ok)
            << r.name << " " << r.is_file << r.may_be_missing;
        EXPECT_EQ(out, r.out) << r.name;
        EXPECT_EQ(extension, r.extension) << r.name;
    }
}

TEST_F(SearchPath, ConfigurationFilesLookInTheConfiguredSubFolderFirst) {
    ASSERT_TRUE(hub->set_search_path({root / "data"}));
    fs::path out;
    ASSERT_TRUE(hub->config_file_exists("sub/F.json", out));
    EXPECT_EQ(out, root / "data/sub/F.json");

    // The name's own folder now gives way to conf/S. Both F.json files exist, so the result shows
    // which place is tried first.
    hub->write_system_nvp("kavrel_conf", "S");
    ASSERT_TRUE(hub->config_file_exists("sub/F.json", out));
    EXPECT_EQ(out, root / "data/conf/S/F.json");

    // With {PATH} filled by S and {Name} by F.json this becomes conf/S/../../sub/F.json, which is
    // sub/F.json under data. No elsewhere folder exists, so only the pattern can find the file.
    hub->write_system_nvp("kavrel_conf_path", "conf/{PATH}/../../sub/{Name}");
    ASSERT_TRUE(hub->config_file_exists("elsewhere/F.json", out));
    // Made canonical before comparing, since the result may still hold the pattern's ".." steps.
    EXPECT_EQ(fs::canonical(out), root / "data/sub/F.json");
    EXPECT_FALSE(hub->config_file_exists("elsewhere/G.json", out));
}

TEST_F(SearchPath, LookupsNeverSeeAnEmptyListWhileItIsRebuilt) {
    ASSERT_TRUE(hub->set_search_path({root / "data"}));
    std::atomic<bool> stop{false};
    std::atomic<int> misses{0};
    std::thread reader([&] {
        fs::path out;
        // Every list set below contains data, directly or through link, so a miss can only mean
        // that a lookup saw a list still being built.
        while (!stop) {
            if (!hub->file_exists("file.txt", out)) {
                ++misses;
            }
        }
    });
    for (int i = 0; i < 300; ++i) {
        hub->set_search_path({root / "link", root / "takes/one", root / "data"});
    }
    // Must come before the join, as the reader loops until it sees the flag.
    stop = true;
    reader.join();
    EXPECT_EQ(misses, 0);
}

} // namespace
