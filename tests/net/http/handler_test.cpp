/*
 * Checks the route handlers and document resolvers by direct calls, then through a real server on
 * loopback asked by curl, and last the server's own binding and stopping. In a direct call
 * route_call owns the strings and the handler writes through its record. In the served test a
 * request path goes through the resolver to a disk path, which the file handler opens or refuses.
 * The scratch folder must be built before the server that reads it, so that it is removed after
 * the server has stopped.
 */
#include "net/http/handler.hpp"
#include "net/http/http_fixture.hpp"
#include "net/http/http_server.hpp"

#include <boost/asio/post.hpp>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using QTX::http::HandlerData;
using QTX::http::Server;
using QTX::http::server::reply;
namespace Handler = QTX::http::Handler;

// The storage a route call refers to, with a record over it.
struct route_call {
    explicit route_call(const std::string& path_ = "/", const std::string& host_ = "",
                        const std::string& resolved_ = "")
        : path(path_), host(host_), resolved(resolved_) {}

    std::string path;
    std::string host;
    HandlerData::string_map headers;
    HandlerData::string_map params;
    std::string body;
    fs::path resolved_path;
    std::string resolved;
    std::string content_type;
    std::string content;
    // Declared last because members are built in declaration order and the record refers to those
    // above: a handler that sets content through it changes the string here, which the tests then
    // read.
    HandlerData data{path,          host,     headers,      params, body,
                     resolved_path, resolved, content_type, content};
};

void write_file(const fs::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary);
    out << text;
}

// A folder of its own under the test temporary folder, removed at the end.
class scratch_folder {
public:
    // The process id keeps test programs running side by side out of each other's folder; a
    // leftover under a reused id is cleared first, so the folder starts empty.
    explicit scratch_folder(const std::string& name)
        : root_(fs::path(testing::TempDir()) / (name + "_" + std::to_string(::getpid()))) {
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    ~scratch_folder() {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    const fs::path& path() const { return root_; }

private:
    fs::path root_;
};

TEST(HandlerTest, PortRedirect) {
    const struct {
        const char* host;
        const char* path;
        int rc;
        const char* location;
    } table[] = {
        {"192.0.2.7:32080", "/x", 1, "http://192.0.2.7:8080/x"},
        {"unit.local", "/a/b.html", 1, "http://unit.local:8080/a/b.html"},
        {"", "/x", -1, ""},
        {":32080", "/x", -1, ""},
    };
    for (const auto& row : table) {
        route_call call(row.path, row.host);
        EXPECT_EQ(Handler::PortRedirect("8080", call.data), row.rc) << row.host;
        EXPECT_EQ(call.data.location, row.location) << row.host;
    }
}

TEST(HandlerTest, DocumentRootResolver) {
    // A path ending in a slash gets index.html, so /sub/ under /srv/www becomes
    // /srv/www/sub/index.html; /a.css is just appended to the root. An empty root still works with
    // /, but an empty root and path together are refused, and the stale text is cleared.
    const struct {
        const char* root;
        const char* path;
        bool resolves;
        const char* resolved;
    } table[] = {
        {"/srv/www", "/", true, "/srv/www/index.html"},
        {"/srv/www", "/a.css", true, "/srv/www/a.css"},
        {"/srv/www", "/sub/", true, "/srv/www/sub/index.html"},
        {"", "/", true, "/index.html"},
        {"", "", false, ""},
    };
    for (const auto& row : table) {
        std::string resolved = "stale";
        fs::path file = "untouched";
        EXPECT_EQ(Server::DocRootIndexHTML(row.root, row.path, resolved, file), row.resolves)
            << row.root << row.path;
        EXPECT_EQ(resolved, row.resolved) << row.root << row.path;
        EXPECT_EQ(file, "untouched");
    }
    std::string resolved = "kept";
    fs::path file = "kept";
    EXPECT_FALSE(Server::NoFile("/x", resolved, file));
    EXPECT_EQ(resolved, "kept");
    EXPECT_EQ(file, "kept");
}

// A small file goes out in the reply itself; a larger one, of any size, from the file.
TEST(HandlerTest, RegularFileServedWholeOrFromTheFile) {
    scratch_folder folder("http_regular_file");
    // 31 is odd, so the pattern passes through all 256 byte values before it repeats: 7, 38 and so
    // on to 255, then 286 cut to 30. A copy that stops at a zero byte or converts line ends would
    // differ.
    std::string bytes(10000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>(i * 31 + 7);
    }
    write_file(folder.path() / "data.bin", bytes);
    const fs::path big = folder.path() / "big.bin";
    write_file(big, "");
    fs::resize_file(big, Handler::max_regular_file_size + 1);

    route_call read((folder.path() / "data.bin").string(), "",
                    (folder.path() / "data.bin").string());
    EXPECT_EQ(Handler::GetRegularFile(read.data), 1);
    EXPECT_EQ(read.content, bytes);
    EXPECT_EQ(read.data.file, nullptr);

    route_call large("/big.bin", "", big.string());
    EXPECT_EQ(Handler::GetRegularFile(large.data), 1);
    EXPECT_EQ(large.content, "");
    ASSERT_NE(large.data.file, nullptr);
    EXPECT_EQ(large.data.file->size(), Handler::max_regular_file_size + 1);

    const fs::path fifo = folder.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const struct {
        const char* name;
        fs::path file;
    } refused[] = {
        {"missing", folder.path() / "missing.bin"},
        {"folder", folder.path()},
        {"none", fs::path()},
        // Refused at once, not held until a writer comes.
        {"fifo", fifo},
    };
    for (const auto& row : refused) {
        route_call call("/", "", row.file.string());
        EXPECT_EQ(Handler::GetRegularFile(call.data), 0) << row.name;
        EXPECT_EQ(call.data.file, nullptr) << row.name;
    }
}

// The wrapper serving a document tree on loopback, run on a thread of its own.
class served_tree {
public:
    explicit served_tree(const fs::path& root) {
        // An emplace that throws leaves server_ empty, which keeps the loop going. free_port runs
        // as an argument, so each attempt probes for a port just before the server binds it.
        for (int attempt = 0; attempt < 5 && !server_; ++attempt) {
            try {
                server_.emplace(io_, free_port(), true, "Node",
                                [root = root.string()](const std::string& path,
                                                       std::string& resolved, fs::path& file) {
                                    return Server::DocRootIndexHTML(root, path, resolved, file);
                                });
            } catch (const boost::system::system_error&) {
                // Another program took the port in between; try another.
            }
        }
        // Both routes are in place before the thread starts, so no request can meet a half-filled
        // table. The second takes paths such as /x.go; the html, css, txt and bin files go to the
        // first.
        server_->add_handler("GET", "", &Handler::GetRegularFile);
        server_->add_handler("GET", "go",
                             [this](HandlerData& d) { return Handler::PortRedirect("8080", d); });
        thread_ = std::thread([this] { server_->run(); });
    }
    ~served_tree() {
        // Posting makes the stop run on the server's own thread, between its other handlers. The
        // join must follow, since the members the thread uses are destroyed right after.
        boost::asio::post(io_, [this] { server_->stop(); });
        thread_.join();
    }

    Server& server() { return *server_; }
    std::string url(const std::string& target) const {
        return "http://127.0.0.1:" + std::to_string(port_) + target;
    }

private:
    unsigned short free_port() {
        // Port 0 lets the system choose. The probe closes on return, which frees the number for
        // the server but also for others.
        boost::asio::ip::tcp::acceptor probe(io_, {boost::asio::ip::make_address("127.0.0.1"), 0});
        port_ = probe.local_endpoint().port();
        return port_;
    }

    boost::asio::io_context io_;
    unsigned short port_ = 0;
    std::optional<Server> server_;
    std::thread thread_;
};

TEST(HandlerTest, CurlAgainstADocumentTreeWithEscapingLinks) {
    scratch_folder folder("http_tree");
    const fs::path www = folder.path() / "www";
    fs::create_directories(www / "sub");
    write_file(folder.path() / "secret.txt", "secret");
    write_file(www / "index.html", "<p>home</p>");
    write_file(www / "a.css", "body{}");
    write_file(www / "sub" / "index.html", "sub");
    // A link target is relative to the folder holding the link, so this one leads out of www to
    // the secret, and the next makes the same file reachable as /up/secret.txt. The third stays
    // inside and must be served.
    fs::create_symlink("../secret.txt", www / "escape.txt");
    fs::create_symlink("..", www / "up");
    fs::create_symlink("a.css", www / "inside.txt");
    write_file(www / "big.bin", "");
    fs::resize_file(www / "big.bin", Handler::max_regular_file_size + 1);

    served_tree tree(www);
    EXPECT_FALSE(tree.server().add_handler("GET", "", [](HandlerData&) { return 1; }));
    // Paths that climb by name get a 400, also when the dots are percent-encoded in either case;
    // links that lead outside get a 404, as if nothing were there. /sub without its slash resolves
    // to a folder, which the file handler refuses. The type follows the requested name: inside.txt
    // is text/plain though it links to a.css.
    const struct {
        const char* target;
        const char* status_line;
        const char* type;
        const char* body;
    } table[] = {
        {"/", "HTTP/1.1 200 OK", "text/html", "<p>home</p>"},
        {"/a.css", "HTTP/1.1 200 OK", "text/css", "body{}"},
        {"/sub/", "HTTP/1.1 200 OK", "text/html", "sub"},
        {"/inside.txt", "HTTP/1.1 200 OK", "text/plain", "body{}"},
        {"/sub", "HTTP/1.1 404 Not Found", "text/html", nullptr},
        {"/missing.txt", "HTTP/1.1 404 Not Found", "text/html", nullptr},
        {"/escape.txt", "HTTP/1.1 404 Not Found", "text/html", nullptr},
        {"/up/secret.txt", "HTTP/1.1 404 Not Found", "text/html", nullptr},
        {"/../secret.txt", "HTTP/1.1 400 Bad Request", "text/html", nullptr},
        {"/%2e%2e/secret.txt", "HTTP/1.1 400 Bad Request", "text/html", nullptr},
        {"/sub/%2E%2E/%2e%2e/secret.txt", "HTTP/1.1 400 Bad Request", "text/html", nullptr},
    };
    for (const auto& row : table) {
        // Without --path-as-is curl would fold /../ away itself and ask for /secret.txt, so the
        // server would not see the climbing path.
        const auto result = QTX::test::run_peer({"/usr/bin/curl", "-s", "-i", "--max-time", "20",
                                                 "--path-as-is", tree.url(row.target)});
        const std::string& out = result.output;
        EXPECT_EQ(out.substr(0, out.find("\r\n")), row.status_line) << row.target;
        EXPECT_NE(out.find(std::string("\r\nContent-Type: ") + row.type + "\r\n"),
                  std::string::npos)
            << row.target << ": " << out;
        // Covers the file's content and also the requested name, which an error page must not
        // repeat.
        EXPECT_EQ(out.find("secret"), std::string::npos) << row.target;
        if (row.body != nullptr) {
            EXPECT_TRUE(out.ends_with(std::string("\r\n\r\n") + row.body)) << row.target;
        }
    }
    // A file larger than any held in memory comes whole, counted rather than kept here.
    QTX::test::expect_downloaded_whole(tree.url("/big.bin"), Handler::max_regular_file_size + 1);
    const auto redirect = QTX::test::run_peer(
        {"/usr/bin/curl", "-s", "-i", "--max-time", "20", tree.url("/x.go?q=1")});
    EXPECT_EQ(redirect.output, "HTTP/1.1 301 Moved Permanently\r\nLocation: "
                               "http://127.0.0.1:8080/x.go\r\nConnection: close\r\n\r\n");
}

TEST(HttpServerWrapperTest, PortInUseThrowsAndStopEndsRun) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor held(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    // Wide enough that adding 0x10000 below does not wrap: port 40000 becomes 105536, whose low 16
    // bits are 40000 again.
    const unsigned long port = held.local_endpoint().port();
    EXPECT_THROW(Server(io, port, true, "Node"), boost::system::system_error);
    // Only the low 16 bits name the port.
    EXPECT_THROW(Server(io, port + 0x10000, true, "Node"), boost::system::system_error);
    held.close();
    Server server(io, port, true, "Node");
    // A stop before run must be remembered: run is called on this same thread, so it would
    // otherwise block here for good. Stopping again afterwards does no harm.
    server.stop();
    server.run();
    server.stop();
}

} // namespace
