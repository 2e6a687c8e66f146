// The commands that read or write a document by name (open, the load and save commands, scripts)
// never fail in silence: a FIFO or an empty document in the file's place is refused without
// waiting on it, with a line that names the file by its full path and says why.
#include "manager_fixture.hpp"

#include <gmock/gmock.h>
#include <sys/stat.h>

namespace {

using manager_test::manager_fixture;
using line = config_test::log_capture::line;
using config_test::kError;
using ::testing::Contains;

TEST_F(manager_fixture, a_document_that_cannot_be_read_or_written_is_named_with_the_cause) {
    write("script.lua", "return 1");
    constexpr const char* kFifo = "the file is a FIFO, not a regular file";
    const struct {
        const char* chunk;
        // What stands at the file's name: a FIFO, else an empty file.
        const char* file;
        bool fifo;
        const char* cause;
    } cases[] = {
        {"return manager:open('in.json')", "in.json", true, kFifo},
        {"return manager:load_location('in.xml')", "in.xml", true, kFifo},
        {"return manager:load_ractor('in.xml')", "in.xml", true, kFifo},
        {"return manager:load_location('empty.xml')", "empty.xml", false, "the file is empty"},
        {"return manager:load_script('in.lua')", "in.lua", true, kFifo},
        {"return manager:save_location('out.xml')", "out.xml", true, kFifo},
        {"return manager:save_initialization('out.lua', 'script.lua')", "out.lua", true, kFifo},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chunk);
        const std::filesystem::path file = data / c.file;
        std::filesystem::remove(file);
        if (c.fifo) {
            ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
        } else {
            write(c.file, "");
        }
        capture->take();
        // A FIFO without a writer or reader: a command that opened it blocking would wait here.
        const reply r = run(c.chunk);
        EXPECT_EQ(r.status, 0) << r.text;
        EXPECT_EQ(r.text, "false\n");
        const char* verb =
            std::string_view(c.chunk).find("save_") != std::string_view::npos ? "write" : "read";
        EXPECT_THAT(capture->take(),
                    Contains(line{kError, std::string("failed to ") + verb + " file \"" +
                                              file.string() + "\", " + c.cause}));
        EXPECT_EQ(std::filesystem::is_fifo(file), c.fifo);
        std::filesystem::remove(file);
    }
}

} // namespace
