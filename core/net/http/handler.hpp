#pragma once

#include "net/http/handler_data.hpp"

#include <cstdint>
#include <string>

// Ready-made route functions.
namespace QTX::http::Handler {

// Files larger than this are refused with 413 rather than read into memory.
inline constexpr std::uintmax_t max_regular_file_size = 64u << 20;

// Redirects to the request's host on another port: 1, or -1 when the request names no host.
int PortRedirect(const std::string& port, HandlerData& data);

// Reads the resolved file into the reply: 1, 0 when it is no regular file that opens, or -1
// (413) when it is larger than max_regular_file_size.
int GetRegularFile(HandlerData& data);

} // namespace QTX::http::Handler
