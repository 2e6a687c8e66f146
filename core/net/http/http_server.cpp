/*
 * Wraps the inner server in a small owning interface and supplies two ready resolvers, one that
 * finds nothing and one that maps request paths to files under a document root. Calls to run, stop
 * and add_handler pass straight to the inner server, with standard exceptions stopped here.
 */
#include "net/http/http_server.hpp"

#include "net/http/server.hpp"

#include <algorithm>
#include <system_error>

namespace QTX::http {

namespace {

constexpr const char* loopback_address = "127.0.0.1";

// True when `file`, links followed, lies inside `root`.
bool lies_under(const std::filesystem::path& root, const std::filesystem::path& file) {
    std::error_code ec;
    const auto real_root = std::filesystem::weakly_canonical(root, ec);
    if (ec) {
        return false;
    }
    const auto real_file = std::filesystem::weakly_canonical(file, ec);
    if (ec) {
        return false;
    }
    // Whole path elements are compared, not characters: root /srv/www and file /srv/www2/a differ
    // at "www" against "www2", so the root is not used up and the file is outside.
    const auto [root_end, file_at] =
        std::mismatch(real_root.begin(), real_root.end(), real_file.begin(), real_file.end());
    // A root that ends in a separator has an empty last element.
    return root_end == real_root.end() ||
           (root_end->empty() && std::next(root_end) == real_root.end());
}

} // namespace

struct Server::impl {
    std::shared_ptr<server::server> inner;
    bool started = false;
};

Server::Server(boost::asio::io_context& io_context, unsigned long port, bool local_only,
               const std::string& server_name, const resolver_type& resolver)
    : impl_(std::make_unique<impl>()) {
    impl_->inner = std::make_shared<server::server>(io_context, local_only ? loopback_address : "",
                                                    static_cast<unsigned short>(port & 0xffff),
                                                    server_name, resolver);
}

Server::Server(boost::asio::io_context& io_context, unsigned long port, bool local_only,
               const std::string& server_name)
    : Server(io_context, port, local_only, server_name, &Server::NoFile) {}

// Defined here because unique_ptr needs the complete impl to delete it, and the header only
// declares that type.
Server::~Server() = default;

void Server::run() {
    try {
        if (!impl_->started) {
            // Set before start(), so a start that throws is not repeated by a later run.
            impl_->started = true;
            impl_->inner->start();
        }
        impl_->inner->run();
    } catch (const std::exception&) {
    }
}

void Server::stop() {
    try {
        impl_->inner->stop();
    } catch (const std::exception&) {
    }
}

bool Server::add_handler(const std::string& method, const std::string& extension,
                         const route_type& handler) {
    try {
        return impl_->inner->add_handler(method, extension, handler);
    } catch (const std::exception&) {
        return false;
    }
}

bool Server::NoFile(const std::string&, std::string&, std::filesystem::path&) {
    return false;
}

bool Server::DocRootIndexHTML(const std::string& document_root, const std::string& path,
                              std::string& resolved, std::filesystem::path&) {
    resolved = document_root + path;
    if (resolved.empty()) {
        return false;
    }
    if (resolved.back() == '/') {
        // Appended before the check below, so a link at index.html itself is followed and judged
        // too. "/srv/www" with "/docs/" becomes "/srv/www/docs/index.html".
        resolved += "index.html";
    }
    if (!document_root.empty() && !lies_under(document_root, resolved)) {
        resolved.clear();
        return false;
    }
    // The file need not exist: weakly_canonical accepts missing trailing elements, so opening it
    // can still fail.
    return true;
}

} // namespace QTX::http
