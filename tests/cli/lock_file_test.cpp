// The data folder's lock file outlives what a running service is asked to write over it: the
// folder still refuses a second start.
#include "cli/application_fixture.hpp"

#include <chrono>
#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/syslog.h>

namespace {

namespace fs = std::filesystem;
using cli_test::application;
using cli_test::read_file;
using ::testing::Contains;
using ::testing::HasSubstr;

TEST_F(application, a_save_onto_the_lock_file_is_refused_and_a_second_start_still_exits_3) {
    // A location file is written without a database too: only the target refuses it.
    bootstrap("local plain = manager:save_location('places.json')\n"
              "local lock = manager:save_location('.veltra.lock')\n"
              // Written aside and renamed: the test reads the file as soon as it is there.
              "local f = io.open('started.part', 'w')\n"
              "f:write(tostring(plain), ' ', tostring(lock)) f:close()\n"
              "os.rename('started.part', 'started')\n"
              "manager:sleep(600)\n");
    auto first = start(in_folders());
    ASSERT_TRUE(wait_for_start()) << first->err();
    EXPECT_EQ(read_file(root / "work" / "started"), "true false");
    const fs::path lock = root / "data" / ".veltra.lock";
    EXPECT_EQ(read_file(lock), std::to_string(first->pid()) + "\n");
    EXPECT_THAT(syslog_texts(LOG_ERR), Contains("failed to write file \"" + lock.string() +
                                                "\", it is a data folder's lock file"));

    auto second = start(in_folders());
    EXPECT_EQ(second->wait(std::chrono::seconds(120)), 3) << second->err();
    EXPECT_THAT(second->err(), HasSubstr("is in use by another process (pid " +
                                         std::to_string(first->pid()) + ")"));
}

} // namespace
