#include "foundation/json.hpp"
#include "foundation/markup_escape.hpp"
#include "foundation/path_time_text.hpp"
#include "services/http/service_http.hpp"
#include "services/http/service_http_private.hpp"
#include "services/http/service_http_route.hpp"

#include <map>
#include <system_error>

namespace QTX::veltra {

namespace fs = std::filesystem;

namespace {

struct listing {
    // Name (folders with a trailing "/") to size, each map in byte order.
    std::map<std::string, std::uintmax_t> folders{{"../", 0}};
    std::map<std::string, std::uintmax_t> files;
};

// False with the error when the folder could not be read to its end.
bool read_folder(const fs::path& folder, listing& out, std::error_code& ec) {
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with('.')) {
            continue;
        }
        std::error_code kind_error;
        if (it->is_directory(kind_error)) {
            out.folders.emplace(name + "/", 0);
            continue;
        }
        const bool regular = it->is_regular_file(kind_error);
        // Databases and logs are not even named to a client.
        if (http_private::is_private_name(name) ||
            (regular && http_private::is_private_file(it->path()))) {
            continue;
        }
        std::error_code size_error;
        const std::uintmax_t size = regular ? it->file_size(size_error) : 0;
        out.files.emplace(name, size_error ? 0 : size);
    }
    return !ec;
}

// A link to a name in the listed folder, as a relative reference a browser resolves against the
// folder's address back to that name: a colon before any slash would make the name a scheme.
std::string link_to(const std::string& name) {
    const std::string path = http_route::encode_path(name);
    return path.find(':') < path.find('/') ? "./" + path : path;
}

std::string html_listing(const std::string& folder_name, const listing& entries) {
    const std::string title = escape_markup(folder_name);
    std::string out = "<!doctype html>\n<html lang=\"en\">\n<head><title>Index of " + title +
                      "</title></head>\n<body>\n<h1>Index of " + title + "</h1><hr><pre>";
    for (const auto* group : {&entries.folders, &entries.files}) {
        for (const auto& [name, size] : *group) {
            out += "<a href=\"" + escape_markup(link_to(name)) + "\">" + escape_markup(name) +
                   "</a>\n";
        }
    }
    out += "</pre><hr></body>\n</html>";
    return out;
}

std::string json_listing(const listing& entries) {
    std::vector<format::json_scope_object> items;
    for (const auto& [name, size] : entries.folders) {
        auto& item = items.emplace_back();
        format::write_member(item, "type", "dir");
        format::write_member(item, "name", to_string(fs::path(name)));
    }
    for (const auto& [name, size] : entries.files) {
        auto& item = items.emplace_back();
        format::write_member(item, "type", "file");
        format::write_member(item, "name", to_string(fs::path(name)));
        format::write_member(item, "size", size);
    }
    format::json_scope_array array;
    format::append(array, items.begin(), items.end());
    format::json_scope_object document;
    format::write_member(document, "type", "index");
    format::write_member(document, "items", array);
    return document.to_string();
}

} // namespace

bool http_service::directory_listing(const fs::path& folder, const std::string& shown, bool as_json,
                                     std::string& out) {
    std::error_code ec;
    if (!fs::is_directory(fs::status(folder, ec)) || ec) {
        return false;
    }
    listing entries;
    if (!read_folder(folder, entries, ec)) {
        // Every request for the folder fails alike: a client asking again and again is one
        // line a second.
        log_limit_->line(log::log_entry::error, "http: folders that could not be listed", shown,
                         "http: failed to list ", shown, ": ", ec.message());
        return false;
    }
    out = as_json ? json_listing(entries) : html_listing(shown, entries);
    return true;
}

} // namespace QTX::veltra
