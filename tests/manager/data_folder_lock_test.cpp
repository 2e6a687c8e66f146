// The data folder's lock belongs to its owner alone: flock needs no write access, so a lock file
// that another user of the machine may open for reading is one that user can hold, keeping the
// service from its folder and naming some earlier process as the holder. Nor is it another file
// by a second name, which the holder's process id would replace.
#include "manager/data_folder_lock.hpp"
#include "net/common/foreign_user_client.hpp"

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <gtest/gtest.h>
#include <iterator>
#include <random>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using QTX::veltra::data_folder_lock;

// What another user's program could do with the lock file.
enum class foreign_reach { opened_and_locked, opened_only, refused, unknown };

// A child process becomes uid (its group too, every supplementary group dropped), opens the file
// for reading and tries to lock it; only plain system calls run in the child.
foreign_reach reach_as(uid_t uid, const fs::path& file) {
    const pid_t pid = ::fork();
    if (pid < 0) {
        return foreign_reach::unknown;
    }
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) {
            ::_exit(3);
        }
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            ::_exit(2);
        }
        ::_exit(::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return foreign_reach::unknown;
    }
    switch (WEXITSTATUS(status)) {
    case 0:
        return foreign_reach::opened_and_locked;
    case 1:
        return foreign_reach::opened_only;
    case 2:
        return foreign_reach::refused;
    default:
        return foreign_reach::unknown;
    }
}

mode_t mode_of(const fs::path& file) {
    struct stat facts {};
    return ::stat(file.c_str(), &facts) == 0 ? facts.st_mode & 07777 : 0;
}

class data_folder_lock_test : public ::testing::Test {
protected:
    void SetUp() override {
        folder = fs::temp_directory_path() / ("veltra-folder-lock-" + std::to_string(::getpid()) +
                                              "-" + std::to_string(std::random_device{}()));
        fs::create_directories(folder);
        // Other users may look into the folder, as into a home's Documents.
        fs::permissions(folder, fs::perms(0755));
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
    fs::path folder;
};

TEST_F(data_folder_lock_test, only_the_owner_may_open_the_lock_file) {
    const fs::path file = folder / data_folder_lock::file_name;
    const struct {
        const char* what;
        // The mode of a lock file an earlier start left; 0: none is there.
        mode_t left;
    } cases[] = {
        {"a folder used for the first time", 0},
        {"a lock file an earlier version left readable by all", 0644},
        {"a lock file left writable by all", 0666},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(file);
        if (c.left != 0) {
            std::ofstream(file) << "4242\n";
            ASSERT_EQ(::chmod(file.c_str(), c.left), 0);
        }
        data_folder_lock lock;
        ASSERT_EQ(lock.take(folder), data_folder_lock::outcome::held) << lock.why();
        EXPECT_EQ(mode_of(file), mode_t{0600});
        if (QTX::test::can_switch_user()) {
            EXPECT_EQ(reach_as(QTX::test::kNobody, file), foreign_reach::refused);
            lock.release();
            // Once the service has stopped, another user still cannot hold the next start off.
            EXPECT_EQ(reach_as(QTX::test::kNobody, file), foreign_reach::refused);
            EXPECT_EQ(lock.take(folder), data_folder_lock::outcome::held) << lock.why();
        }
    }
}

// A lock file with another name may be any file of the folder (the user database, say): it is
// neither locked nor written, and the refusal names it.
TEST_F(data_folder_lock_test, a_lock_file_with_another_name_is_refused_and_left_as_it_is) {
    const fs::path database = folder / "user.db";
    std::ofstream(database, std::ios::binary) << "SQLite format 3" << '\0' << "the rest";
    fs::create_hard_link(database, folder / data_folder_lock::file_name);
    data_folder_lock lock;
    EXPECT_EQ(lock.take(folder), data_folder_lock::outcome::failed);
    EXPECT_EQ(lock.why(), "failed to use data folder \"" + folder.string() +
                              "\", its lock file \"" +
                              (folder / data_folder_lock::file_name).string() +
                              "\" has 1 other name (a hard link), it may be another file");
    EXPECT_TRUE(lock.folder().empty());
    std::ifstream in(database, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
              std::string("SQLite format 3") + '\0' + "the rest");
}

} // namespace
