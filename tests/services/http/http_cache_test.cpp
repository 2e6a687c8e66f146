/*
 * Sends requests to a running service and tells from the replies how each body was sent: a gzip
 * Content-Encoding marks the cache's compressed copy. The request that fills the cache is itself
 * answered plain, so a check of the cache asks at least twice. The fixture writes the same text
 * below `web` and `data`, and only the first is expected to be cached. For big files, clients that
 * read nothing are held open while the growth in resident size is measured.
 */
#include "net/http/handler.hpp"
#include "services/http/http_service_fixture.hpp"

namespace {

using namespace http_service_test;

class HttpCache : public http_service_fixture {
protected:
    void SetUp() override {
        http_service_fixture::SetUp();
        write(web / "app.js", text);
        write(data / "local.js", text);
        start();
    }
    // A body that compresses well but is not one repeated byte.
    static std::string make_text(std::size_t size) {
        // The text repeats every 97 lines, which is 863 bytes: ten lines of 8 bytes, newline
        // included, and 87 of 9.
        std::string out;
        out.reserve(size);
        for (std::size_t i = 0; out.size() < size; ++i) {
            out += "line " + std::to_string(i % 97) + ";\n";
        }
        // The loop may pass `size` by a few bytes. Cutting the last line makes the length exact,
        // which the limit test needs to tell `limit` from `limit + 1`.
        out.resize(size);
        return out;
    }
    // curl offers gzip and unpacks the body itself, so `body` compares with the plain text while
    // the headers still show what was sent.
    http_reply compressed(const std::string& target) { return get(target, {"--compressed"}); }

    const std::string text = make_text(20000);
};

TEST_F(HttpCache, AFileIsSentPlainFirstThenFromItsGzipCopy) {
    const auto first = compressed("/app.js");
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first["Content-Encoding"], kAbsent);
    EXPECT_EQ(first["Cache-Control"], kAbsent);
    EXPECT_EQ(first["Content-Type"], "application/javascript");
    EXPECT_EQ(first.body, text);

    const auto second = compressed("/app.js");
    EXPECT_EQ(second["Content-Encoding"], "gzip");
    EXPECT_EQ(second["Content-Type"], "application/javascript");
    EXPECT_EQ(second["Cache-Control"], kAbsent);
    EXPECT_LT(std::stoul(second["Content-Length"]), text.size() / 4);
    EXPECT_EQ(second.body, text);

    // A client that does not take gzip gets the plain copy from the cache.
    const auto plain = get("/app.js");
    EXPECT_EQ(plain["Content-Encoding"], kAbsent);
    EXPECT_EQ(plain.body, text);
    const auto other = get("/app.js", {"-H", "Accept-Encoding: deflate"});
    EXPECT_EQ(other["Content-Encoding"], kAbsent);
}

// However little newer the rewritten file's time, the next reply carries it and the cache keeps
// it again.
TEST_F(HttpCache, ARewrittenFileIsReadAgain) {
    // Whole seconds plus 500 ms give a known fraction. The steps below lead from .500 (after 2 s
    // more) to .501 and then .501001, so the last two rewrites fall within one second and a
    // comparison of whole seconds would miss them.
    fs::file_time_type stamp =
        std::chrono::time_point_cast<std::chrono::seconds>(fs::last_write_time(web / "app.js")) +
        std::chrono::milliseconds(500);
    fs::last_write_time(web / "app.js", stamp);
    // The first request fills the cache and the second shows it in use, so the first rewrite below
    // meets a stored copy.
    ASSERT_EQ(compressed("/app.js").body, text);
    ASSERT_EQ(compressed("/app.js")["Content-Encoding"], "gzip");
    const struct {
        fs::file_time_type::duration later;
        const char* body;
    } cases[] = {
        {std::chrono::seconds(2), "changed();"},
        {std::chrono::milliseconds(1), "changed(again);"},
        {std::chrono::microseconds(1), "changed(once more);"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        write(web / "app.js", c.body);
        stamp += c.later;
        // Writing the file sets its time to now, so the chosen stamp has to go on afterwards.
        fs::last_write_time(web / "app.js", stamp);
        const auto after = compressed("/app.js");
        EXPECT_EQ(after["Content-Encoding"], kAbsent);
        EXPECT_EQ(after.body, c.body);
        EXPECT_EQ(compressed("/app.js")["Content-Encoding"], "gzip");
    }
}

TEST_F(HttpCache, FilesOfTheDocumentRootAreNeverCached) {
    EXPECT_EQ(service->document_root(), data.string());
    // One request would prove nothing, as the first reply is plain for a cached file too.
    for (int i = 0; i < 2; ++i) {
        const auto reply = compressed("/local.js");
        EXPECT_EQ(reply["Content-Encoding"], kAbsent);
        EXPECT_EQ(reply.body, text);
    }
}

TEST_F(HttpCache, OnlyRepliesUpToTheLimitAreCached) {
    // The limit is inclusive: a file of exactly this size comes packed on the second request, one
    // byte more does not.
    constexpr std::size_t limit = QTX::veltra::http_service::kMaxCachedSize;
    const struct {
        std::string name;
        std::size_t size;
        std::string second_encoding;
    } cases[] = {
        {"/at_limit.txt", limit, "gzip"},
        {"/past_limit.txt", limit + 1, kAbsent},
    };
    for (const auto& c : cases) {
        // The leading slash must go: joined with an absolute path, `web` would be dropped and the
        // file written at the root of the file system.
        write(web / c.name.substr(1), make_text(c.size));
        EXPECT_EQ(compressed(c.name).body.size(), c.size) << c.name;
        const auto second = compressed(c.name);
        EXPECT_EQ(second["Content-Encoding"], c.second_encoding) << c.name;
        EXPECT_EQ(second.body.size(), c.size) << c.name;
    }
}

TEST_F(HttpCache, AFileTheCacheDoesNotKeepGoesOutInPiecesToClientsThatNeverRead) {
    constexpr std::size_t kSize = 20u << 20;
    const auto body = make_text(kSize);
    write(web / "big.txt", body);
    const auto whole = get("/big.txt");
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole["Content-Length"], std::to_string(kSize));
    EXPECT_EQ(whole["Content-Type"], "text/plain");
    EXPECT_TRUE(whole.body == body) << "the body differs from the file";

    // HEAD announces the file's length and sends none of the file.
    const auto head = get("/big.txt", {"-I"});
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head["Content-Length"], std::to_string(kSize));
    raw_client raw(std::to_string(service->port()));
    raw.send("HEAD /big.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_TRUE(raw.closed_within(5s));
    EXPECT_LT(raw.received, std::size_t{1024}) << "HEAD sent a body";

    // Held whole, the file would cost every one of these clients 20 MB.
    const auto before = resident_bytes();
    std::vector<std::unique_ptr<raw_client>> stalled;
    for (int i = 0; i < 16; ++i) {
        auto& client =
            *stalled.emplace_back(std::make_unique<raw_client>(std::to_string(service->port())));
        // A small receive buffer keeps the kernel from taking much of the file for the client, so
        // the rest waits on the service's side.
        client.socket.set_option(boost::asio::socket_base::receive_buffer_size(4096));
        client.send("GET /big.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    }
    const auto growth = resident_growth(before, 2s);
    // Sixteen whole copies would be 320 MB; the bound allows 3 MB a client.
    EXPECT_LT(growth, std::size_t{48} << 20) << "resident size grew by " << growth / 1024 << " KiB";
}

// A file past any size held in memory, in the data folder or among the installation's files,
// comes whole from the file itself: clients that take none of it cost a piece each, not the file.
TEST_F(HttpCache, AFileOfAnySizeIsServedFromTheFile) {
    const auto size = QTX::http::Handler::max_regular_file_size + (1u << 20);
    const struct {
        fs::path file;
        std::string target;
    } cases[] = {
        {web / "huge.bin", "/huge.bin"},
        {data / "take" / "huge.csv", "/take/huge.csv"},
    };
    for (const auto& [file, target] : cases) {
        SCOPED_TRACE(target);
        write(file, "");
        // Sparse: the test costs no disk.
        fs::resize_file(file, size);

        const auto before = resident_bytes();
        std::vector<std::unique_ptr<raw_client>> stalled;
        for (int i = 0; i < 4; ++i) {
            auto& client = *stalled.emplace_back(
                std::make_unique<raw_client>(std::to_string(service->port())));
            client.socket.set_option(boost::asio::socket_base::receive_buffer_size(4096));
            client.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        }
        const auto growth = resident_growth(before, 2s);
        // A whole copy held for even one of the four clients would go past half the file's size.
        EXPECT_LT(growth, size / 2) << "resident size grew by " << growth / 1024 << " KiB";
        stalled.clear();

        QTX::test::expect_downloaded_whole(url(target), size);
    }
}

} // namespace
