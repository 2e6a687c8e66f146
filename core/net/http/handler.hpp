#pragma once

#include "net/http/handler_data.hpp"

#include <cstdint>
#include <string>

// Ready-made route functions.
namespace QTX::http::Handler {

// Files that must be held whole (a page that runs, one the cache keeps) larger than this are
// refused with 413 rather than read into memory.
inline constexpr std::uintmax_t max_regular_file_size = 64u << 20;

// Redirects to the request's host on another port: 1, or -1 when the request names no host.
int PortRedirect(const std::string& port, HandlerData& data);

// Serves the resolved file, whatever its size: 1, or 0 when it is no regular file that opens.
// A file larger than a piece goes out from the file itself as the client takes it.
int GetRegularFile(HandlerData& data);

} // namespace QTX::http::Handler
