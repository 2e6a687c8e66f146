/*
 * The lookups under test answer from one cache shared by the whole process. br_init, br_init_lib
 * or detail::init_from fills it, and a failed init empties it, so each test sets the state it
 * needs first and the fixture clears it afterwards. Lookup results are allocated with malloc and
 * go through take(), which frees them. Made-up maps files stand in for /proc/self/maps where the
 * test needs paths it can predict.
 */
#include "foundation/binreloc.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;
namespace detail = QTX::binreloc::detail;

namespace {

// Takes over a malloc'd result; nullopt for null.
std::optional<std::string> take(char* text) {
    // The owner frees the text on every way out, even if building the string throws; for null it
    // calls nothing.
    std::unique_ptr<char, decltype(&std::free)> owned(text, &std::free);
    if (!owned) {
        return std::nullopt;
    }
    return std::string(owned.get());
}

// Gives each test a folder named after the process, so that programs running at the same time
// don't share files, and leaves no cached path behind for the next test.
class Binreloc : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("veltra-binreloc-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override {
        // A failing ASSERT in clear_cache returns only from that function, so the folder is
        // removed all the same.
        clear_cache();
        fs::remove_all(dir_);
    }

    // A failed init empties the cache, as if nothing had been found yet.
    void clear_cache() {
        // -1 is what the tests use for "not written", so the check below shows that the call
        // really stored its code.
        int error = -1;
        ASSERT_EQ(detail::init_from("/nonexistent/exe", "/nonexistent/maps", &error), 0);
        EXPECT_EQ(error, br_init_error_open_maps);
    }

    std::string maps_file(const std::string& text) {
        const auto path = dir_ / "maps";
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // the path is returned. Each call overwrites the same file.
        std::ofstream(path) << text;
        return path.string();
    }

    fs::path dir_;
};

TEST_F(Binreloc, FindsTheRunningProgram) {
    int error = -1;
    ASSERT_EQ(br_init(&error), 1);
    const auto self = fs::canonical("/proc/self/exe");
    EXPECT_EQ(take(br_find_exe(nullptr)), self.string());
    // The folder is one level above the program and the prefix two: /opt/app/bin/tool gives
    // /opt/app/bin and /opt/app.
    EXPECT_EQ(take(br_find_exe_dir(nullptr)), self.parent_path().string());
    EXPECT_EQ(take(br_find_prefix("unused")), self.parent_path().parent_path().string());
    // Success leaves the caller's error variable as it was.
    EXPECT_EQ(error, -1);
}

// This code is linked into the test program, so the file holding it is that program.
TEST_F(Binreloc, FindsTheFileHoldingThisCode) {
    // A null error pointer is allowed.
    ASSERT_EQ(br_init_lib(nullptr), 1);
    EXPECT_EQ(take(br_find_exe(nullptr)), fs::canonical("/proc/self/exe").string());
}

TEST_F(Binreloc, LookupsWithoutACacheAnswerTheirDefault) {
    clear_cache();
    using lookup = char* (*)(const char*);
    const lookup lookups[] = {br_find_exe,        br_find_exe_dir,  br_find_prefix,
                              br_find_bin_dir,    br_find_sbin_dir, br_find_data_dir,
                              br_find_locale_dir, br_find_lib_dir,  br_find_libexec_dir,
                              br_find_etc_dir};
    for (const auto fn : lookups) {
        EXPECT_EQ(take(fn(nullptr)), std::nullopt);
        // The default comes back as a copy, since take() frees the result and a string literal
        // must not be freed.
        EXPECT_EQ(take(fn("/default")), "/default");
    }
}

// Without a readable /proc/self/exe the first line of the maps file names the program.
TEST_F(Binreloc, FallsBackToTheFirstMapsLine) {
    // Both lines name the same file, as a program has several mappings; the first is enough.
    const auto maps = maps_file("00400000-00452000 r-xp 00000000 08:02 173521 /opt/app/bin/tool\n"
                                "00651000-00652000 r--p 00051000 08:02 173521 /opt/app/bin/tool\n");
    int error = -1;
    ASSERT_EQ(detail::init_from("/nonexistent/exe", maps.c_str(), &error), 1);
    EXPECT_EQ(take(br_find_exe(nullptr)), "/opt/app/bin/tool");
    EXPECT_EQ(take(br_find_prefix(nullptr)), "/opt/app");
    const struct {
        char* (*fn)(const char*);
        const char* expected;
    } folders[] = {
        {br_find_bin_dir, "/opt/app/bin"},    {br_find_sbin_dir, "/opt/app/sbin"},
        {br_find_data_dir, "/opt/app/share"}, {br_find_locale_dir, "/opt/app/share/locale"},
        {br_find_lib_dir, "/opt/app/lib"},    {br_find_libexec_dir, "/opt/app/libexec"},
        {br_find_etc_dir, "/opt/app/etc"},
    };
    for (const auto& f : folders) {
        // With a filled cache the default must not come back, even though none of these folders
        // exists.
        EXPECT_EQ(take(f.fn("/default")), f.expected);
    }
}

TEST_F(Binreloc, BadMapsGiveTheirErrorCode) {
    // An empty file has no line to read, which is a different error from a line that names no
    // program. [stack] and [vdso] are kernel labels and not paths; the second is refused although
    // its mapping is executable.
    const struct {
        const char* text;
        int code;
    } cases[] = {
        {"", br_init_error_read_maps},
        {"\n", br_init_error_invalid_maps},
        {"7ffd4000-7ffd5000 rw-p 00000000 00:00 0 [stack]\n", br_init_error_invalid_maps},
        {"7ffd4000-7ffd5000 r-xp 00000000 00:00 0 [vdso]\n", br_init_error_invalid_maps},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Fills the cache with a real path first, so that the empty answer at the end proves that
        // the failed init cleared it.
        ASSERT_EQ(br_init(nullptr), 1);
        int error = -1;
        EXPECT_EQ(detail::init_from("/nonexistent/exe", maps_file(c.text).c_str(), &error), 0);
        EXPECT_EQ(error, c.code);
        EXPECT_EQ(take(br_find_exe(nullptr)), std::nullopt);
    }
}

TEST_F(Binreloc, FindsTheMappingThatHoldsAnAddress) {
    // For address 0x1000 the first four lines must all be passed over. The first ends exactly
    // there and is not executable, the second writes its two bounds with different widths, the
    // third is writable instead of executable and the fourth has no file. The fifth matches; its
    // path keeps the blank and loses the " (deleted)" mark.
    const auto maps =
        maps_file("00000800-00001000 r--p 00000000 08:02 1 /lib/data.so\n"
                  "0800-00002000 r-xp 00000000 08:02 2 /lib/uneven.so\n"
                  "00000800-00002000 rw-p 00000000 08:02 3 /lib/writable.so\n"
                  "00000800-00002000 r-xp 00000000 00:00 0\n"
                  "00000800-00002000 r-xp 00000000 08:02 4 /lib/old name.so (deleted)\n"
                  "00003000-00004000 r-xp 00000000 08:02 5 /lib/other.so\n");
    EXPECT_EQ(take(detail::find_exe_for_symbol(maps.c_str(), 0x1000)), "/lib/old name.so");
    // The start of a range belongs to it and the end does not: 0x3000 is found, 0x4000 is not.
    EXPECT_EQ(take(detail::find_exe_for_symbol(maps.c_str(), 0x3000)), "/lib/other.so");
    EXPECT_EQ(take(detail::find_exe_for_symbol(maps.c_str(), 0x4000)), std::nullopt);
    EXPECT_EQ(take(detail::find_exe_for_symbol("/nonexistent/maps", 0x1000)), std::nullopt);
}

TEST(BinrelocText, Dirname) {
    // Repeated slashes before the last part go with it ("a//b" gives "a"), but the root keeps one.
    // "a/" gives "a", where the POSIX dirname would give ".".
    const struct {
        const char* path;
        const char* dir;
    } cases[] = {
        {"/usr/bin/app", "/usr/bin"},
        {"/app", "/"},
        {"app", "."},
        {"a//b", "a"},
        {"//x", "/"},
        {"a/", "a"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(take(br_dirname(c.path)), c.dir) << c.path;
    }
    EXPECT_EQ(take(br_dirname(nullptr)), std::nullopt);
}

TEST(BinrelocText, BuildPathAndStrcat) {
    EXPECT_EQ(take(br_build_path("/opt/", "bin")), "/opt/bin");
    EXPECT_EQ(take(br_build_path("/opt", "bin")), "/opt/bin");
    // An empty folder adds no slash, as "/bin" would turn a relative name into an absolute path.
    EXPECT_EQ(take(br_build_path("", "bin")), "bin");
    // A null part counts as empty text.
    EXPECT_EQ(take(br_strcat("a", nullptr)), "a");
    EXPECT_EQ(take(br_strcat(nullptr, "b")), "b");
    EXPECT_EQ(take(br_strcat("a", "b")), "ab");
}

} // namespace
