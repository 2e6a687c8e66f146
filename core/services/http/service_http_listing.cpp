#include "configuration/path_search.hpp"
#include "foundation/json.hpp"
#include "foundation/markup_escape.hpp"
#include "foundation/path_time_text.hpp"
#include "services/http/service_http.hpp"
#include "services/http/service_http_private.hpp"
#include "services/http/service_http_route.hpp"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace QTX::veltra {

namespace fs = std::filesystem;

namespace {

struct listing {
    // Name (folders with a trailing "/") to size, each map in byte order.
    std::map<std::string, std::uintmax_t> folders{{"../", 0}};
    std::map<std::string, std::uintmax_t> files;
};

// A descriptor that reads the very file an O_PATH descriptor holds (reopened through it, never
// by a name that could have changed since); closed when it cannot be read.
open_descriptor reading(const open_descriptor& object) {
    const std::string self = descriptor_name(object);
    // Non-blocking, so that even a pipe could not hold the core thread.
    return open_descriptor(::open(self.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
}

// The entries of the open folder; false with the cause when it could not be read to its end.
bool read_folder(const open_descriptor& folder, listing& out, std::string& cause) {
    // The stream takes a descriptor of its own and closes it.
    const int own = ::fcntl(folder.get(), F_DUPFD_CLOEXEC, 0);
    DIR* const stream = own < 0 ? nullptr : ::fdopendir(own);
    if (stream == nullptr) {
        cause = std::strerror(errno);
        if (own >= 0) {
            ::close(own);
        }
        return false;
    }
    const std::unique_ptr<DIR, int (*)(DIR*)> closing(stream, ::closedir);
    const int at = ::dirfd(stream);
    while (true) {
        errno = 0;
        const dirent* entry = ::readdir(stream);
        if (entry == nullptr) {
            if (errno != 0) {
                cause = std::strerror(errno);
                return false;
            }
            return true;
        }
        const std::string name = entry->d_name;
        if (name.starts_with('.')) {
            continue;
        }
        // Examined and read through one descriptor of the entry, opened relative to the folder
        // (links followed, as the listing names what they lead to).
        const open_descriptor object(::openat(at, entry->d_name, O_PATH | O_CLOEXEC));
        struct stat facts {};
        const bool known = object.is_open() && ::fstat(object.get(), &facts) == 0;
        if (known && S_ISDIR(facts.st_mode)) {
            out.folders.emplace(name + "/", 0);
            continue;
        }
        // Databases and logs are not even named to a client, nor a file that cannot be read to
        // tell.
        if (http_private::is_private_name(name)) {
            continue;
        }
        if (!known || !S_ISREG(facts.st_mode)) {
            out.files.emplace(name, 0);
        } else if (const open_descriptor file = reading(object);
                   file.is_open() && !http_private::is_private_file(file)) {
            out.files.emplace(name, static_cast<std::uintmax_t>(facts.st_size));
        }
    }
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

bool http_service::directory_listing(const held_lookup& folder, const std::string& shown,
                                     bool as_json, std::string& out) {
    if (folder.facts.type != fs::file_type::directory) {
        return false;
    }
    // The folder the lookup holds, opened for reading through its own descriptor: no name is
    // walked again, so a folder renamed away is listed where it now lies, and nothing put at
    // its name since is read.
    const open_descriptor opened(
        ::openat(folder.held.object.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::string cause;
    if (!opened.is_open()) {
        cause = std::strerror(errno);
    }
    listing entries;
    if (!opened.is_open() || !read_folder(opened, entries, cause)) {
        // Every request for the folder fails alike: a client asking again and again is one
        // line a second.
        log_limit_->line(log::log_entry::error, "http: folders that could not be listed", shown,
                         "http: failed to list ", shown, ": ", cause);
        return false;
    }
    out = as_json ? json_listing(entries) : html_listing(shown, entries);
    return true;
}

} // namespace QTX::veltra
