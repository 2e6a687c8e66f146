#include "net/http/http_request.hpp"

#include "foundation/public.hpp"
#include "net/deadline/run_within.hpp"
#include "net/http/http_request_roots.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <openssl/ssl.h>
#include <type_traits>
#include <utility>

namespace QTX::veltra {

namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using steady = std::chrono::steady_clock;

using plain_stream = beast::tcp_stream;
using tls_stream = beast::ssl_stream<beast::tcp_stream>;

const std::string user_agent = std::string("Veltra/") + Public::Version;

bool is_host_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-';
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Runs one asynchronous operation on the call's private loop until it completes. The stream's
// expiry, set once to the call's deadline, ends every socket operation by then.
template <typename Start> beast::error_code run_operation(net::io_context& context, Start&& start) {
    beast::error_code result = net::error::would_block;
    std::forward<Start>(start)([&result](const beast::error_code& ec, auto&&...) { result = ec; });
    context.restart();
    context.run();
    return result;
}

// The system's resolver has no time-out of its own; it runs on a thread that the call leaves
// behind when the deadline passes first.
std::optional<tcp::resolver::results_type>
resolve_until(const std::string& host, const std::string& port, steady::time_point deadline) {
    auto resolved = io::run_within(
        [host, port] {
            net::io_context context;
            tcp::resolver resolver(context);
            beast::error_code ec;
            auto results = resolver.resolve(host, port, ec);
            return std::make_pair(ec, std::move(results));
        },
        deadline);
    if (!resolved || resolved->first) {
        return std::nullopt;
    }
    return std::move(resolved->second);
}

bool prepare_tls_context(ssl::context& context) {
    SSL_CTX* handle = context.native_handle();
    if (SSL_CTX_set_min_proto_version(handle, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(handle, TLS1_2_VERSION) != 1) {
        return false;
    }
    context.set_options(ssl::context::no_compression);
    beast::error_code ec;
    context.add_certificate_authority(
        net::buffer(detail::http_request_roots.data(), detail::http_request_roots.size()), ec);
    if (ec) {
        return false;
    }
    context.set_default_verify_paths(ec);
    return !ec;
}

bool prepare_tls_stream(tls_stream& stream, const std::string& host) {
    beast::error_code ec;
    stream.set_verify_mode(ssl::verify_peer, ec);
    if (ec) {
        return false;
    }
    stream.set_verify_callback(ssl::host_name_verification(host), ec);
    if (ec) {
        return false;
    }
    return SSL_set_tlsext_host_name(stream.native_handle(), host.c_str()) == 1;
}

bool close_stream(plain_stream& stream, net::io_context&) {
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    return !ec || ec == net::error::not_connected;
}

// A peer that closes without its close notification, after the reply was read whole, has still
// delivered everything: the body's length was known. Depending on when its close meets ours,
// that shows as an end of file, a truncated stream, a reset or a broken pipe.
bool close_stream(tls_stream& stream, net::io_context& context) {
    const auto ec =
        run_operation(context, [&](auto handler) { stream.async_shutdown(std::move(handler)); });
    return !ec || ec == net::error::eof || ec == ssl::error::stream_truncated ||
           ec == net::error::connection_reset || ec == net::error::broken_pipe;
}

} // namespace

namespace detail {

// Resolves and connects the TCP stream under the plain or the TLS stream, in the resolver's
// order, with Nagle's algorithm off; every step ends by the deadline.
template <typename Stream>
bool http_connect(Stream& stream, net::io_context& context, const http_target& target,
                  steady::time_point deadline) {
    auto endpoints = resolve_until(target.host, target.port, deadline);
    if (!endpoints) {
        return false;
    }
    auto& lowest = beast::get_lowest_layer(stream);
    lowest.expires_at(deadline);
    if (run_operation(
            context, [&](auto handler) { lowest.async_connect(*endpoints, std::move(handler)); })) {
        return false;
    }
    beast::error_code ec;
    lowest.socket().set_option(tcp::no_delay(true), ec);
    return !ec;
}

} // namespace detail

namespace {

// The parser's default limits hold: 8 KiB of header, 8 MiB of body. The parser takes a header,
// a chunk-size line (its extensions included) or a trailer only once it lies whole in the
// buffer, so a buffer of the header's bound bounds each of those lines alike: one that does not
// end fails as soon as it fills the buffer.
constexpr std::size_t reply_line_limit = 8 * 1024;

// A peer that always has data ready completes every read at once, and the stream's timer then
// never fires; the deadline is therefore checked between reads as well.
template <typename Stream>
beast::error_code read_reply(Stream& stream, net::io_context& context,
                             http::response_parser<http::string_body>& parser,
                             steady::time_point deadline) {
    beast::flat_buffer buffer(reply_line_limit);
    while (!parser.is_done()) {
        if (steady::now() >= deadline) {
            return beast::error::timeout;
        }
        if (const auto ec = run_operation(context, [&](auto handler) {
                http::async_read_some(stream, buffer, parser, std::move(handler));
            })) {
            return ec;
        }
    }
    return {};
}

// Sends the GET and reads one reply; body ends up holding the reply's body on 200, else empty.
template <typename Stream>
bool exchange(Stream& stream, net::io_context& context, const detail::http_target& target,
              steady::time_point deadline, std::string& body) {
    http::request<http::empty_body> request{http::verb::get, target.path, 11};
    request.set(http::field::host, target.host);
    request.set(http::field::user_agent, user_agent);
    if (run_operation(context, [&](auto handler) {
            http::async_write(stream, request, std::move(handler));
        })) {
        body.clear();
        return false;
    }

    http::response_parser<http::string_body> parser;
    const auto ec = read_reply(stream, context, parser, deadline);
    if (ec || parser.get().result_int() != 200) {
        body.clear();
        return false;
    }
    body = std::move(parser.get().body());
    return true;
}

template <typename Stream>
bool fetch(Stream& stream, net::io_context& context, const detail::http_target& target,
           steady::time_point deadline, std::string& body) {
    if (!detail::http_connect(stream, context, target, deadline)) {
        return false;
    }
    if constexpr (std::is_same_v<Stream, tls_stream>) {
        if (run_operation(context, [&](auto handler) {
                stream.async_handshake(ssl::stream_base::client, std::move(handler));
            })) {
            return false;
        }
    }
    const bool exchanged = exchange(stream, context, target, deadline, body);
    const bool closed = close_stream(stream, context);
    return exchanged && closed && !body.empty();
}

} // namespace

namespace detail {

std::optional<http_target> parse_http_url(std::string_view url) {
    constexpr std::string_view plain_scheme = "http://";
    constexpr std::string_view tls_scheme = "https://";
    http_target target;
    if (url.starts_with(plain_scheme)) {
        url.remove_prefix(plain_scheme.size());
    } else if (url.starts_with(tls_scheme)) {
        url.remove_prefix(tls_scheme.size());
        target.tls = true;
    }

    std::size_t at = 0;
    while (at < url.size() && is_host_char(url[at])) {
        ++at;
    }
    if (at == 0) {
        return std::nullopt;
    }
    target.host = std::string(url.substr(0, at));

    if (at + 1 < url.size() && url[at] == ':' && is_digit(url[at + 1])) {
        const std::size_t start = ++at;
        while (at < url.size() && is_digit(url[at])) {
            ++at;
        }
        target.port = std::string(url.substr(start, at - start));
    }

    const std::size_t path_start = at;
    while (at < url.size() && !is_space(url[at])) {
        ++at;
    }
    target.path = std::string(url.substr(path_start, at - path_start));
    if (at != url.size()) {
        return std::nullopt;
    }

    if (target.port.empty()) {
        target.port = target.tls ? "443" : "80";
    }
    if (target.path.empty()) {
        target.path = "/";
    }
    return target;
}

} // namespace detail

http_request::http_request(const std::string& url, std::chrono::milliseconds deadline)
    : url_(url), deadline_(deadline) {}

bool http_request::apply(std::string& body, bool https_only) {
    const auto deadline = steady::now() + deadline_;
    const auto target = detail::parse_http_url(url_);
    if (!target || (https_only && !target->tls)) {
        return false;
    }

    net::io_context context;
    if (!target->tls) {
        plain_stream stream(context);
        return fetch(stream, context, *target, deadline, body);
    }

    ssl::context tls_context(ssl::context::tls_client);
    if (!prepare_tls_context(tls_context)) {
        return false;
    }
    tls_stream stream(context, tls_context);
    if (!prepare_tls_stream(stream, target->host)) {
        return false;
    }
    return fetch(stream, context, *target, deadline, body);
}

} // namespace QTX::veltra
