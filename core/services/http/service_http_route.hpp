#pragma once

#include "net/http/handler_data.hpp"

#include <string>
#include <string_view>

// Small pieces of request handling shared by the HTTP service's routes.
namespace QTX::veltra::http_route {

// The value of a request header, its name compared without regard to case; null when absent.
const std::string* header_value(const http::HandlerData::string_map& headers,
                                std::string_view name);

// A request a program made, or a browser for the page it was made from (Sec-Fetch-Site absent,
// "same-origin", or "none": the user typed it). A page of another site, or of another port of
// this host ("same-site"), is refused.
bool from_own_page_or_program(const http::HandlerData::string_map& headers);

// Refuses a request with 403: from a foreign origin, or from a user the service does not serve.
int refuse_cross_origin(http::HandlerData& data);

// A decoded path made fit for a "Location" header or a link: bytes outside the unreserved and
// sub-delimiter characters and "/", ":" and "@" are percent-encoded, and so is "+", so that the
// path decoder reads back the same path.
std::string encode_path(std::string_view path);

// A name that stays below the folder it is looked up in: not empty, not absolute, no "..".
bool is_relative_name(std::string_view name);

} // namespace QTX::veltra::http_route
