// The installation as root makes it for the users of the machine: the build installed into a
// prefix all may enter, then run by a normal user (nobody) on a data folder of that user's.
#include "cli/cli_process.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using cli_test::cli_process;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::chrono::minutes kInstallationBound{5};
constexpr uid_t kInstallationUser = 65534;

class installation : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0 || !fs::exists("/usr/bin/setpriv")) {
            GTEST_SKIP() << "running the installation as another user needs root and setpriv";
        }
        // Under /tmp, never in the build tree: that may lie in a folder only root may enter.
        std::string pattern = "/tmp/veltra-installation-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        top = pattern;
        fs::permissions(top, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
        prefix = top / "veltra";
        cli_process install(
            {VELTRA_CMAKE_COMMAND, "--install", VELTRA_BUILD_DIR, "--prefix", prefix.string()});
        ASSERT_EQ(install.wait(kInstallationBound), 0) << install.out() << install.err();
        // A start-up script that opens the database (the template copied first) and quits.
        std::ofstream(prefix / "bootstrap.lua")
            << "if not manager:open_database('user.db') then error('no user database', 0) end\n"
               "manager:quit()\n";
        fs::permissions(prefix / "bootstrap.lua", fs::perms::owner_read | fs::perms::owner_write |
                                                      fs::perms::group_read |
                                                      fs::perms::others_read);
        fs::create_directories(top / "data");
        ASSERT_EQ(::chown((top / "data").c_str(), kInstallationUser, kInstallationUser), 0);
    }
    void TearDown() override {
        if (!top.empty()) {
            fs::remove_all(top);
        }
    }

    std::unique_ptr<cli_process> start_as_nobody() {
        return std::make_unique<cli_process>(std::vector<std::string>{
            "/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
            (prefix / "veltra-cli").string(), "-a", "-d", (top / "data").string()});
    }

    fs::path top;
    fs::path prefix;
};

TEST_F(installation, a_normal_user_starts_from_it_with_a_database_of_its_own) {
    const fs::path template_db = prefix / "user.db";
    const fs::path copy = top / "data" / "user.db";
    EXPECT_EQ(fs::status(template_db).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                  fs::perms::others_read);

    auto child = start_as_nobody();
    EXPECT_EQ(child->wait(kInstallationBound), 0) << child->err();
    struct stat facts {};
    ASSERT_EQ(::stat(copy.c_str(), &facts), 0);
    EXPECT_EQ(facts.st_uid, kInstallationUser);
    EXPECT_EQ(facts.st_mode & 07777, static_cast<mode_t>(S_IRUSR | S_IWUSR));
    EXPECT_THAT(child->err(), Not(HasSubstr("failed")));
}

// A template its owner alone may read (as installations used to make it) is refused with the
// system's cause, and nothing of a copy is left.
TEST_F(installation, a_template_the_user_may_not_read_is_named_with_the_cause) {
    fs::permissions(prefix / "user.db", fs::perms::owner_read | fs::perms::owner_write);
    auto child = start_as_nobody();
    EXPECT_EQ(child->wait(kInstallationBound), 3) << child->err();
    EXPECT_THAT(child->err(),
                HasSubstr("failed to copy the template user database \"" +
                          (prefix / "user.db").string() + "\" to \"" +
                          (top / "data" / "user.db").string() + "\", Permission denied\n"));
    EXPECT_FALSE(fs::exists(top / "data" / "user.db"));
}

} // namespace
