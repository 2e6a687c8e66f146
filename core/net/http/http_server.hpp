#pragma once

#include "net/http/request_handler.hpp"

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <memory>
#include <string>

namespace QTX::http {

// An owning wrapper of the HTTP server for callers that need no more than routes on a port.
class Server {
public:
    using resolver_type = server::request_handler::resolver_type;
    using route_type = server::request_handler::route_type;

    // Listens on 127.0.0.1 when local_only, else on every IPv4 interface; the port is the low
    // 16 bits of `port`. Errors of the server's construction pass out.
    Server(boost::asio::io_context& io_context, unsigned long port, bool local_only,
           const std::string& server_name, const resolver_type& resolver);
    Server(boost::asio::io_context& io_context, unsigned long port, bool local_only,
           const std::string& server_name);
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    // Lets go of the server without stopping it.
    ~Server();

    // Starts accepting on the first call, then runs the I/O context until it runs out of work.
    void run();
    void stop();
    bool add_handler(const std::string& method, const std::string& extension,
                     const route_type& handler);

    // A resolver that resolves nothing.
    static bool NoFile(const std::string& path, std::string& resolved,
                       std::filesystem::path& resolved_path);
    // Resolves a path to a file under the document root ("index.html" for a folder). A path
    // whose real location, links followed, lies outside the root resolves to nothing.
    static bool DocRootIndexHTML(const std::string& document_root, const std::string& path,
                                 std::string& resolved, std::filesystem::path& resolved_path);

private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

} // namespace QTX::http
