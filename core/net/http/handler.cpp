/*
 * Answers a route call by writing a redirect target, a small body or an open file into the shared
 * HandlerData.
 */
#include "net/http/handler.hpp"

#include "net/http/file_body.hpp"

#include <utility>

namespace QTX::http::Handler {

int PortRedirect(const std::string& port, HandlerData& data) {
    const std::string host = data.host.substr(0, data.host.find(':'));
    if (host.empty()) {
        return -1;
    }
    data.location = "http://" + host + ":" + port + data.path;
    return 1;
}

int GetRegularFile(HandlerData& data) {
    if (data.resolved.empty()) {
        return 0;
    }
    auto body = server::file_body::open(data.resolved);
    if (!body) {
        return 0;
    }
    // A small file leaves in the reply's one write.
    if (body->size() <= server::file_body::kPieceSize) {
        if (!body->head(data.content, server::file_body::kPieceSize)) {
            data.content.clear();
            return 0;
        }
        return 1;
    }
    // A 65536-byte file is still copied to content; 65537 bytes go this way.
    data.file = std::move(body);
    return 1;
}

} // namespace QTX::http::Handler
