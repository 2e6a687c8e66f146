#include "configuration/path_search.hpp"
#include "foundation/whole_file.hpp"
#include "foundation/zlib_context.hpp"
#include "net/http/handler.hpp"
#include "services/http/service_http.hpp"
#include "services/http/service_http_private.hpp"
#include "services/http/service_http_route.hpp"

#include <fcntl.h>
#include <sstream>

namespace QTX::veltra {

namespace fs = std::filesystem;
using http::HandlerData;

namespace {

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != prefix[i]) {
            return false;
        }
    }
    return true;
}

// The gzip form of a reply body; empty when compressing fails.
std::string gzip_copy(const std::string& content) {
    compress::zlib_context zlib(compress::zlib_mode::gzip, std::ios::out,
                                compress::kZlibBufferSize);
    std::ostringstream out;
    if (!zlib.write(&out, content.data(), static_cast<std::int64_t>(content.size())) ||
        !zlib.flush(&out)) {
        return {};
    }
    return std::move(out).str();
}

// The whole of a file of a size the service holds in memory: 1 when read, 0 when it is empty or
// cannot be read whole, -1 when it is too large.
int read_whole_body(const http::server::file_body& body, std::string& out) {
    if (body.size() > http::Handler::max_regular_file_size) {
        return -1;
    }
    if (body.size() == 0 || !body.head(out, static_cast<std::size_t>(body.size()))) {
        out.clear();
        return 0;
    }
    return 1;
}

// The found file opened for reading through what its lookup holds: the very file the lookup
// judged; null when that is no longer at its name or is no regular file.
std::shared_ptr<http::server::file_body> open_found(const held_lookup& found) {
    std::string why;
    return http::server::file_body::from(open_held(found.held, O_RDONLY, why));
}

// The type a body shows by its first bytes where its name gave none; empty when it shows none.
std::string sniffed_type(std::string_view body) {
    if (body.empty()) {
        return {};
    }
    if (body.front() == '[' || body.front() == '{') {
        return JSONMimeType;
    }
    if (starts_with_ignoring_case(body, "<!doctype html>") ||
        starts_with_ignoring_case(body, "<html>")) {
        return HTMLMimeType;
    }
    return {};
}

// Bytes of a file sent in pieces that its checks and its type sniffing look at.
constexpr std::size_t kHeadBytes = 4096;

} // namespace

int http_service::handler_get_file(HandlerData& data, const held_lookup& found) {
    if (http_private::is_private_name(data.resolved)) {
        return 0;
    }
    if (const response_content* entry = cache_find(data.resolved, found);
        entry != nullptr && !entry->compiled) {
        data.content_type = entry->content_type;
        const std::string* accepted = http_route::header_value(data.headers, "Accept-Encoding");
        if (!entry->content_gzip->empty() && accepted != nullptr &&
            accepted->find("gzip") != std::string::npos) {
            data.shared_content = entry->content_gzip;
            data.content_encoding = "gzip";
        } else {
            data.shared_content = entry->content;
        }
        data.no_store = false;
        return 1;
    }
    auto body = open_found(found);
    if (!body) {
        return 0;
    }
    // Held whole, a file the cache does not keep would cost every client that reads it slowly
    // its full size; sent from the file, one of any size costs a piece.
    const auto size = body->size();
    if (size > http::server::file_body::kPieceSize &&
        (size > kMaxCachedSize || under_document_root(data.resolved))) {
        return handler_get_file_in_pieces(data, std::move(body));
    }
    const int read = read_whole_body(*body, data.content);
    if (read < 0) {
        data.refusal_status = http::server::reply::payload_too_large;
        data.content.clear();
        return -1;
    }
    if (read == 0 || http_private::is_private_content(data.content)) {
        data.content.clear();
        return 0;
    }
    data.no_store = false;
    return process_response(data, &found);
}

int http_service::process_response(HandlerData& data, const held_lookup* read_from) {
    if (data.content.empty()) {
        return 0;
    }
    if (data.content_type.empty()) {
        data.content_type = sniffed_type(data.content);
    }
    if (data.no_store) {
        return 2;
    }
    if (read_from != nullptr && is_cacheable(data)) {
        response_content entry;
        entry.content_type = data.content_type;
        entry.content = std::make_shared<const std::string>(data.content);
        entry.content_gzip = std::make_shared<const std::string>(gzip_copy(data.content));
        cache_insert(data.resolved, std::move(entry), *read_from);
    }
    return 1;
}

int http_service::handler_get_file_in_pieces(HandlerData& data,
                                             std::shared_ptr<http::server::file_body> body) {
    std::string head;
    if (!body->head(head, kHeadBytes) || http_private::is_private_content(head)) {
        return 0;
    }
    if (data.content_type.empty()) {
        data.content_type = sniffed_type(head);
    }
    data.file = std::move(body);
    data.no_store = false;
    return 1;
}

bool http_service::under_document_root(const std::string& name) const {
    return name.compare(0, document_root_.size(), document_root_) == 0;
}

bool http_service::is_cacheable(const HandlerData& data) const {
    return data.content.size() <= kMaxCachedSize && !under_document_root(data.resolved);
}

const http_service::response_content* http_service::cache_find(const std::string& key,
                                                               const held_lookup& found) const {
    const auto entry = cache_.find(key);
    if (entry == cache_.end() || !found.held.facts) {
        return nullptr;
    }
    // Another file at the name is never answered with what was read of the one before.
    const struct stat& now = *found.held.facts;
    if (entry->second.identity.device != now.st_dev || entry->second.identity.inode != now.st_ino) {
        return nullptr;
    }
    if (found.facts.last_write_time > entry->second.last_write_time) {
        return nullptr;
    }
    return &entry->second;
}

bool http_service::cache_insert(const std::string& key, response_content entry,
                                const held_lookup& found) {
    if (!entry.content || !entry.content_gzip || entry.content->size() > kMaxCachedSize ||
        entry.content_gzip->size() > kMaxCachedSize || under_document_root(key) ||
        !found.held.facts) {
        return false;
    }
    // The time the lookup read, before the file was: a write since makes it newer.
    entry.last_write_time = found.facts.last_write_time;
    entry.identity = {found.held.facts->st_dev, found.held.facts->st_ino};
    cache_.insert_or_assign(key, std::move(entry));
    return true;
}

bool http_service::file_to_string(const HandlerData& data, const held_lookup& found,
                                  std::string& out, bool bypass_cache) {
    const response_content* entry = bypass_cache ? nullptr : cache_find(data.resolved, found);
    if (entry != nullptr && !entry->compiled) {
        out = *entry->content;
        return true;
    }
    if (const auto body = open_found(found); !body || read_whole_body(*body, out) <= 0) {
        return false;
    }
    // A page compiled here stays compiled; only a file seen for the first time is kept.
    if (!bypass_cache && entry == nullptr) {
        response_content fresh;
        fresh.content = std::make_shared<const std::string>(out);
        cache_insert(data.resolved, std::move(fresh), found);
    }
    return true;
}

} // namespace QTX::veltra
