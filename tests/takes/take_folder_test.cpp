/*
 * Checks how the next take folder is numbered inside a day folder, using real directories under
 * the fixture's temporary root. make_unique_take_folder returns a path relative to that root and
 * creates nothing; initialize follows the same numbering to fill a record's working folder, name
 * and file names. Where no name can be given, the result is an empty path with a logged error, and
 * a record passed to initialize keeps its working folder.
 */
#include "take_test_support.hpp"
#include "takes/info/take_info.hpp"

namespace fs = std::filesystem;

namespace {

using QTX::veltra::take::info;
using take_test::fs::path;

class TakeFolder : public take_test::temp_folder_test {
protected:
    // The path is only computed, so each test decides whether a folder, a file or nothing stands
    // there.
    path day_folder() const { return dir_ / "take" / take_test::utc_day(); }
};

// Folders and plain files alike count when their names are take numbers this system writes.
TEST_F(TakeFolder, NextNumberFollowsTheLargestTakeName) {
    struct entry {
        const char* name;
        bool folder;
    };
    struct scenario {
        std::vector<entry> entries;
        const char* expected;
    };
    // A name counts when it has four to seven digits and no zero padding beyond four: "003" is too
    // short, "00003" is over-padded and "12345678" too long, so they are passed over. The result
    // is the largest counted number plus one, padded to four digits: 7 gives "0008", 9999 gives
    // "10000".
    const std::vector<scenario> scenarios = {
        {{}, "0001"},
        {{{"0003", true}, {"0010", true}, {"notes.txt", false}}, "0011"},
        {{{"0001", true}, {"0007", true}}, "0008"},
        {{{"abc1", true}, {"003", true}, {"00003", true}, {"12a4", true}}, "0001"},
        {{{"0005", false}}, "0006"},
        {{{"9999", true}}, "10000"},
        {{{"9999", true}, {"10000", true}}, "10001"},
        {{{"10000", true}, {"0042", true}, {"123456", false}}, "123457"},
        {{{"99999999999999999999999", true}, {"0002", true}}, "0003"},
        // Names no day of this system reaches do not steer the numbering.
        {{{"18446744073709551614", true}}, "0001"},
        {{{"20261218", true}, {"0003", true}}, "0004"},
        {{{"1234567", true}, {"12345678", true}}, "1234568"},
    };
    for (const auto& s : scenarios) {
        std::error_code ec;
        // The scenarios share one root, so entries left from the previous one would raise the next
        // number.
        fs::remove_all(dir_ / "take", ec);
        fs::create_directories(day_folder());
        for (const auto& e : s.entries) {
            if (e.folder) {
                fs::create_directory(day_folder() / e.name);
            } else {
                take_test::write_bytes(day_folder() / e.name, "x");
            }
        }
        EXPECT_EQ(info::make_unique_take_folder(dir_),
                  path("take") / take_test::utc_day() / s.expected)
            << s.expected;
    }
}

TEST_F(TakeFolder, MissingDayFolderStartsAtOneAndNothingIsCreated) {
    EXPECT_EQ(info::make_unique_take_folder(dir_), path("take") / take_test::utc_day() / "0001");
    EXPECT_FALSE(fs::exists(dir_ / "take"));
}

TEST_F(TakeFolder, DayFolderThatIsAFileGivesNoName) {
    fs::create_directories(dir_ / "take");
    take_test::write_bytes(day_folder(), "x");
    take_test::log_capture log;
    EXPECT_TRUE(info::make_unique_take_folder(dir_).empty());
    EXPECT_EQ(log.take(),
              (std::vector<take_test::log_capture::line>{
                  {config_test::kError, "no take folder can be made in \"" + day_folder().string() +
                                            "\", it is not a folder"}}));

    // A working folder set beforehand shows that a refused initialize leaves it alone instead of
    // storing an empty path.
    info r;
    r.working = "/earlier";
    r.initialize(dir_);
    EXPECT_EQ(r.working, path("/earlier"));
    EXPECT_TRUE(r.name.empty());
}

// The largest number a day can hold is the last: no name past it, and the refusal says why.
TEST_F(TakeFolder, NoNameAfterTheLastTakeNumber) {
    // 9999999 is the largest seven-digit number; the next would need eight digits, which the
    // numbering does not count.
    fs::create_directories(day_folder() / "9999999");
    take_test::log_capture log;
    EXPECT_TRUE(info::make_unique_take_folder(dir_).empty());
    EXPECT_EQ(log.take(),
              (std::vector<take_test::log_capture::line>{
                  {config_test::kError, "no take folder can be made in \"" + day_folder().string() +
                                            "\", the day's take numbers are used up"}}));
}

TEST_F(TakeFolder, InitializePointsTheRecordAtTheNextFolder) {
    fs::create_directories(day_folder() / "0001");
    info r;
    r.initialize(dir_);
    const path relative = path("take") / take_test::utc_day() / "0002";
    EXPECT_EQ(r.working, dir_ / relative);
    EXPECT_EQ(r.name, "take/" + take_test::utc_day() + "/0002");
    EXPECT_EQ(r.stream_path, path("data.vStream"));
    EXPECT_EQ(r.configuration_path, path("configuration.vNode"));
    EXPECT_EQ(r.info_path, path("take.vTake"));
    EXPECT_FALSE(fs::exists(r.working));
}

TEST_F(TakeFolder, EmptyRootIsRelativeToTheWorkingDirectory) {
    info r;
    // With no root to prepend, working and name hold the same relative path, which begins at
    // "take".
    r.initialize(path());
    EXPECT_TRUE(r.working.is_relative());
    EXPECT_EQ(r.working.begin()->string(), "take");
    EXPECT_EQ(r.name, r.working.generic_string());
}

} // namespace
