#pragma once

#include "net/http/handler_data.hpp"

#include <string>
#include <string_view>

// Small pieces of request handling shared by the HTTP service's routes.
namespace QTX::veltra::http_route {

// The value of a request header, its name compared without regard to case; null when absent.
const std::string* header_value(const http::HandlerData::string_map& headers,
                                std::string_view name);

// Refuses a request from a foreign origin with 403.
int refuse_cross_origin(http::HandlerData& data);

// A decoded path made fit for a "Location" header: bytes outside the unreserved and
// sub-delimiter characters and "/", ":" and "@" are percent-encoded.
std::string encode_path(std::string_view path);

// A name that stays below the folder it is looked up in: not empty, not absolute, no "..".
bool is_relative_name(std::string_view name);

} // namespace QTX::veltra::http_route
