// Requests as a client on the network sends them, through what a server connection does with
// them: the byte-wise parser with its bounds, then for a complete request the target's decoding
// and query parameters, the origin check and the routes of a document tree (files, a redirect, a
// script route behind POST). The tree has a link that leads out of it to a file beside it; no
// reply may ever carry that file's bytes.

#include "common/scratch_folder.hpp"
#include "net/http/handler.hpp"
#include "net/http/http_server.hpp"
#include "net/http/request_handler.hpp"
#include "net/http/request_parser.hpp"

#include <boost/asio/buffer.hpp>
#include <cstdlib>
#include <fstream>
#include <string_view>

namespace {

namespace fs = std::filesystem;
using QTX::http::HandlerData;
using QTX::http::server::reply;
using QTX::http::server::request;
using QTX::http::server::request_handler;
using QTX::http::server::request_parser;

const std::string outside_bytes = "bytes that lie outside the document tree";

void write_file(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios_base::binary | std::ios_base::trunc);
    out << text;
    if (!out.flush()) {
        std::abort();
    }
}

// root/index.html, root/docs/page.txt, root/outside -> ../secret.txt
fs::path document_root() {
    static const fs::path root = [] {
        const fs::path base = fuzz::scratch_folder();
        const fs::path r = base / "root";
        fs::create_directories(r / "docs");
        write_file(r / "index.html", "<p>index</p>");
        write_file(r / "docs" / "page.txt", "page");
        write_file(base / "secret.txt", outside_bytes);
        fs::create_symlink("../secret.txt", r / "outside");
        return r;
    }();
    return root;
}

request_handler& handler() {
    static request_handler h(
        [root = document_root().string()](const std::string& path, std::string& resolved,
                                          fs::path& file) {
            return QTX::http::Server::DocRootIndexHTML(root, path, resolved, file);
        },
        "Node");
    static const bool routed = [] {
        h.add_route("GET", "", &QTX::http::Handler::GetRegularFile);
        h.add_route("GET", "go",
                    [](HandlerData& d) { return QTX::http::Handler::PortRedirect("8080", d); });
        h.add_route("POST", "", [](HandlerData& d) {
            d.content = d.body;
            return 1;
        });
        h.set_host_policy(QTX::io::host_policy({"unit.example"}, {"http://allowed.example"}));
        return true;
    }();
    (void)routed;
    return h;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    request_parser parser;
    request req;
    std::optional<bool> outcome;
    for (std::size_t i = 0; i < size && !outcome; ++i) {
        outcome = parser.consume(req, static_cast<char>(data[i]));
    }
    if (!outcome) {
        return 0;
    }
    reply rep;
    if (!*outcome) {
        rep = reply::stock_reply(reply::bad_request, handler().server_name());
    } else {
        try {
            handler().handle_request(req, rep);
        } catch (...) {
            rep = reply::stock_reply(reply::internal_server_error, handler().server_name());
        }
    }
    std::string sent;
    std::string head;
    for (const auto& piece : rep.to_buffers(head)) {
        sent.append(static_cast<const char*>(piece.data()), piece.size());
    }
    // Replies may carry what the request itself holds (a redirect names the request's host), so
    // only the outside file's text that the request did not bring counts as a leak.
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (sent.find(outside_bytes) != std::string::npos &&
        input.find(outside_bytes) == std::string_view::npos) {
        std::abort();
    }
    return 0;
}
