/*
 * Checks what the HTTP service sends back for files, folders, configuration documents, scenes and
 * Lua pages, down to status, headers and body. The fixture lays out a web and a data folder and
 * then starts the service, so the test bodies meet a running service and may change the disk under
 * it. The largest test walks a table of requests in one loop; the others cover what a table row
 * cannot: a root swapped for a link, names that a listing must hide, links followed by a client,
 * and a page edited between two requests.
 */
#include "services/http/http_service_fixture.hpp"

namespace {

using namespace http_service_test;

// Compared whole with the Server header, on a good reply and on a 404 alike, so a change of the
// service's version text has to be made here too.
const std::string kServer = "Veltra/4.2.0";

// One row of the request table. Rows are filled by position, so a new field belongs at the end
// with a default, as `contains` has, or the existing rows shift.
struct route_case {
    std::string method;
    // Sent as written, query included, so the row does its own percent-encoding: /my%20dir%25 asks
    // for the folder "my dir%".
    std::string target;
    std::vector<std::string> headers;
    int status;
    // Expected header values; kAbsent for a header that must not be sent.
    std::vector<std::pair<std::string, std::string>> reply_headers;
    std::string body;
    // The body only has to hold `body`.
    bool contains = false;
};

// GoogleTest builds a new fixture and runs SetUp for each test, so a test that renames a folder or
// rewrites a page does not disturb the next one.
class HttpRoutes : public http_service_fixture {
protected:
    void SetUp() override {
        http_service_fixture::SetUp();
        write(web / "index.html", "<!doctype html><title>unit</title>");
        write(web / "style.css", "body{}");
        // The suffix says nothing about the type, so the expected application/json has to come
        // from the content. The three .page files do the same for HTML in capitals, for a doctype,
        // and for plain text, which gets no Content-Type.
        write(web / "blob.unknown", "{\"a\": 1}");
        write(web / "upper.page", "<HTML><body>x</body></HTML>");
        write(web / "doc.page", "<!DOCTYPE HTML>\n<p>x</p>");
        write(web / "plain.page", "just text");
        write(web / "empty.txt", "");
        // An index file with a neighbour: /withindex/ must answer with the index, while ?noindex
        // must give the listing, recognised by its link to other.txt.
        write(web / "withindex" / "index.html", "<html>inner</html>");
        write(web / "withindex" / "other.txt", "o");
        write(web / "sub" / "readme.txt", "hello");
        // Left out of listings yet still served when asked for by name, unlike the databases and
        // logs below.
        write(web / "sub" / ".hidden", "x");
        // The markup characters must come out escaped in the HTML listing but unchanged in the
        // JSON one; the quote in the next name needs escaping in both.
        write(web / "sub" / "a&b<c>.txt", "1");
        write(web / "sub" / "q\"uote.txt", "22");
        fs::create_directories(web / "sub" / "folder");
        // The redirect to this folder must encode the name again: the blank becomes %20 and the
        // percent sign %25, giving /my%20dir%25/.
        fs::create_directories(web / "my dir%");
        // Never served nor listed: databases by name or by content, and system logs.
        write(web / "sub" / "user.db", "not even a database");
        write(web / "sub" / "user.db-wal", "w");
        // Mixed case, so that a rule matching only lower-case suffixes would fail here.
        write(web / "sub" / "Notes.SQLite", "n");
        // The length is passed because the text holds a zero byte, where a plain C string would
        // end: 15 characters, the zero and "rest" make 20 bytes.
        write(web / "sub" / "renamed.bin", std::string("SQLite format 3\0rest", 20));
        write(web / "sub" / "system.json", "{\"type\": \"log\", \"items\": [\n]}");
        write(web / "sub" / "system.xml",
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<log><active/></log>");
        // HTTP_REQUEST is nil without a query, which picks the second branch. With a query both a
        // and b must be given, as joining nil to a string raises a Lua error.
        write(web / "page.lua", "if HTTP_REQUEST then return 'a=' .. HTTP_REQUEST.a .. ' b=' .. "
                                "HTTP_REQUEST.b else return 'no query' end");
        // A page that raises an error is still answered with 200, and the message appears in the
        // body.
        write(web / "fail.lua", "error('page failed')");
        // The script really exists and would return text, so the 404 expected for it comes from a
        // refusal and not from a missing file.
        write(web / "bootstrap.lua", "return 'the start-up script ran'");
        write(data / "scene.json", "{\"type\": \"node\"}");
        // The value of ?configuration= picks the converter: xml leads to node_to_xml.lua. When the
        // converter fails, as the next one does, or does not exist, as for "none", the reply is
        // the unconverted JSON document.
        write(data / "api" / "node_to_xml.lua", "return '<node/>'");
        write(data / "api" / "node_to_broken.lua", "error('no converter')");
        start();
    }
};

TEST_F(HttpRoutes, EachRouteAnswersWithItsStatusHeadersAndBody) {
    // Without a configuration there is no document to give.
    EXPECT_EQ(get("/?configuration").status, 404);
    // Loaded only after the 404 check above, which needs a service that has no configuration yet.
    ASSERT_TRUE(feed.hub->load_configuration_string(
        "{\"type\": \"node\", \"items\": [{\"type\": \"node\", \"id\": \"Suit\", "
        "\"name\": \"Suit\", \"source\": \"file://nowhere\"}]}",
        false));
    std::string configuration;
    ASSERT_TRUE(feed.hub->get_configuration_string(configuration, true, false));
    std::string keyed;
    ASSERT_TRUE(feed.hub->get_configuration_string(keyed, true, true));
    // If both forms were equal, the ?configuration&key row would pass even if the service ignored
    // "key".
    ASSERT_NE(configuration, keyed);
    // Built after the start because the origin must carry the port the service listens on.
    const std::string own_other_name = "http://localhost:" + std::to_string(service->port());
    // Named as the client asked for it, never by the machine's own path.
    const std::string sub_title = "Index of /sub/";
    // Compared byte for byte, so order counts: the parent, then folders, then files by name. Links
    // and visible text are escaped differently: for a&b<c>.txt the link holds a&amp;b%3Cc%3E.txt
    // and the text a&amp;b&lt;c&gt;.txt.
    const std::string sub_listing =
        "<!doctype html>\n<html lang=\"en\">\n<head><title>" + sub_title +
        "</title></head>\n<body>\n<h1>" + sub_title +
        "</h1><hr><pre><a href=\"../\">../</a>\n<a href=\"folder/\">folder/</a>\n"
        "<a href=\"a&amp;b%3Cc%3E.txt\">a&amp;b&lt;c&gt;.txt</a>\n"
        "<a href=\"q%22uote.txt\">q&quot;uote.txt</a>\n"
        "<a href=\"readme.txt\">readme.txt</a>\n</pre><hr></body>\n</html>";
    const route_case cases[] = {
        // Files, index files and folders.
        {"GET",
         "/",
         {},
         200,
         {{"Server", kServer}, {"Content-Type", "text/html"}, {"Cache-Control", kAbsent}},
         "<!doctype html><title>unit</title>"},
        {"GET",
         "/style.css",
         {},
         200,
         {{"Content-Type", "text/css"}, {"Content-Length", "6"}},
         "body{}"},
        {"GET", "/blob.unknown", {}, 200, {{"Content-Type", "application/json"}}, "{\"a\": 1}"},
        {"GET",
         "/upper.page",
         {},
         200,
         {{"Content-Type", "text/html"}},
         "<HTML><body>x</body></HTML>"},
        {"GET", "/doc.page", {}, 200, {{"Content-Type", "text/html"}}, "<!DOCTYPE HTML>\n<p>x</p>"},
        {"GET", "/plain.page", {}, 200, {{"Content-Type", kAbsent}}, "just text"},
        {"GET", "/empty.txt", {}, 404, {{"Server", kServer}}, "", true},
        {"GET", "/missing.txt", {}, 404, {}, "", true},
        {"GET", "/style.css/", {}, 404, {}, "", true},
        {"GET", "/withindex", {}, 301, {{"Location", "/withindex/"}}, ""},
        {"GET", "/withindex?x=1", {}, 301, {{"Location", "/withindex/"}}, ""},
        {"GET", "/my%20dir%25", {}, 301, {{"Location", "/my%20dir%25/"}}, ""},
        {"GET", "/withindex/", {}, 200, {{"Content-Type", "text/html"}}, "<html>inner</html>"},
        {"GET",
         "/withindex/?noindex",
         {},
         200,
         {{"Content-Type", "text/html"}, {"Cache-Control", "no-store"}},
         "other.txt</a>",
         true},
        {"GET", "/sub", {}, 301, {{"Location", "/sub/"}}, ""},
        {"GET",
         "/sub/",
         {},
         200,
         {{"Content-Type", "text/html"}, {"Cache-Control", "no-store"}},
         sub_listing},
        {"GET",
         "/sub/?json",
         {},
         200,
         {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}},
         "{\"type\": \"index\", \"items\": [{\"type\": \"dir\", \"name\": \"../\"}, {\"type\": "
         "\"dir\", \"name\": \"folder/\"}, {\"type\": \"file\", \"name\": \"a&b<c>.txt\", "
         "\"size\": 1}, {\"type\": \"file\", \"name\": \"q\\\"uote.txt\", \"size\": 2}, "
         "{\"type\": \"file\", \"name\": \"readme.txt\", \"size\": 5}]}"},
        {"GET", "/sub/readme.txt", {}, 200, {{"Content-Type", "text/plain"}}, "hello"},
        {"GET", "/sub/.hidden", {}, 200, {}, "x"},
        // Databases and logs are not served, whatever their names.
        {"GET", "/sub/user.db", {}, 404, {}, "", true},
        {"GET", "/sub/user.db-wal", {}, 404, {}, "", true},
        {"GET", "/sub/Notes.SQLite", {}, 404, {}, "", true},
        {"GET", "/sub/renamed.bin", {}, 404, {}, "", true},
        {"GET", "/sub/system.json", {}, 404, {}, "", true},
        {"GET", "/sub/system.xml", {}, 404, {}, "", true},
        {"GET", "/?scene=sub/user.db", {}, 404, {}, "", true},
        // Configuration documents and scenes.
        {"GET",
         "/?configuration",
         {},
         200,
         {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}},
         configuration},
        {"GET", "/?configuration&key", {}, 200, {{"Content-Type", "application/json"}}, keyed},
        {"GET", "/?configuration=xml", {}, 200, {{"Cache-Control", "no-store"}}, "<node/>\n"},
        {"GET",
         "/?configuration=broken",
         {},
         200,
         {{"Content-Type", "application/json"}},
         configuration},
        {"GET",
         "/?configuration=none",
         {},
         200,
         {{"Content-Type", "application/json"}},
         configuration},
        {"GET", "/?configuration=../../etc/passwd", {}, 400, {}, "", true},
        {"GET", "/?configuration=x.y", {}, 400, {}, "", true},
        {"GET",
         "/?scene=scene.json",
         {},
         200,
         {{"Content-Type", "application/json"}, {"Cache-Control", kAbsent}},
         "{\"type\": \"node\"}"},
        {"GET", "/?scene=missing.json", {}, 404, {}, "", true},
        {"GET", "/?scene=../web/style.css", {}, 400, {}, "", true},
        {"GET", "/?scene=" + data.string() + "/scene.json", {}, 400, {}, "", true},
        // Lua pages.
        {"GET", "/page.lua", {}, 200, {{"Cache-Control", "no-store"}}, "no query\n"},
        {"GET",
         "/page.lua?a=1&b=x%27y%5Cz",
         {},
         200,
         {{"Cache-Control", "no-store"}},
         "a=1 b=x'y\\z\n"},
        {"GET", "/fail.lua", {}, 200, {{"Cache-Control", "no-store"}}, "page failed", true},
        // The start-up script goes out through no route: page, file, scene, HEAD or listing.
        {"GET", "/bootstrap.lua", {}, 404, {}, "", true},
        {"GET", "/bootstrap.lua?x=1", {}, 404, {}, "", true},
        {"GET", "/BOOTSTRAP.LUA", {}, 404, {}, "", true},
        {"GET", "/?scene=bootstrap.lua", {}, 404, {}, "", true},
        {"HEAD", "/bootstrap.lua", {}, 404, {}, "", true},
        // HEAD: GET's headers without the body.
        {"HEAD",
         "/style.css",
         {},
         200,
         {{"Content-Length", "6"}, {"Content-Type", "text/css"}},
         ""},
        // Preflight and files: only the unit's own origins (and listed ones) may read them.
        {"OPTIONS",
         "/style.css",
         {"-H", "Origin: " + own_other_name},
         200,
         {{"Access-Control-Allow-Origin", own_other_name},
          {"Access-Control-Allow-Methods", "POST, GET, OPTIONS"},
          {"Access-Control-Allow-Headers", "Accept, Content-Type"},
          {"Content-Type", "text/plain"},
          {"Content-Length", "0"}},
         ""},
        {"OPTIONS",
         "/style.css",
         {"-H", "Origin: http://elsewhere"},
         403,
         {{"Access-Control-Allow-Origin", kAbsent}},
         "",
         true},
        {"OPTIONS", "/style.css", {}, 400, {}, "", true},
        {"GET",
         "/style.css",
         {"-H", "Origin: http://elsewhere"},
         200,
         {{"Access-Control-Allow-Origin", kAbsent}},
         "body{}"},
        // Every reply closes the connection and says so.
        {"GET", "/style.css", {}, 200, {{"Connection", "close"}}, "body{}"},
        {"GET", "/missing.txt", {}, 404, {{"Connection", "close"}}, "", true},
        // A method without a route.
        {"DELETE", "/style.css", {}, 400, {}, "", true},
    };
    // All rows run in order against the same service, so a row sees whatever earlier rows left in
    // its caches.
    for (const auto& c : cases) {
        std::vector<std::string> options = c.headers;
        // curl -X HEAD would wait for the body that the length announces.
        if (c.method == "HEAD") {
            options.push_back("-I");
        } else {
            options.insert(options.end(), {"-X", c.method});
        }
        const auto reply = request(options, c.target);
        const std::string label = c.method + " " + c.target;
        // EXPECT rather than ASSERT lets the remaining rows run after a failure, and the label
        // tells which request went wrong.
        EXPECT_EQ(reply.status, c.status) << label << "\n" << reply.raw;
        for (const auto& [name, value] : c.reply_headers) {
            EXPECT_EQ(reply[name], value) << label << " " << name;
        }
        if (c.contains) {
            EXPECT_NE(reply.body.find(c.body), std::string::npos) << label << "\n" << reply.body;
        } else {
            EXPECT_EQ(reply.body, c.body) << label;
        }
    }
}

// The listing hides what is never served, and a page answers the same through the cache.
// A search root replaced by a link after the search path was set leads nowhere new: neither a
// file nor a folder's index file behind the link is served, and the index rule does not even
// tell that one is there.
TEST_F(HttpRoutes, ARootReplacedByALinkServesNothingBehindIt) {
    // Lies beside the web folder, outside what the service was told to serve.
    const fs::path outside = root / "outside";
    write(outside / "secret.txt", "secret");
    write(outside / "folder" / "index.html", "<html>secret</html>");
    // The folder is moved away rather than deleted, which frees its path for the link; the service
    // is not told and keeps the search path it was given.
    fs::rename(web, root / "web_before");
    fs::create_directory_symlink(outside, web);
    // "/folder" without the slash matters most: an ordinary folder gets a 301 there, as /withindex
    // does, and that alone would reveal that the folder exists.
    for (const char* target : {"/secret.txt", "/folder", "/folder/", "/folder/index.html"}) {
        SCOPED_TRACE(target);
        const auto reply = get(target);
        EXPECT_EQ(reply.status, 404);
        // This also fails if the 404 page repeats the requested path, since /secret.txt contains
        // the word.
        EXPECT_EQ(reply.body.find("secret"), std::string::npos);
    }
}

TEST_F(HttpRoutes, ListingsNameNoPrivateFile) {
    // The copy made by SetUp lies in the web folder itself and could not show up in the listing of
    // /sub/, so a second one is put there.
    write(web / "sub" / "bootstrap.lua", "return 'the start-up script ran'");
    for (const char* target : {"/sub/?json", "/sub/"}) {
        const auto listing = get(target);
        EXPECT_EQ(listing.status, 200) << target;
        // Fragments, so that one entry covers several files: "system." stands for the JSON and the
        // XML log, "user.db" also for user.db-wal. The last entry makes sure that the machine's
        // own path does not leak.
        const std::vector<std::string> hidden_names{"user.db", "Notes",     "renamed",    "system.",
                                                    ".hidden", "bootstrap", root.string()};
        for (const std::string& hidden : hidden_names) {
            EXPECT_EQ(listing.body.find(hidden), std::string::npos) << target << " " << hidden;
        }
    }
}

// A browser that follows a listing's links reaches each file, whatever its name holds: an
// escape, a fragment or query mark, a colon that would read as a scheme, a "+" the server reads
// as a blank, bytes beyond ASCII; and a folder's redirect keeps its "+".
TEST_F(HttpRoutes, ListingLinksAndFolderRedirectsReachWhatTheyName) {
    // Keys are paths below the listed folder. The last one lies in a subfolder whose name holds a
    // "+", so the links have to work one level down as well.
    const std::map<std::string, std::string> files = {
        {"50%.txt", "fifty"},
        {"a#b.txt", "hash"},
        {"q?x.txt", "query"},
        {"note:1.txt", "colon"},
        {"a+b.txt", "plus"},
        {"a b.txt", "blank"},
        {"\xc3\xa9t\xc3\xa9 \xe2\x9c\x93.txt", "utf-8"},
        {"c+d/inside.txt", "inside"},
    };
    std::map<std::string, std::string> expected;
    for (const auto& [name, bytes] : files) {
        write(data / "names" / name, bytes);
        // Hex keeps blanks and bytes beyond ASCII out of the script's output, so its lines can be
        // split at blanks. The bytes of "fifty" give "200 6669667479".
        expected[QTX::test::to_hex(name)] = "200 " + QTX::test::to_hex(bytes);
    }
    const auto followed = QTX::test::run_peer(
        {"/usr/bin/python3", service_data("follow_listing.py"), url("/names/")});
    ASSERT_EQ(followed.status, 0) << followed.output;
    std::map<std::string, std::string> reached;
    std::istringstream lines(followed.output);
    // Each line holds a word that is skipped, the name in hex, and the rest. The rest must not be
    // blank, because substr throws when find_first_not_of finds nothing.
    for (std::string word, name, rest; lines >> word >> name && std::getline(lines, rest);) {
        reached[name] = rest.substr(rest.find_first_not_of(' '));
    }
    // Comparing whole maps catches a file that was not reached, a name that should not be there,
    // and wrong bytes or status.
    EXPECT_EQ(reached, expected) << followed.output;

    // Curl follows redirects and then prints the final status and their number, so "200 1" means
    // one redirect that ended well. Had the redirect sent a bare "+", the server would have read
    // it as a blank and looked for "c d".
    const auto redirected =
        QTX::test::run_peer({"/usr/bin/curl", "-s", "-L", "--max-time", "20", "-w",
                             "\n%{http_code} %{num_redirects}", url("/names/c%2Bd")});
    EXPECT_TRUE(redirected.output.ends_with("\n200 1")) << redirected.output;
    EXPECT_NE(redirected.output.find(">inside.txt</a>"), std::string::npos) << redirected.output;
}

TEST_F(HttpRoutes, ALuaPageRunsTheSameFromTheCacheAndAfterItChanges) {
    EXPECT_EQ(get("/page.lua").body, "no query\n");
    // The same request again, now that the page has run once: the cached page must give the same
    // answer. The query that follows must still reach it.
    EXPECT_EQ(get("/page.lua").body, "no query\n");
    EXPECT_EQ(get("/page.lua?a=A&b=B").body, "a=A b=B\n");
    // A parameter holding quotes and backslashes arrives unchanged.
    write(web / "echo.lua", "return #HTTP_REQUEST.v, HTTP_REQUEST.v:byte(1, -1)");
    // The value decodes to five bytes: quote, backslash, double quote, backslash, backslash. The
    // page returns the length and then each byte, and every returned value gets its own line: 5,
    // 39, 92, 34, 92, 92.
    EXPECT_EQ(get("/echo.lua?v=%27%5C%22%5C%5C").body, "5\n39\n92\n34\n92\n92\n");
    const auto before = fs::last_write_time(web / "page.lua");
    write(web / "page.lua", "return 'changed'");
    // Two rewrites close together can carry the same time on a file system with coarse timestamps.
    // Setting it two seconds past the old one makes the change visible without waiting.
    fs::last_write_time(web / "page.lua", before + std::chrono::seconds(2));
    EXPECT_EQ(get("/page.lua").body, "changed\n");
}

} // namespace
