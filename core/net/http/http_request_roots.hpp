#pragma once

#include <string_view>

namespace QTX::veltra::detail {

// The root certificates that every TLS request trusts before the system's own store.
extern const std::string_view http_request_roots;

} // namespace QTX::veltra::detail
