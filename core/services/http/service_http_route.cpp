/*
 * Helpers for judging and answering HTTP requests: looking up headers, telling a request's origin,
 * refusing it, and checking or encoding names and paths. They keep no state; a refusal is recorded
 * in the request's own data.
 */
#include "services/http/service_http_route.hpp"

#include "foundation/lower_case.hpp"
#include "foundation/url_encode.hpp"

#include <algorithm>

namespace QTX::veltra::http_route {

namespace {

// The unreserved and sub-delimiter characters and "/", ":" and "@", but "+": the path decoder
// reads it as a blank.
bool keeps_in_path(unsigned char c) {
    constexpr std::string_view kept = "-._~!$&'()*,;=:@/";
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kept.find(static_cast<char>(c)) != std::string_view::npos;
}

} // namespace

// An exact match is tried first and wins over keys that differ in case; only then are all headers
// scanned. The pointer leads into the map and lasts as long as that entry.
const std::string* header_value(const http::HandlerData::string_map& headers,
                                std::string_view name) {
    if (const auto exact = headers.find(std::string(name)); exact != headers.end()) {
        return &exact->second;
    }
    for (const auto& [key, value] : headers) {
        if (equal_ignoring_case(key, name)) {
            return &value;
        }
    }
    return nullptr;
}

bool from_own_page_or_program(const http::HandlerData::string_map& headers) {
    const std::string* site = header_value(headers, "Sec-Fetch-Site");
    return site == nullptr || equal_ignoring_case(*site, "same-origin") ||
           equal_ignoring_case(*site, "none");
}

// The return value only signals failure; refusal_status carries the 403.
int refuse_cross_origin(http::HandlerData& data) {
    data.refusal_status = http::server::reply::forbidden;
    return -1;
}

std::string encode_path(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    for (const char ch : path) {
        // Works byte by byte, so a multi-byte UTF-8 character becomes several escapes. "50% a"
        // becomes "50%25%20a".
        const auto c = static_cast<unsigned char>(ch);
        if (keeps_in_path(c)) {
            out.push_back(ch);
        } else {
            detail::url_encode_action(out, c);
        }
    }
    return out;
}

bool is_relative_name(std::string_view name) {
    // Two dots are refused anywhere, so "a..b" fails as well as "../a".
    return !name.empty() && name.front() != '/' && name.find("..") == std::string_view::npos;
}

} // namespace QTX::veltra::http_route
