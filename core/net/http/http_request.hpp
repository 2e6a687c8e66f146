#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace QTX::veltra {

// Fetches one resource with a single HTTP/1.1 GET, over plain TCP or over TLS with the peer's
// certificate verified against the host name, and hands back the body of a 200 reply. Every
// apply is self-contained (its own event loop, resolver, socket and TLS context) and blocks the
// calling thread, but never past its deadline: name resolution, connect, handshake, request,
// reply and close together end by then.
class http_request {
public:
    static constexpr std::chrono::milliseconds default_deadline{std::chrono::seconds{30}};

    explicit http_request(const std::string& url,
                          std::chrono::milliseconds deadline = default_deadline);

    // True when the exchange succeeded with status 200 and a non-empty body. Once connected
    // (and, with TLS, after the handshake) body is replaced: by the reply's body on 200, else by
    // an empty string. It stays untouched when the URL is refused (a URL without "https://" is
    // refused when https_only is set) or when resolving, connecting or the handshake fails.
    bool apply(std::string& body, bool https_only);

private:
    std::string url_;
    std::chrono::milliseconds deadline_;
};

namespace detail {

// The parts of a request URL, defaults filled in.
struct http_target {
    bool tls = false;
    std::string host;
    std::string port;
    std::string path;
};

// Splits "[http://|https://]host[:port][path]"; empty when the text as a whole is not of that
// form (no host, or white space after the host).
std::optional<http_target> parse_http_url(std::string_view url);

} // namespace detail

} // namespace QTX::veltra
