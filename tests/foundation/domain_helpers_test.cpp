#include "foundation/ended_process.hpp"
#include "foundation/node_id.hpp"
#include "foundation/path_time_text.hpp"
#include "foundation/quote.hpp"
#include "foundation/regular_file.hpp"
#include "foundation/returns_within.hpp"
#include "foundation/url_encode.hpp"
#include "foundation/whole_file.hpp"
#include "foundation/zlib_ifstream.hpp"

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace QTX::veltra;

TEST(NodeId, MakeAndCheck) {
    struct id_case {
        std::string text;
        std::string valid;
    };
    const id_case cases[] = {
        {"", ""},
        {"123", ""},
        {"__", ""},
        {"  9 lives.2", "lives2"},
        {"_a b-c.d", "ab-cd"},
        {"Node_1-a", "Node_1-a"},
        {"1st node", "stnode"},
        {"caf\xc3\xa9", "caf"},
        {"\xc3\xa9t\xc3\xa9", "t"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(make_valid_id(c.text), c.valid) << c.text;
        EXPECT_EQ(is_valid_id(c.text), !c.text.empty() && c.text == c.valid) << c.text;
    }
    EXPECT_FALSE(is_valid_id("node 1"));
    EXPECT_FALSE(is_valid_id("_node"));
    EXPECT_TRUE(is_valid_id("node_1"));
    EXPECT_FALSE(is_valid_key(0));
    EXPECT_TRUE(is_valid_key(1));
    EXPECT_TRUE(is_valid_key(~0ull));
}

TEST(PathText, GenericFormUnquoted) {
    struct path_case {
        fs::path path;
        std::string text;
    };
    const path_case cases[] = {
        {"/", "/"}, {"a/b", "a/b"}, {"/a//b", "/a/b"}, {"a/b/", "a/b/"}, {"x\"y", "x\"y"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_string(c.path), c.text);
        std::ostringstream out;
        out << c.path;
        EXPECT_EQ(out.str(), c.text);
    }
}

TEST(Quote, PathsAndTextsBetweenDoubleQuotes) {
    std::ostringstream out;
    const fs::path path("/a//b \"c\"");
    const std::string id = "node_1";
    out << "saved " << basic_quote(path) << ", id " << basic_quote(id) << ' ' << basic_quote("lit");
    EXPECT_EQ(out.str(), "saved \"/a/b \"c\"\", id \"node_1\" \"lit\"");
}

TEST(TimeText, DomainHelpersRoundTrip) {
    const auto now = utc_now();
    EXPECT_EQ(from_string(to_string(now)), now);
    std::ostringstream out;
    out << QTX::format::time_point{};
    EXPECT_EQ(out.str(), "1970-01-01T00:00:00.000000000Z");
    EXPECT_EQ(from_string("garbage text here!!"), QTX::format::time_point{});
}

TEST(UrlEncode, FormEncoding) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"a b&c=d", "a+b%26c%3Dd"},
        {"x.y-z_*", "x.y-z_*"},
        {"~", "%7E"},
        {"\n", "%0A"},
        {"\xc3\xa9", "%C3%A9"},
        {std::string("\0\xff", 2), "%00%FF"},
        {"AZaz09", "AZaz09"},
    };
    for (const auto& [text, encoded] : cases) {
        EXPECT_EQ(encode_url(text), encoded);
    }
}

class WholeFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("veltra_file_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_F(WholeFile, RoundTripAndRefusals) {
    const auto path = dir_ / "f.bin";
    const std::string text("a\0b\nc", 5);
    ASSERT_TRUE(string_to_file(path, text));
    std::string read = "old";
    ASSERT_TRUE(file_to_string(path, read));
    EXPECT_EQ(read, text);

    // An empty text touches nothing.
    EXPECT_FALSE(string_to_file(path, ""));
    read.clear();
    ASSERT_TRUE(file_to_string(path, read));
    EXPECT_EQ(read, text);
    EXPECT_FALSE(string_to_file(dir_ / "empty.bin", ""));
    EXPECT_FALSE(fs::exists(dir_ / "empty.bin"));

    // Missing and empty files fail and leave out as it was.
    read = "keep";
    EXPECT_FALSE(file_to_string(dir_ / "missing", read));
    std::ofstream(dir_ / "empty").close();
    EXPECT_FALSE(file_to_string(dir_ / "empty", read));
    EXPECT_EQ(read, "keep");
    EXPECT_FALSE(file_to_string(dir_, read));
    EXPECT_FALSE(string_to_file(dir_ / "no" / "such" / "dir", "x"));

    // A name as long as a folder entry may be still has room for its temporary sibling.
    const fs::path longest = dir_ / std::string(255, 'n');
    ASSERT_TRUE(string_to_file(longest, "long"));
    ASSERT_TRUE(string_to_file(longest, "longer"));
    EXPECT_EQ(fs::file_size(longest), 6u);
}

TEST_F(WholeFile, SizeLimit) {
    // A sparse file one byte over the limit is refused before anything is read.
    const auto path = dir_ / "big";
    std::ofstream(path).close();
    fs::resize_file(path, max_whole_file_size + 1);
    std::string read = "keep";
    EXPECT_FALSE(file_to_string(path, read));
    EXPECT_EQ(read, "keep");
}

TEST_F(WholeFile, FullDiskIsAFailure) {
    if (!fs::exists("/dev/full")) {
        GTEST_SKIP() << "no /dev/full";
    }
    EXPECT_FALSE(string_to_file("/dev/full", "some text"));
    // Refused, not replaced by a regular file, even for a process allowed to write in /dev.
    EXPECT_TRUE(fs::is_character_file("/dev/full"));
}

// The files of the folder, hidden ones included.
std::vector<std::string> listing(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A write that fails halfway (here the file-size limit, as a full disk would) leaves the old
// document whole and no temporary file behind.
TEST_F(WholeFile, FailedReplaceKeepsTheOldFile) {
    const auto path = dir_ / "configuration.json";
    const std::string old_text(8192, 'o');
    ASSERT_TRUE(string_to_file(path, old_text));
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool written = string_to_file(path, std::string(16384, 'n'));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous_handler);

    EXPECT_FALSE(written);
    std::string read;
    ASSERT_TRUE(file_to_string(path, read));
    EXPECT_EQ(read, old_text);
    EXPECT_EQ(listing(dir_), std::vector<std::string>{"configuration.json"});

    // Without the limit the same write replaces the file and keeps its access rights.
    ASSERT_TRUE(string_to_file(path, "new"));
    ASSERT_TRUE(file_to_string(path, read));
    EXPECT_EQ(read, "new");
    EXPECT_EQ(fs::status(path).permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(listing(dir_), std::vector<std::string>{"configuration.json"});
}

using test_support::ended_process;

// What a save killed between making its temporary file and the rename leaves goes when the
// folder is next written, or when asked; files of processes that still run (the parent), files
// of other users, other names and anything that is no regular file stay. A file bearing this
// process's own id that it does not hold was left by an earlier process with the same id.
TEST_F(WholeFile, StaleTemporaryFilesGo) {
    const std::string dead = std::to_string(ended_process());
    const std::vector<std::string> stale = {
        ".configuration.json.tmp-" + dead + "-3", ".take.vTake.tmp-" + dead + "-0",
        ".configuration.json.tmp-" + std::to_string(::getpid()) + "-1"};
    const std::vector<std::string> kept = {
        ".configuration.json.tmp-" + std::to_string(::getppid()) + "-2",
        "configuration.json.tmp-" + dead + "-1",
        ".configuration.json.tmp-" + dead + "-1a",
        ".configuration.json.tmp-" + dead,
        ".tmp-" + dead + "-1",
    };
    for (const auto& name : stale) {
        std::ofstream(dir_ / name) << "half";
    }
    for (const auto& name : kept) {
        std::ofstream(dir_ / name) << "other";
    }
    fs::create_directory(dir_ / (".folder.tmp-" + dead + "-4"));
    std::vector<std::string> expected = kept;
    if (::geteuid() == 0) {
        // Another user's file that matches the pattern is not ours to remove.
        const std::string foreign = ".notes.tmp-" + dead + "-1";
        std::ofstream(dir_ / foreign) << "theirs";
        ASSERT_EQ(::chown((dir_ / foreign).c_str(), 65534, 65534), 0);
        expected.push_back(foreign);
    }
    expected.push_back(".folder.tmp-" + dead + "-4");
    expected.push_back("other.json");
    std::sort(expected.begin(), expected.end());

    ASSERT_TRUE(string_to_file(dir_ / "other.json", "{}"));
    EXPECT_EQ(listing(dir_), expected);

    std::ofstream(dir_ / stale[0]) << "half";
    remove_stale_temporaries(dir_);
    EXPECT_EQ(listing(dir_), expected);
}

// A temporary file bearing this process's id is this process's only while it holds it: from
// the making of its name until it is renamed into place or released. One of a process that had
// the same id before (the first process of a container, started again) goes, at any clean-up.
TEST_F(WholeFile, OnlyTheTemporaryFilesThisProcessHoldsAreItsOwn) {
    const fs::path target = dir_ / "take.csv";
    fs::path made;
    file_identity identity;
    ASSERT_TRUE(make_temporary_sibling(target, made, identity));
    struct stat facts {};
    ASSERT_EQ(::stat(made.c_str(), &facts), 0);
    EXPECT_EQ(identity.device, static_cast<std::uint64_t>(facts.st_dev));
    EXPECT_EQ(identity.inode, static_cast<std::uint64_t>(facts.st_ino));
    const fs::path named = temporary_sibling_name(dir_ / "data.vStream");
    std::ofstream(named) << "being written";
    // The name an earlier process with our id left, its number one this process has not used.
    const std::string own = std::to_string(::getpid());
    const fs::path earlier = dir_ / (".take.csv.tmp-" + own + "-999999999");
    std::ofstream(earlier) << "left by a killed export";

    remove_stale_temporaries(dir_);
    EXPECT_TRUE(fs::exists(made));
    EXPECT_TRUE(fs::exists(named));
    EXPECT_FALSE(fs::exists(earlier));

    // Once released (the writer removed or renamed it), a file left at the name is a leftover.
    release_temporary(named);
    ASSERT_TRUE(string_to_file(dir_ / "other.json", "{}"));
    EXPECT_FALSE(fs::exists(named));
    EXPECT_TRUE(fs::exists(made));
    std::ofstream(made) << "whole";
    ASSERT_TRUE(rename_whole(made, target));
    std::ofstream(made) << "someone's, at the name after the rename";
    remove_stale_temporaries(dir_);
    EXPECT_FALSE(fs::exists(made));
    EXPECT_EQ(listing(dir_), (std::vector<std::string>{"other.json", "take.csv"}));
}

// Another user of a folder all may write cannot make the next temporary names ahead of a save
// and so make every save there fail: the names are not the next numbers of a count.
TEST_F(WholeFile, TemporaryNamesMadeAheadDoNotStopASave) {
    const std::string own = std::to_string(::getpid());
    for (int number = 0; number < 2000; ++number) {
        std::ofstream(dir_ / (".doc.json.tmp-" + own + "-" + std::to_string(number))) << "theirs";
    }
    fs::path made;
    ASSERT_TRUE(make_temporary_sibling(dir_ / "doc.json", made));
    // A new file of its own, not one of theirs.
    std::error_code ec;
    EXPECT_EQ(fs::file_size(made, ec), 0u) << made;
    EXPECT_FALSE(ec) << made;
    release_temporary(made);
}

// A FIFO, or a folder, where a whole file is read is refused at once, never waited on.
TEST_F(WholeFile, OnlyRegularFilesAreRead) {
    const fs::path fifo = dir_ / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string read = "keep";
    const auto refused = test_support::returns_within(
        [&] {
            QTX::compress::zlib_ifstream stream(fifo.string(), std::ios::in | std::ios::binary);
            return std::vector<std::string>{file_to_string(fifo, read) ? "read" : "refused",
                                            file_to_string(dir_, read) ? "read" : "refused",
                                            stream.is_open() ? "open" : stream.error()};
        },
        {fifo});
    ASSERT_TRUE(refused.has_value()) << "a read waited on the FIFO";
    EXPECT_EQ(*refused, (std::vector<std::string>{"refused", "refused",
                                                  "the file is a FIFO, not a regular file"}));
    EXPECT_EQ(read, "keep");
    std::string why;
    EXPECT_EQ(open_regular_file(fifo, why), -1);
    EXPECT_EQ(why, "the file is a FIFO, not a regular file");
    EXPECT_EQ(open_regular_file(dir_, why), -1);
    EXPECT_EQ(why, "the file is a folder, not a regular file");
    EXPECT_EQ(irregular_kind(fifo), "a FIFO");
    EXPECT_EQ(irregular_kind(dir_ / "missing"), "");
}

// What is no regular file is refused without even being opened: opening a device may act on it
// (a serial port's control lines). The FIFO, named directly and through a link, shows each open.
TEST_F(WholeFile, WhatIsNoRegularFileIsNotOpened) {
    const fs::path fifo = dir_ / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink(fifo, dir_ / "link");
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, fifo.c_str(), IN_OPEN), 0);
    std::string why;
    std::string read;
    for (const fs::path& name : {fifo, dir_ / "link"}) {
        EXPECT_EQ(open_regular_file(name, why), -1);
        EXPECT_EQ(why, "the file is a FIFO, not a regular file");
        EXPECT_FALSE(file_to_string(name, read));
        QTX::compress::zlib_ifstream stream(name.string(), std::ios::in | std::ios::binary);
        EXPECT_FALSE(stream.is_open());
    }
    alignas(inotify_event) char events[4096];
    EXPECT_LT(::read(watch, events, sizeof events), 0) << "the FIFO was opened";
    ::close(watch);
}

// A FIFO someone put at a temporary file's name is never waited on nor moved over the target.
TEST_F(WholeFile, AFifoAtTheTemporaryNameIsNotPutInPlace) {
    const fs::path target = dir_ / "out.csv";
    const fs::path temporary = dir_ / ".out.csv.tmp-1-1";
    std::ofstream(target) << "the last export";
    ASSERT_EQ(::mkfifo(temporary.c_str(), 0600), 0);
    const auto result = test_support::returns_within(
        [&] {
            errno = 0;
            const bool renamed = rename_whole(temporary, target);
            return std::make_pair(renamed, errno);
        },
        {temporary});
    ASSERT_TRUE(result.has_value()) << "the rename waited on the FIFO";
    EXPECT_EQ(*result, std::make_pair(false, EINVAL));
    std::string text;
    EXPECT_TRUE(file_to_string(target, text));
    EXPECT_EQ(text, "the last export");
}

// A linked document is replaced where it lives and stays linked, also when the link's target
// does not exist yet.
TEST_F(WholeFile, ReplaceFollowsLinks) {
    fs::create_directory(dir_ / "real");
    fs::create_symlink("real/doc.json", dir_ / "doc.json");
    ASSERT_TRUE(string_to_file(dir_ / "doc.json", "first"));
    ASSERT_TRUE(string_to_file(dir_ / "doc.json", "second"));
    EXPECT_TRUE(fs::is_symlink(dir_ / "doc.json"));
    std::string read;
    ASSERT_TRUE(file_to_string(dir_ / "real" / "doc.json", read));
    EXPECT_EQ(read, "second");
    EXPECT_EQ(listing(dir_ / "real"), std::vector<std::string>{"doc.json"});

    fs::create_symlink("loop", dir_ / "loop");
    EXPECT_FALSE(string_to_file(dir_ / "loop", "x"));
    EXPECT_FALSE(string_to_file(dir_, "x"));
}

} // namespace
