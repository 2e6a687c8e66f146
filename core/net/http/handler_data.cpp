/*
 * Binds a route call's data to its caller's values and forwards URL decoding to the wire
 * functions.
 */
#include "net/http/handler_data.hpp"

#include "net/wire/url_decode.hpp"

namespace QTX::http {

// Nothing is copied: a route that writes resolved or content writes the caller's own strings.
HandlerData::HandlerData(const std::string& path_, const std::string& host_,
                         const string_map& headers_, const string_map& params_,
                         const std::string& body_, std::filesystem::path& resolved_path_,
                         std::string& resolved_, std::string& content_type_, std::string& content_)
    : path(path_), host(host_), headers(headers_), params(params_), body(body_),
      resolved_path(resolved_path_), resolved(resolved_), content_type(content_type_),
      content(content_) {}

bool HandlerData::url_decode(const std::string& in, std::string& out) {
    // The http:: prefix is needed, since the bare name would find this member and recurse.
    return http::url_decode(in, out);
}

bool HandlerData::url_to_param(const std::string& url, std::string& path, string_map& params) {
    return http::url_to_param(url, path, params);
}

} // namespace QTX::http
