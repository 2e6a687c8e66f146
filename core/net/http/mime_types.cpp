/*
 * Looks up a content type for a file extension in a fixed table; the lookup fills its own copy
 * from make_mime_map once and then only reads it.
 */
#include "net/http/mime_types.hpp"

namespace QTX::http::server::mime_types {

mime_map make_mime_map() {
    return mime_map{
        {"bvh", "text/plain"},
        {"c3d", "application/octet-stream"},
        {"css", "text/css"},
        {"csv", "text/csv"},
        {"dae", "application/xml"},
        {"fbx", "application/octet-stream"},
        {"gif", "image/gif"},
        {"htm", "text/html"},
        {"html", "text/html"},
        {"ico", "image/vnd.microsoft.icon"},
        {"jpg", "image/jpeg"},
        {"js", "application/javascript"},
        {"json", "application/json"},
        {"mp4", "video/mp4"},
        {"png", "image/png"},
        {"svg", "image/svg+xml"},
        {"ttf", "font/ttf"},
        {"txt", "text/plain"},
        {"woff", "application/font-woff"},
        {"woff2", "font/woff2"},
        {"xml", "application/xml"},
        {"xsl", "application/xml"},
    };
}

std::string extension_to_type(const std::string& extension) {
    // Built on the first call; the language makes that initialisation happen once even when
    // threads arrive together.
    static const mime_map table = make_mime_map();
    const auto found = table.find(extension);
    // The key must match exactly: "png" gives "image/png", while "PNG" and ".png" give an empty
    // string.
    return found == table.end() ? std::string() : found->second;
}

} // namespace QTX::http::server::mime_types
