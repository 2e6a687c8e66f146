// What a route judged is what it serves: the file or folder a lookup found is read through the
// descriptors the lookup holds, so a name swapped by rename between the judgement and the read
// (for a link to a root-only file, another file, a link in place of a folder) never puts anything
// else in a reply.

#include "configuration/path_search.hpp"
#include "services/http/http_service_fixture.hpp"
#include "shared_data/shared_data.hpp"

#include <atomic>
#include <functional>
#include <sstream>
#include <sys/stat.h>
#include <thread>

namespace {

using namespace http_service_test;

constexpr const char* kSecret = "SECRET-BYTES";
const std::string& not_found_body = QTX::http::server::stock_replies::not_found;

class HttpHeldFiles : public http_service_fixture {
protected:
    void SetUp() override {
        http_service_fixture::SetUp();
        closed = root / "closed";
        write(closed / "page.txt", kSecret);
        write(closed / "secret-name.txt", kSecret);
        fs::permissions(closed / "page.txt", fs::perms::owner_read | fs::perms::owner_write);
        fs::permissions(closed / "secret-name.txt", fs::perms::owner_read | fs::perms::owner_write);
        fs::permissions(closed, fs::perms::owner_all);
        start();
    }

    // Puts a new link to `target` at `at` in one rename, as the folder's owner would.
    static void link_by_rename(const fs::path& target, const fs::path& at) {
        const fs::path made = at.parent_path() / (".made-" + at.filename().string());
        fs::remove(made);
        fs::create_symlink(target, made);
        fs::rename(made, at);
    }

    // The reply's body as the route made it: its content, the cache's copy, or the file it
    // sends in pieces.
    static std::string body_of(const QTX::http::HandlerData& data) {
        if (data.file) {
            std::string out;
            std::vector<char> piece;
            while (!data.file->done() && data.file->next(piece)) {
                out.append(piece.begin(), piece.end());
            }
            return out;
        }
        return data.shared_content ? *data.shared_content : data.content;
    }

    fs::path closed;
};

TEST_F(HttpHeldFiles, AFileSwappedAfterItsLookupIsNeverWhatTheReplyCarries) {
    const std::string small = "original page";
    const std::string large(3 * QTX::http::server::file_body::kPieceSize + 5, 'o');
    const struct {
        const char* name;
        std::function<void(const fs::path& page)> swap;
        // Else the route answers 404.
        bool original_served;
    } swaps[] = {
        {"the file replaced by a link to a root-only file",
         [&](const fs::path& page) { link_by_rename(closed / "page.txt", page); }, false},
        {"the file replaced by another file",
         [&](const fs::path& page) {
             write(page.parent_path() / "other.txt", kSecret);
             fs::rename(page.parent_path() / "other.txt", page);
         },
         false},
        {"its folder moved away and a link to a root-only folder put in its place",
         [&](const fs::path& page) {
             fs::rename(page.parent_path(), data / "moved");
             link_by_rename(closed, page.parent_path());
         },
         true},
    };
    for (const auto& swap : swaps) {
        // Small files are read whole (and cached below the installation's folder); large ones in
        // the data folder go out from the open file, piece by piece.
        for (const auto& [content, folder] : {std::pair{small, web}, std::pair{large, data}}) {
            SCOPED_TRACE(std::string(swap.name) + (content == small ? ", small" : ", large"));
            fs::remove_all(data / "pub");
            fs::remove_all(data / "moved");
            fs::remove_all(web / "pub");
            write(folder / "pub" / "page.txt", content);
            const auto found = feed.hub->hold_file("pub/page.txt");
            ASSERT_TRUE(found);
            swap.swap(folder / "pub" / "page.txt");

            const std::string path = "/pub/page.txt";
            const std::string host = "127.0.0.1";
            const QTX::http::HandlerData::string_map none;
            const std::string body;
            fs::path resolved_path;
            std::string resolved = found->path.string();
            std::string content_type;
            std::string reply;
            QTX::http::HandlerData request(path, host, none, none, body, resolved_path, resolved,
                                           content_type, reply);
            const int status =
                loop.call([&] { return service->handler_get_file(request, *found); });
            const std::string sent = body_of(request);
            EXPECT_EQ(sent.find(kSecret), std::string::npos);
            if (swap.original_served) {
                EXPECT_EQ(status, 1);
                EXPECT_EQ(sent, content);
            } else {
                EXPECT_EQ(status, 0);
                EXPECT_EQ(sent, "");
            }
            // The name now leads, by links of the test's own user to its own files, to the
            // other file: the next request reads that one, never the cache's copy of the one
            // before.
            const auto now = get("/pub/page.txt");
            EXPECT_EQ(now.status, 200);
            EXPECT_EQ(now.body, kSecret);
        }
    }
}

// A listing is read from the folder the lookup held, whatever was put at its name since.
TEST_F(HttpHeldFiles, AListingIsOfTheFolderItsLookupHeld) {
    write(data / "pub" / "page.txt", "original page");
    const auto found = feed.hub->hold_folder("pub");
    ASSERT_TRUE(found);
    fs::rename(data / "pub", data / "moved");
    link_by_rename(closed, data / "pub");

    std::string listing;
    ASSERT_TRUE(
        loop.call([&] { return service->directory_listing(*found, "/pub/", true, listing); }));
    EXPECT_NE(listing.find("\"page.txt\""), std::string::npos) << listing;
    EXPECT_EQ(listing.find("secret-name"), std::string::npos) << listing;
}

// A served link flipped by rename(2), while a client fetches it, between a page of the
// installation and another user's private file: the first is served, the second refused (the
// data folder's owner did not make a link to it), and no reply ever carries it.
TEST_F(HttpHeldFiles, ALinkFlippedWhileItIsFetchedNeverServesAnotherUsersFile) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the test must run as root to give a file to another user";
    }
    const fs::path page = web / "www" / "page.html";
    write(page, "<p>page-bytes</p>");
    const fs::path other = root / "other";
    write(other / "secret.txt", kSecret);
    fs::permissions(other / "secret.txt", fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_EQ(::chown((other / "secret.txt").c_str(), 65534, 65534), 0);
    // Deep, so that the time between a look at the name and a use of it is long.
    fs::path folder = data / "pub";
    std::string target = "/pub";
    for (int i = 0; i < 40; ++i) {
        folder /= "d";
        target += "/d";
    }
    fs::create_directories(folder);
    const fs::path served = folder / "f";
    fs::create_symlink(page, served);
    target += "/f";

    std::atomic<bool> flipping{true};
    std::thread flipper([&] {
        const fs::path made = folder / ".made";
        for (bool to_secret = true; flipping.load(); to_secret = !to_secret) {
            ::unlink(made.c_str());
            const fs::path& to = to_secret ? other / "secret.txt" : page;
            if (::symlink(to.c_str(), made.c_str()) == 0) {
                ::rename(made.c_str(), served.c_str());
            }
        }
    });
    const auto fetched =
        QTX::test::run_peer({"/usr/bin/python3", service_data("http_fetch_rounds.py"),
                             std::to_string(service->port()), target, "300"});
    flipping = false;
    flipper.join();

    ASSERT_TRUE(fetched.output.ends_with("done\n")) << fetched.output;
    EXPECT_EQ(fetched.output.find(QTX::test::to_hex(kSecret)), std::string::npos);
    // A name that was no file at one look and a file at the next is answered as a folder would
    // be: a redirect, with nothing of either.
    const std::string page_reply = "reply 200 " + QTX::test::to_hex("<p>page-bytes</p>");
    const std::string refused = "reply 404 " + QTX::test::to_hex(not_found_body);
    std::istringstream lines(fetched.output);
    int replies = 0;
    for (std::string line; std::getline(lines, line) && line != "done"; ++replies) {
        EXPECT_TRUE(line == page_reply || line == refused || line == "reply 301 ") << line;
    }
    EXPECT_EQ(replies, 300);
}

} // namespace
