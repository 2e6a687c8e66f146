// The service's log file on a disk that fills while it logs: the file stays a whole document, and
// once there is room again the service logs on, first saying how many entries were lost.
#include "cli/application_fixture.hpp"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <filesystem>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using cli_test::application;

constexpr std::chrono::seconds kFullDiskRunBound{120};
// What the wrapper exits with when it cannot mount the small file system.
constexpr int kNoSmallFileSystem = 77;

// The program runs in a mount namespace of its own in which the data folder is a small tmpfs;
// once it has ended its log file is copied out, to the name the second argument gives.
const char* const kOnSmallFileSystem = "data=$1; out=$2; shift 2\n"
                                       "mount -t tmpfs -o size=1m tmpfs \"$data\" || exit 77\n"
                                       "\"$@\"; code=$?\n"
                                       "cp \"$data/log.json\" \"$out\"\n"
                                       "exit $code\n";

// Opens the log before the data folder's disk is full or once it is, logs a hundred refusals,
// frees the disk, logs one more, stops.
std::string fill_log_free_log(const fs::path& data, bool full_at_open) {
    const std::string filler = (data / "filler").string();
    const std::string open_log =
        "if not manager:log('log.json') then error('no log file', 0) end\n";
    return (full_at_open ? "" : open_log) + "local filler = assert(io.open('" + filler +
           "', 'wb'))\n"
           "filler:setvbuf('no')\n"
           "local block = string.rep('f', 4096)\n"
           "while filler:write(block) do end\n"
           "while filler:write('f') do end\n"
           "filler:close()\n" +
           (full_at_open ? open_log : "") +
           "for i = 1, 100 do manager:log('') end\n"
           "assert(os.remove('" +
           filler +
           "'))\n"
           "manager:log('')\n"
           "manager:quit()\n";
}

// The log opened before the disk fills, or on a disk already full when the start opens it (the
// file is kept and gets its head once there is room).
TEST_F(application, a_full_disk_leaves_the_log_whole_and_logging_goes_on_once_there_is_room) {
    if (::geteuid() != 0 || !fs::exists("/usr/bin/unshare")) {
        GTEST_SKIP() << "a file system of its own is mounted only by root, with unshare";
    }
    const fs::path data = root / "data";
    const fs::path copy = root / "log.json";
    fs::create_directories(data);
    for (const bool full_at_open : {false, true}) {
        SCOPED_TRACE(full_at_open ? "opened on a full disk" : "opened before the disk filled");
        fs::remove(copy);
        bootstrap(fill_log_free_log(data, full_at_open));
        auto child = start(in_folders(), {},
                           {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                            kOnSmallFileSystem, "sh", data.string(), copy.string()});
        const auto code = child->wait(kFullDiskRunBound);
        if (code == kNoSmallFileSystem) {
            GTEST_SKIP() << "no file system of its own can be mounted here: " << child->err();
        }
        ASSERT_EQ(code, 0) << child->err();

        const std::string text = cli_test::read_file(copy);
        boost::property_tree::ptree document;
        std::istringstream in(text);
        ASSERT_NO_THROW(boost::property_tree::read_json(in, document)) << text;
        static const std::regex lost_line(
            R"(([0-9]+) log entr(y|ies) lost, the log file could not take (it|them): (.*))");
        const std::string refusal = "log(\"\"), failed precondition";
        int refusals = 0;
        int lost = 0;
        int refusals_after_lost = 0;
        std::string cause;
        for (const auto& item : document.get_child("items")) {
            const std::string message = item.second.get<std::string>("message", "");
            std::smatch parts;
            if (std::regex_match(message, parts, lost_line)) {
                lost += std::stoi(parts[1]);
                cause = parts[4];
                refusals_after_lost = 0;
            } else if (message.starts_with(refusal)) {
                ++refusals;
                ++refusals_after_lost;
            }
        }
        EXPECT_GT(lost, 0) << "no line says entries were lost";
        EXPECT_EQ(cause, "No space left on device");
        // Every refusal is in the file or counted as lost, and the one after the room was made
        // is written after the count.
        EXPECT_GE(refusals + lost, 101);
        EXPECT_GE(refusals_after_lost, 1);
    }
}

} // namespace
