#include "configuration/configuration_log_capture.hpp"
#include "services/http/http_service_fixture.hpp"
#include "takes/info/take_info.hpp"

#include <chrono>
#include <sys/stat.h>
#include <thread>

namespace {

using namespace http_service_test;

constexpr const char* kStored = "default/monitor.tmp";

class HttpUpload : public http_service_fixture {
protected:
    void SetUp() override {
        http_service_fixture::SetUp();
        start();
    }
    fs::path stored() const { return data / kStored; }

    // A take information document whose folder lies at `working`.
    static std::string take_document(const fs::path& working) {
        QTX::veltra::take::info info;
        info.version = 3;
        info.name = "take0001";
        info.working = working;
        info.info_path = "take.vTake";
        info.items.push_back({1, "Suit", "Suit", "file://x", 1, ""});
        fs::create_directories(working);
        EXPECT_TRUE(info.save());
        return read(working / "take.vTake");
    }
};

TEST_F(HttpUpload, DocumentsTheOpenCommandTakesAreStored) {
    const struct {
        std::string body;
        int status;
    } cases[] = {
        {R"({"type": "location_list", "items": []})", 200},
        {R"({"type": "configuration_node_list", "items": []})", 200},
        {R"({"type": "geocode"})", 200},
        {R"({"type": "node", "id": "default"})", 200},
        {R"({"type": "ractor", "height": 170})", 200},
        {R"({"type": "ractor_list", "items": []})", 200},
        {"<?xml version=\"1.0\"?>\n<!-- a comment first --><ractor><height>170</height></ractor>",
         200},
        {"<?xml version=\"1.0\"?>\n<location_list/>", 200},
        {"manager:print('hello')\n", 200},
        // Refused: other types, a trailing line feed after the brace, text that is no Lua.
        {R"({"type": "take_list"})", 400},
        {R"({"type": "Node"})", 400},
        {"<?xml version=\"1.0\"?>\n<unknown/>", 400},
        {"{\"type\": \"location_list\", \"items\": []}\n", 400},
        {"this is neither", 400},
        {"{\"type\": ", 400},
        {"<?xml broken", 400},
    };
    for (const auto& c : cases) {
        fs::remove(stored());
        const auto reply = post("/upload.html", c.body);
        EXPECT_EQ(reply.status, c.status) << c.body;
        if (c.status == 200) {
            EXPECT_EQ(reply.body, kStored) << c.body;
            EXPECT_EQ(reply["Content-Type"], "text/plain");
            EXPECT_EQ(reply["Cache-Control"], "no-store");
            EXPECT_EQ(read(stored()), c.body);
        } else {
            EXPECT_FALSE(fs::exists(stored())) << c.body;
        }
    }
    // An uploaded script is stored, never run.
    EXPECT_EQ(post("/upload.html", "uploaded_ran = true").status, 200);
    EXPECT_EQ(lua_run("return uploaded_ran"), std::string(1, '\0') + "nil\n");
}

// A sound document that cannot be stored is never stored in silence: a line names the file and
// why, and one that could not be written is the unit's fault, not the client's (500). What stands
// in the file's place is left as it is and never waited on.
TEST_F(HttpUpload, ADocumentThatCannotBeStoredIsLoggedNamingTheFile) {
    const struct {
        const char* what;
        bool fifo;
        int status;
        std::string line;
    } cases[] = {
        {"a FIFO in the stored file's place", true, 500,
         "http: failed to store uploaded document \"" + stored().string() +
             "\", the file is a FIFO, not a regular file"},
        // The next folder of the search path has no folder "default" for it either.
        {"a folder in the stored file's place", false, 400,
         "http: failed to store uploaded document \"" + std::string(kStored) +
             "\", no folder of the search path can hold it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(stored());
        if (c.fifo) {
            ASSERT_EQ(::mkfifo(stored().c_str(), 0600), 0);
        } else {
            fs::create_directories(stored());
        }
        config_test::log_capture log;
        EXPECT_EQ(post("/upload.html", R"({"type": "location_list", "items": []})").status,
                  c.status);
        EXPECT_THAT(log.take(), ::testing::Contains(
                                    config_test::log_capture::line{config_test::kError, c.line}));
        EXPECT_EQ(fs::is_fifo(stored()), c.fifo);
        EXPECT_EQ(fs::is_directory(stored()), !c.fifo);
        // One line a second at most: the next failure waits to be counted.
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    }
}

TEST_F(HttpUpload, LuaIsAcceptedAsTextOnly) {
    const std::string compiled = loop.call([&] { return lua->compile_chunk("return 1"); });
    ASSERT_TRUE(compiled.starts_with("\x1bLua"));
    EXPECT_EQ(post("/upload.html", compiled).status, 400);
    EXPECT_FALSE(fs::exists(stored()));
}

TEST_F(HttpUpload, EachUploadReplacesTheLast) {
    ASSERT_EQ(post("/upload.html", R"({"type": "geocode", "n": 1})").status, 200);
    ASSERT_EQ(post("/upload.html", R"({"type": "geocode", "n": 2})").status, 200);
    EXPECT_EQ(read(stored()), R"({"type": "geocode", "n": 2})");
}

TEST_F(HttpUpload, ATakeIsAnsweredWithItsFileAndNotStored) {
    const auto inside = take_document(data / "take" / "2024-05-01" / "take0001");
    const auto reply = post("/upload.html", inside);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "take/2024-05-01/take0001/take.vTake");
    EXPECT_EQ(reply["Content-Type"], "text/plain");
    EXPECT_FALSE(fs::exists(stored()));

    const auto outside = take_document(root / "elsewhere" / "take0002");
    EXPECT_EQ(post("/upload.html", outside).status, 400);
    EXPECT_EQ(post("/upload.html", R"({"type": "take"})").status, 400);
}

TEST_F(HttpUpload, NothingIsStoredWithoutTheDefaultFolderOrABody) {
    EXPECT_EQ(post("/upload.html", "").status, 400);
    fs::remove_all(data / "default");
    EXPECT_EQ(post("/upload.html", R"({"type": "geocode"})").status, 400);
    EXPECT_FALSE(fs::exists(data / "default"));
}

} // namespace
