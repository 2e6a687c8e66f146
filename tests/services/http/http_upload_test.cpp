/*
 * Posts bodies to /upload.html and checks both the reply and what lands on disk. An accepted
 * document or script replaces one fixed file under the data folder, and the reply names it; a take
 * is answered with the path of its own file instead and leaves that fixed file alone. Refused
 * bodies get 400 and store nothing.
 */
#include "configuration/tree_depth.hpp"
#include "services/http/http_service_fixture.hpp"
#include "takes/info/take_info.hpp"

namespace {

using namespace http_service_test;

// Relative to the document root, which makes it the expected reply body as well as the place on
// disk.
constexpr const char* kStored = "default/monitor.tmp";

// A configuration `levels` deep, the root counted, as nested items: each level of the tree is two
// levels of JSON.
std::string nested_configuration(std::size_t levels) {
    // Needs at least one level, since the root is opened unconditionally. With 2, the root and N1
    // are opened and two closings follow: {"type": "node", "items": [{"type": "node", "id": "N1",
    // "items": []}]}.
    std::string text = R"({"type": "node", "items": [)";
    for (std::size_t i = 1; i < levels; ++i) {
        text += R"({"type": "node", "id": "N)" + std::to_string(i) + R"(", "items": [)";
    }
    for (std::size_t i = 0; i < levels; ++i) {
        text += "]}";
    }
    return text;
}

class HttpUpload : public http_service_fixture {
protected:
    // The base comes first: it creates the folders and sets the hub's search path before the
    // service is constructed.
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
        // EXPECT rather than ASSERT, because ASSERT can only be used in a function returning void.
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
        // As deep as a configuration may be, which the open command loads.
        {nested_configuration(QTX::veltra::max_tree_depth), 200},
        // Refused: other types, a trailing line feed after the brace, text that is no Lua.
        {R"({"type": "take_list"})", 400},
        {R"({"type": "Node"})", 400},
        {"<?xml version=\"1.0\"?>\n<unknown/>", 400},
        {"{\"type\": \"location_list\", \"items\": []}\n", 400},
        {"this is neither", 400},
        {"{\"type\": ", 400},
        {"<?xml broken", 400},
        {nested_configuration(2 * QTX::veltra::max_tree_depth), 400},
    };
    for (const auto& c : cases) {
        // Without this, a file left by the case before could pass for this one's.
        fs::remove(stored());
        const auto reply = post("/upload.html", c.body);
        const std::string shown = c.body.substr(0, 80);
        EXPECT_EQ(reply.status, c.status) << shown;
        if (c.status == 200) {
            EXPECT_EQ(reply.body, kStored) << shown;
            EXPECT_EQ(reply["Content-Type"], "text/plain");
            EXPECT_EQ(reply["Cache-Control"], "no-store");
            // Compared inside EXPECT_TRUE so that a failure prints the shortened text, not a whole
            // nested configuration.
            EXPECT_TRUE(read(stored()) == c.body) << shown;
        } else {
            EXPECT_FALSE(fs::exists(stored())) << shown;
        }
    }
    // An uploaded script is stored, never run.
    EXPECT_EQ(post("/upload.html", "uploaded_ran = true").status, 200);
    // The service shares this Lua state, so a chunk that had run would have left its global here.
    // The answer carries a zero byte ahead of the text.
    EXPECT_EQ(lua_run("return uploaded_ran"), std::string(1, '\0') + "nil\n");
}

TEST_F(HttpUpload, LuaIsAcceptedAsTextOnly) {
    const std::string compiled = loop.call([&] { return lua->compile_chunk("return 1"); });
    // Makes sure the body really is a precompiled chunk, so that the refusal below is not for some
    // other reason.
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

    // This take is saved just as properly, but beside the data folder, so no path below the
    // document root leads to it.
    const auto outside = take_document(root / "elsewhere" / "take0002");
    EXPECT_EQ(post("/upload.html", outside).status, 400);
    EXPECT_EQ(post("/upload.html", R"({"type": "take"})").status, 400);
}

TEST_F(HttpUpload, NothingIsStoredWithoutTheDefaultFolderOrABody) {
    // Posted while the default folder still exists, so only the missing body can be the cause. The
    // second refusal must not bring the removed folder back.
    EXPECT_EQ(post("/upload.html", "").status, 400);
    fs::remove_all(data / "default");
    EXPECT_EQ(post("/upload.html", R"({"type": "geocode"})").status, 400);
    EXPECT_FALSE(fs::exists(data / "default"));
}

} // namespace
