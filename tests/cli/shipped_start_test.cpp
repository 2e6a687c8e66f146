// Starts with the shipped start-up script, services and all, in a network of their own: what the
// data folder's owner keeps elsewhere through links, and plug-ins that fail, leave the start
// running; a link that is not followed ends it naming the link and why.
#include "cli/application_fixture.hpp"
#include "cli/private_network.hpp"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using cli_test::application;
using cli_test::read_file;
using ::testing::HasSubstr;

using cli_test::kStartBound;
// Given to chown as a number, so no account of that id has to exist.
constexpr uid_t kAnotherUser = 65534;

// Adds a private network to the base fixture and puts the shipped script and the template database
// into the working folder. Tests start their programs through network->run({}).
class shipped_start : public application {
protected:
    void SetUp() override {
        // Comes first, since root and the work folder the copies go to belong to the base fixture.
        application::SetUp();
        network = std::make_unique<cli_test::private_network>();
        if (!network->why_not().empty()) {
            // A skip during set-up also keeps the test body from running, so the tests use network
            // without checking it again.
            GTEST_SKIP() << "a network namespace of its own is not allowed here: failed to "
                         << network->why_not();
        }
        fs::copy_file(VELTRA_SHIPPED_BOOTSTRAP, root / "work" / "bootstrap.lua");
        fs::copy_file(VELTRA_USER_DB_TEMPLATE, root / "work" / "user.db");
    }

    // Waits (bounded) for the log to say the start-up script has run.
    static bool wait_for_text(const fs::path& file, const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + kStartBound;
        while (std::chrono::steady_clock::now() < deadline) {
            // The whole file is read again each round, so a line caught half written is found on a
            // later one.
            if (read_file(file).find(text) != std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // Lives until the fixture goes, after the test body has finished with the programs that joined
    // it.
    std::unique_ptr<cli_test::private_network> network;
};

TEST_F(shipped_start, what_the_owner_keeps_elsewhere_and_failing_plug_ins_leave_it_running) {
    const fs::path data = root / "data";
    const fs::path elsewhere = root / "elsewhere";
    const auto plugin = [&](const char* library) {
        // The library name is captured by value because this function's parameter is gone by the
        // time the case is prepared; data is a local of the test and outlives the call.
        return [&, library] {
            fs::create_directories(data / "plugin");
            fs::copy_file(fs::path(VELTRA_TEST_PLUGIN_DIR) / (std::string(library) + ".so"),
                          data / "plugin" / (std::string(library) + ".so"));
        };
    };
    const struct {
        const char* what;
        // Runs once both folders have been emptied and made anew, so it may rely on them and on
        // nothing else.
        std::function<void()> prepare;
        // Where the log text is read from. For a linked log this is the target itself, which shows
        // that the link was followed and not replaced by a new file.
        fs::path log;
        // Text as it stands in the JSON log, where a quote inside a message is written with a
        // backslash before it; hence the doubled escapes.
        std::string line;
        // The file the database must be in after the run. For a linked database it is the target's
        // own path, so a new file put in the link's place would not pass.
        fs::path made;
    } cases[] = {
        {"the database a link to a file of the owner's elsewhere",
         [&] {
             fs::copy_file(VELTRA_USER_DB_TEMPLATE, elsewhere / "user.db");
             fs::create_symlink(elsewhere / "user.db", data / "user.db");
         },
         data / "log.json", "opened database file, \\\"" + (data / "user.db").string(),
         elsewhere / "user.db"},
        {"the database a link the owner made for it, in a folder of theirs",
         [&] {
             // Only the folder is made, so the link dangles and the start has to create the
             // database through it.
             fs::create_directories(elsewhere / "db");
             fs::create_symlink(elsewhere / "db" / "user.db", data / "user.db");
         },
         data / "log.json", "opened database file, \\\"" + (data / "user.db").string(),
         elsewhere / "db" / "user.db"},
        {"the log a link to a log of the owner's elsewhere",
         [&] {
             fs::create_directories(elsewhere / "logs");
             // This log exists before the start, holding just a line break; in the next case the
             // link dangles and the log has to be created through it.
             std::ofstream(elsewhere / "logs" / "log.json") << "\n";
             fs::create_symlink(elsewhere / "logs" / "log.json", data / "log.json");
         },
         elsewhere / "logs" / "log.json", "opened database file", data / "user.db"},
        {"the log a link the owner made for it, in a folder of theirs",
         [&] {
             fs::create_directories(elsewhere / "logs");
             fs::create_symlink(elsewhere / "logs" / "log.json", data / "log.json");
         },
         elsewhere / "logs" / "log.json", "opened database file", data / "user.db"},
        {"a plug-in whose factory throws its own exception", plugin("factory_throws_own"),
         data / "log.json", "the factory of this library failed", data / "user.db"},
        {"a plug-in whose factory throws an int", plugin("factory_throws_int"), data / "log.json",
         "plugin \\\"factory_throws_int.so\\\" threw an exception of unknown type",
         data / "user.db"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A link or plug-in left from the case before would change this one. Removing data takes
        // away the link itself, not what it leads to, so elsewhere is cleared separately.
        fs::remove_all(data);
        fs::remove_all(elsewhere);
        fs::create_directories(data);
        fs::create_directories(elsewhere);
        c.prepare();
        auto child = start(in_folders(), {}, network->run({}));
        // The signal waits for this line: sent earlier, it could end the start before the lines
        // checked below are written.
        ASSERT_TRUE(wait_for_text(c.log, "loaded bootstrap script file")) << child->err();
        child->signal(SIGTERM);
        // Exit code 0 shows that the link or the failing plug-in did not turn the stop into an
        // error.
        EXPECT_EQ(child->wait(kStartBound), 0) << child->err();
        EXPECT_THAT(read_file(c.log), HasSubstr(c.line));
        EXPECT_TRUE(fs::is_regular_file(c.made));
        // The log belongs in the data folder or behind its link; one in the working folder would
        // mean the name was resolved against the wrong place.
        EXPECT_FALSE(fs::exists(root / "work" / "log.json"));
    }
}

// A link to another user's database is not followed, and the start says so: the link, where it
// leads and why, though no template offers a database in its place.
TEST_F(shipped_start, a_database_linked_to_another_users_file_ends_it_naming_the_link) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only root can give a file to another user";
    }
    const fs::path data = root / "data";
    const fs::path theirs = root / "theirs.db";
    fs::create_directories(data);
    fs::copy_file(VELTRA_USER_DB_TEMPLATE, theirs);
    // Only the target changes hands; the link made next belongs to root, who runs the test, so the
    // refusal has to rest on the owner of the file behind it.
    ASSERT_EQ(::chown(theirs.c_str(), kAnotherUser, kAnotherUser), 0);
    fs::create_symlink(theirs, data / "user.db");
    // The template goes after the first round and the link stays, so both rounds must end with the
    // same exit code and messages.
    for (const bool template_there : {true, false}) {
        SCOPED_TRACE(template_there ? "a template in the installation" : "no template");
        if (!template_there) {
            fs::remove(root / "work" / "user.db");
        }
        auto child = start(in_folders(), {}, network->run({}));
        EXPECT_EQ(child->wait(kStartBound), 3) << child->err();
        // The log names both ends by full path, with quotes escaped as JSON, while standard output
        // below has the bare name.
        EXPECT_THAT(read_file(data / "log.json"),
                    HasSubstr("\\\"" + (data / "user.db").string() + "\\\" is a link to \\\"" +
                              theirs.string() + "\\\", which another user owns"));
        EXPECT_THAT(child->out(), HasSubstr("failed to open user database \"user.db\""));
    }
}

} // namespace
