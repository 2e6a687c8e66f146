#include "another_user.hpp"
#include "foundation/folder_walk.hpp"
#include "foundation/whole_file.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace QTX::veltra {
namespace {

class FolderWalk : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/veltra-walk-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        base_ = pattern;
        root_ = base_ / "data";
        fs::create_directories(root_ / "a" / "b");
        fs::create_directories(base_ / "elsewhere" / "sub");
        write(root_ / "a" / "b" / "f.txt", "deep");
        write(root_ / "top.txt", "top");
        write(base_ / "elsewhere" / "sub" / "g.txt", "elsewhere");
        write(base_ / "elsewhere" / "h.txt", "beside");
        std::string refusal;
        start_ = open_start_folder(root_.string(), refusal);
        ASSERT_TRUE(start_.is_open()) << refusal;
    }
    void TearDown() override { fs::remove_all(base_); }

    static void write(const fs::path& path, const std::string& text) {
        std::ofstream(path) << text;
    }

    std::optional<held_name> walk(std::string_view name, std::string& refusal,
                                  walk_options options = {}) {
        const std::string shown = root_.string();
        options.shown = shown;
        return walk_below(start_, name, options, refusal);
    }

    // What the held name's file holds, read through its folder descriptor.
    static std::string read_held(const held_name& name) {
        const int fd = ::openat(name.folder.get(), name.leaf.c_str(), O_RDONLY | O_NOFOLLOW);
        if (fd < 0) {
            return "<unopened>";
        }
        std::string text(64, '\0');
        const ssize_t got = ::read(fd, text.data(), text.size());
        ::close(fd);
        text.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
        return text;
    }

    fs::path base_;
    fs::path root_;
    open_descriptor start_;
};

TEST_F(FolderWalk, ReachesWhatTheNameAndTheOwnersLinksLeadTo) {
    fs::create_symlink("a", root_ / "link_a");
    fs::create_symlink(root_ / "a" / "b", root_ / "a" / "link_b");
    fs::create_symlink("f.txt", root_ / "a" / "b" / "link_f");
    fs::create_symlink(base_ / "elsewhere" / "sub", root_ / "out");
    fs::create_symlink("link_a", root_ / "link_link");
    fs::create_symlink("../elsewhere/h.txt", root_ / "beside");
    struct row {
        const char* name;
        const char* text;
    };
    for (const row& r : {row{"a/b/f.txt", "deep"}, row{"./a//b/./f.txt", "deep"},
                         row{"link_a/b/f.txt", "deep"}, row{"a/link_b/f.txt", "deep"},
                         row{"a/b/link_f", "deep"}, row{"link_link/link_b/link_f", "deep"},
                         row{"out/g.txt", "elsewhere"}, row{"beside", "beside"},
                         row{"a/../top.txt", "top"}, row{"link_a/b/../../top.txt", "top"}}) {
        std::string refusal;
        const auto held = walk(r.name, refusal);
        ASSERT_TRUE(held) << r.name << ": " << refusal;
        ASSERT_TRUE(held->facts) << r.name;
        EXPECT_TRUE(S_ISREG(held->facts->st_mode)) << r.name;
        EXPECT_EQ(read_held(*held), r.text) << r.name;
    }
    // What a link led to is a place of its own: ".." from there leaves it, as it leaves the
    // start folder.
    std::string refusal;
    EXPECT_FALSE(walk("out/../h.txt", refusal));
    EXPECT_NE(refusal.find("leads out of"), std::string::npos) << refusal;
}

TEST_F(FolderWalk, RefusesWhatLeadsOutOrCannotBeReached) {
    write(root_ / "file", "x");
    struct row {
        const char* name;
        const char* cause;
    };
    for (const row& r :
         {row{"../elsewhere/h.txt", "leads out of"}, row{"a/../../elsewhere/h.txt", "leads out of"},
          row{"missing/f.txt", "cannot be reached"}, row{"file/f.txt", "is no folder"}}) {
        std::string refusal;
        EXPECT_FALSE(walk(r.name, refusal)) << r.name;
        EXPECT_NE(refusal.find(r.cause), std::string::npos) << r.name << ": " << refusal;
    }
}

TEST_F(FolderWalk, AMissingLastPartIsHeldInItsFolderUnlessItMustExist) {
    std::string refusal;
    const auto held = walk("a/b/new.json", refusal);
    ASSERT_TRUE(held) << refusal;
    EXPECT_FALSE(held->facts);
    EXPECT_EQ(held->leaf, "new.json");
    walk_options must_exist;
    must_exist.may_be_missing = false;
    EXPECT_FALSE(walk("a/b/new.json", refusal, must_exist));
    // A link made for a file still to come leads into the folder it would be made in.
    fs::create_symlink(base_ / "elsewhere" / "later.json", root_ / "later");
    const auto later = walk("later", refusal);
    ASSERT_TRUE(later) << refusal;
    EXPECT_EQ(later->leaf, "later.json");
    EXPECT_FALSE(later->facts);
}

TEST_F(FolderWalk, ALastLinkIsHeldItselfWhenNotToBeFollowed) {
    fs::create_symlink("top.txt", root_ / "link");
    std::string refusal;
    walk_options the_link;
    the_link.follow_last = false;
    const auto held = walk("link", refusal, the_link);
    ASSERT_TRUE(held) << refusal;
    ASSERT_TRUE(held->facts);
    EXPECT_TRUE(S_ISLNK(held->facts->st_mode));
    EXPECT_EQ(held->leaf, "link");
}

TEST_F(FolderWalk, EndsOnAFolderWithItsParentHeld) {
    std::string refusal;
    const auto held = walk("a/b", refusal);
    ASSERT_TRUE(held) << refusal;
    EXPECT_EQ(held->leaf, "b");
    EXPECT_TRUE(held->folder.is_open());
    EXPECT_TRUE(S_ISDIR(held->facts->st_mode));
    const auto itself = walk("", refusal);
    ASSERT_TRUE(itself) << refusal;
    EXPECT_TRUE(itself->leaf.empty());
    EXPECT_TRUE(itself->object.is_open());
}

// What was walked stays what is used: a folder renamed away and a link put in its place after
// the walk change nothing for the holder.
TEST_F(FolderWalk, AHeldNameOutlivesAFolderSwappedAfterTheWalk) {
    std::string refusal;
    const auto held = walk("a/b/f.txt", refusal);
    ASSERT_TRUE(held) << refusal;
    fs::rename(root_ / "a", root_ / "a.moved");
    fs::create_directories(root_ / "a");
    fs::create_symlink(base_ / "elsewhere" / "sub", root_ / "a" / "b");
    EXPECT_EQ(read_held(*held), "deep");
    const std::string through = name_through(*held);
    ASSERT_FALSE(through.empty());
    std::ifstream by_name(through);
    std::string text;
    by_name >> text;
    EXPECT_EQ(text, "deep");
}

TEST_F(FolderWalk, LinksOfAnotherUserOrToAnotherUsersFilesAreRefused) {
    if (!test_support::can_give_files_away()) {
        GTEST_SKIP() << "only root can give files to another user";
    }
    fs::create_directories(base_ / "theirs");
    write(base_ / "theirs" / "secret", "secret");
    ASSERT_TRUE(test_support::give_to_another_user(base_ / "theirs"));
    fs::create_symlink(base_ / "theirs" / "secret", root_ / "to_file");
    fs::create_symlink(base_ / "theirs", root_ / "to_folder");
    fs::create_symlink(base_ / "theirs" / "later", root_ / "to_new");
    fs::create_symlink("top.txt", root_ / "a" / "planted");
    ASSERT_TRUE(test_support::give_to_another_user(root_ / "a" / "planted"));
    // A chain whose second link another user made.
    fs::create_symlink("a/planted", root_ / "chain");
    struct row {
        const char* name;
        const char* cause;
    };
    for (const row& r : {row{"to_file", "which another user owns"},
                         row{"to_folder/secret", "which another user owns"},
                         row{"to_new", "which another user owns"}, row{"a/planted", "did not make"},
                         row{"chain", "did not make"}}) {
        std::string refusal;
        EXPECT_FALSE(walk(r.name, refusal)) << r.name;
        EXPECT_NE(refusal.find(r.cause), std::string::npos) << r.name << ": " << refusal;
    }
    // Links of the system's own on the way a trusted link's text takes are followed.
    fs::create_directories(base_ / "mine" / "real");
    write(base_ / "mine" / "real" / "x", "mine");
    fs::create_symlink("real", base_ / "mine" / "alias");
    ASSERT_TRUE(test_support::give_to_another_user(base_ / "mine" / "alias"));
    fs::create_symlink(base_ / "mine" / "alias" / "x", root_ / "through_alias");
    std::string refusal;
    const auto held = walk("through_alias", refusal);
    ASSERT_TRUE(held) << refusal;
    EXPECT_EQ(read_held(*held), "mine");
}

TEST_F(FolderWalk, ALoopOfLinksIsRefused) {
    fs::create_symlink("loop2", root_ / "loop1");
    fs::create_symlink("loop1", root_ / "loop2");
    std::string refusal;
    EXPECT_FALSE(walk("loop1/x", refusal));
    EXPECT_NE(refusal.find("cannot be followed"), std::string::npos) << refusal;
    // A chain is followed as far as the system follows one, and no further.
    fs::create_symlink("top.txt", root_ / "chain0");
    for (int i = 1; i <= 40; ++i) {
        fs::create_symlink("chain" + std::to_string(i - 1), root_ / ("chain" + std::to_string(i)));
    }
    for (const char* name : {"chain39", "chain40"}) {
        SCOPED_TRACE(name);
        std::error_code error;
        EXPECT_EQ(walk(name, refusal).has_value(), fs::exists(root_ / name, error)) << refusal;
    }
}

// A document saved through a held name lands in the folder that was walked, whatever was swapped
// in at its path since, and a file replaced after the walk is not read in its place.
TEST_F(FolderWalk, HeldNamesAreReadAndReplacedWhereTheyWereWalked) {
    std::string refusal;
    const auto saved = walk("a/b/new.json", refusal);
    ASSERT_TRUE(saved) << refusal;
    const auto read = walk("a/b/f.txt", refusal);
    ASSERT_TRUE(read) << refusal;
    fs::rename(root_ / "a", root_ / "a.moved");
    fs::create_directories(root_ / "a");
    fs::create_symlink(base_ / "elsewhere" / "sub", root_ / "a" / "b");
    std::string why;
    ASSERT_TRUE(string_to_file(*saved, "{}", why)) << why;
    EXPECT_TRUE(fs::exists(root_ / "a.moved" / "b" / "new.json"));
    EXPECT_FALSE(fs::exists(base_ / "elsewhere" / "sub" / "new.json"));
    std::string text;
    ASSERT_TRUE(file_to_string(*read, text, why)) << why;
    EXPECT_EQ(text, "deep");
    // The walked file itself replaced: refused, not read.
    fs::rename(root_ / "a.moved" / "b" / "f.txt", root_ / "a.moved" / "b" / "f.old");
    write(root_ / "a.moved" / "b" / "f.txt", "other");
    EXPECT_FALSE(file_to_string(*read, text, why));
    EXPECT_NE(why.find("replaced"), std::string::npos) << why;
    fs::remove(root_ / "a.moved" / "b" / "f.txt");
    fs::create_symlink(base_ / "elsewhere" / "h.txt", root_ / "a.moved" / "b" / "f.txt");
    EXPECT_FALSE(file_to_string(*read, text, why));
    EXPECT_NE(why.find("replaced"), std::string::npos) << why;
    // A replacement renamed over a link puts the file in the link's place, never through it.
    const auto over_link = walk("a.moved/b/f.txt", refusal, [] {
        walk_options options;
        options.follow_last = false;
        return options;
    }());
    ASSERT_TRUE(over_link) << refusal;
    EXPECT_FALSE(string_to_file(*over_link, "x", why)) << "a link is no regular file";
}

// A writer that makes its own file beside a held name (an export) makes it in the held folder,
// finds it there by its identity and renames it there, wherever the folder was moved and
// whatever stands at its old path; what someone puts at the temporary name is not moved.
TEST_F(FolderWalk, ATemporaryFileIsMadeCheckedAndRenamedInTheHeldFolder) {
    std::string refusal;
    const auto target = walk("a/b/out.csv", refusal);
    ASSERT_TRUE(target) << refusal;
    std::string temporary;
    open_descriptor made = make_temporary_sibling(*target, temporary);
    ASSERT_TRUE(made.is_open()) << std::strerror(errno);
    EXPECT_TRUE(temporary.starts_with(".out.csv.tmp-")) << temporary;
    struct stat facts {};
    ASSERT_EQ(::fstat(made.get(), &facts), 0);
    const file_identity identity{static_cast<std::uint64_t>(facts.st_dev),
                                 static_cast<std::uint64_t>(facts.st_ino)};
    ASSERT_EQ(::write(made.get(), "rows", 4), 4);
    ASSERT_TRUE(made.close());
    fs::rename(root_ / "a", root_ / "a.moved");
    fs::create_directories(root_ / "a");
    fs::create_symlink(base_ / "elsewhere" / "sub", root_ / "a" / "b");
    EXPECT_TRUE(is_file(target->folder, temporary, identity));
    EXPECT_FALSE(is_file(target->folder, "f.txt", identity));
    ASSERT_TRUE(rename_whole(target->folder, temporary, target->leaf)) << std::strerror(errno);
    EXPECT_TRUE(is_file(target->folder, target->leaf, identity));
    EXPECT_EQ(read_held(*target), "rows");
    EXPECT_FALSE(fs::exists(root_ / "a.moved" / "b" / temporary));
    EXPECT_FALSE(fs::exists(base_ / "elsewhere" / "sub" / "out.csv"));

    // A FIFO put at a temporary name is neither waited on nor moved.
    ASSERT_EQ(::mkfifo((root_ / "a.moved" / "b" / "bait").c_str(), 0600), 0);
    errno = 0;
    EXPECT_FALSE(rename_whole(target->folder, "bait", target->leaf));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(read_held(*target), "rows");
}

// Whatever is swapped in at the walked name between the walk and the use is never read, waited
// on or written through: a read is refused, and a replacement takes the name's place in the held
// folder (a folder there refuses it), leaving what a link leads to as it was.
TEST_F(FolderWalk, WhatIsSwappedInAtTheNameIsNeverUsedThrough) {
    const fs::path at = root_ / "a" / "b" / "f.txt";
    const fs::path linked = base_ / "elsewhere" / "h.txt";
    struct row {
        const char* label;
        void (*swap_in)(const fs::path& name, const fs::path& to);
        bool replaced;
    };
    for (const row& r : {
             row{"folder", [](const fs::path&name, const fs::path&) { fs::create_directory(name); },
                 false},
             row{"fifo", [](const fs::path&name, const fs::path&) { ::mkfifo(name.c_str(), 0600); },
                 true},
             row{"link",
                 [](const fs::path&name, const fs::path&to) { fs::create_symlink(to, name); },
                 true},
         }) {
        SCOPED_TRACE(r.label);
        fs::remove_all(root_ / "a" / "b");
        fs::create_directories(root_ / "a" / "b");
        write(at, "deep");
        std::string refusal;
        const auto held = walk("a/b/f.txt", refusal);
        ASSERT_TRUE(held) << refusal;
        fs::rename(at, root_ / "a" / "b" / "f.old");
        r.swap_in(at, linked);
        std::string text;
        std::string why;
        EXPECT_FALSE(file_to_string(*held, text, why));
        EXPECT_EQ(string_to_file(*held, "new", why), r.replaced) << why;
        if (r.replaced) {
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(at)));
            EXPECT_EQ(read_held(*walk("a/b/f.txt", refusal)), "new");
        } else {
            EXPECT_TRUE(fs::is_directory(fs::symlink_status(at)));
        }
        EXPECT_EQ(read_held(*walk("a/b/f.old", refusal)), "deep");
        std::ifstream beside(linked);
        std::getline(beside, text);
        EXPECT_EQ(text, "beside");
        EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "a" / "b"), {}), 2)
            << "no temporary file is left";
    }
}

// A file swapped in at the walked name after the walk is refused before anything touches it: an
// open that empties the file must not empty the one swapped in (a root file the folder's owner
// moved there).
TEST_F(FolderWalk, AnOpenThatEmptiesTheFileEmptiesNothingSwappedIn) {
    std::string refusal;
    const auto held = walk("top.txt", refusal);
    ASSERT_TRUE(held) << refusal;
    write(root_ / "victim", "victim");
    fs::rename(root_ / "victim", root_ / "top.txt");
    std::string why;
    EXPECT_FALSE(open_held(*held, O_WRONLY | O_TRUNC, why).is_open());
    EXPECT_NE(why.find("replaced"), std::string::npos) << why;
    EXPECT_EQ(read_held(*held), "victim");
    // The very file walked is emptied as asked.
    const auto again = walk("top.txt", refusal);
    ASSERT_TRUE(again) << refusal;
    EXPECT_TRUE(open_held(*again, O_WRONLY | O_TRUNC, why).is_open()) << why;
    EXPECT_EQ(fs::file_size(root_ / "top.txt"), 0U);
}

// Folders are made only where the walk may end: never above the start folder, where the name is
// refused in the end anyway; inside it and inside what the owner's link led to, they are.
TEST_F(FolderWalk, FoldersAreMadeOnlyInsideThePlaces) {
    fs::create_symlink(base_ / "elsewhere" / "sub", root_ / "out");
    walk_options making;
    making.make_folders = true;
    std::string refusal;
    EXPECT_FALSE(walk("../made/deeper/x", refusal, making));
    EXPECT_FALSE(fs::exists(base_ / "made"));
    EXPECT_FALSE(walk("out/../made/x", refusal, making));
    EXPECT_FALSE(fs::exists(base_ / "elsewhere" / "made"));
    ASSERT_TRUE(walk("a/new/deeper/x", refusal, making)) << refusal;
    EXPECT_TRUE(fs::is_directory(root_ / "a" / "new" / "deeper"));
    ASSERT_TRUE(walk("out/new/x", refusal, making)) << refusal;
    EXPECT_TRUE(fs::is_directory(base_ / "elsewhere" / "sub" / "new"));
}

// A name that climbs out of a place and comes back into it by another way reaches what the
// system reaches, as the path-based rule had it; what it reaches elsewhere stays refused.
TEST_F(FolderWalk, ANameThatComesBackIntoAPlaceIsInside) {
    fs::create_symlink(base_ / "elsewhere" / "sub", root_ / "out");
    fs::create_symlink("a/b", root_ / "link_b");
    struct row {
        const char* name;
        const char* text;
    };
    for (const row& r : {row{"../data/top.txt", "top"}, row{"a/../../data/a/b/f.txt", "deep"},
                         row{"out/../sub/g.txt", "elsewhere"}, row{"link_b/../../top.txt", "top"},
                         row{"out/../../data/top.txt", "top"}}) {
        std::string refusal;
        const auto held = walk(r.name, refusal);
        ASSERT_TRUE(held) << r.name << ": " << refusal;
        EXPECT_EQ(read_held(*held), r.text) << r.name;
    }
    std::string refusal;
    EXPECT_FALSE(walk("../data/../elsewhere/h.txt", refusal));
    EXPECT_NE(refusal.find("leads out of"), std::string::npos) << refusal;
}

// A link the owner made whose target cannot be walked is named with its target and the system's
// cause, as the path-based rule words it.
TEST_F(FolderWalk, ALinkThatLeadsNowhereIsNamedWithItsTarget) {
    const fs::path nowhere = base_ / "elsewhere" / "none" / "log.json";
    fs::create_symlink(nowhere, root_ / "nowhere.json");
    fs::create_symlink(base_ / "elsewhere" / "h.txt" / "x", root_ / "through_file");
    struct row {
        const char* name;
        std::string target;
        const char* cause;
    };
    for (const row& r :
         {row{"nowhere.json", nowhere.string(), "No such file or directory"},
          row{"through_file", (base_ / "elsewhere" / "h.txt" / "x").string(), "Not a directory"}}) {
        std::string refusal;
        EXPECT_FALSE(walk(r.name, refusal)) << r.name;
        EXPECT_EQ(refusal, "\"" + (root_ / r.name).string() + "\" is a link to \"" + r.target +
                               "\", which cannot be reached: " + r.cause);
    }
}

// The descriptors open while a process walks: what a walk leaves open is a leak.
std::size_t open_descriptors() {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        static_cast<void>(entry);
        ++count;
    }
    return count;
}

// A deep name costs a few descriptors, not one per level: with few descriptors left to the
// process, a name of 300 levels (and one that climbs all the way back) is still walked, and
// nothing stays open after.
TEST_F(FolderWalk, ADeepNameNeedsFewDescriptors) {
    constexpr int kLevels = 300;
    {
        open_descriptor at(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        for (int i = 0; i < kLevels; ++i) {
            ASSERT_EQ(::mkdirat(at.get(), "d", 0755), 0);
            at = open_descriptor(::openat(at.get(), "d", O_PATH | O_DIRECTORY | O_CLOEXEC));
            ASSERT_TRUE(at.is_open());
        }
        const int file = ::openat(at.get(), "f", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        ASSERT_GE(file, 0);
        ASSERT_EQ(::write(file, "bottom", 6), 6);
        ::close(file);
    }
    std::string down;
    std::string up;
    for (int i = 0; i < kLevels; ++i) {
        down += "d/";
        up += "../";
    }
    const std::size_t before = open_descriptors();
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    struct rlimit few = old;
    few.rlim_cur = before + 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &few), 0);
    std::string refusal;
    auto bottom = walk(down + "f", refusal);
    std::string back_refusal;
    auto back = walk(down + up + "top.txt", back_refusal);
    auto folder = walk(down.substr(0, down.size() - 1), refusal);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
    ASSERT_TRUE(bottom) << refusal;
    EXPECT_EQ(read_held(*bottom), "bottom");
    ASSERT_TRUE(back) << back_refusal;
    EXPECT_EQ(read_held(*back), "top");
    ASSERT_TRUE(folder) << refusal;
    EXPECT_EQ(folder->leaf, "d");
    EXPECT_TRUE(folder->folder.is_open());
    bottom.reset();
    back.reset();
    folder.reset();
    EXPECT_EQ(open_descriptors(), before);
}

} // namespace
} // namespace QTX::veltra
