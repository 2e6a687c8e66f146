/*
 * Listens on loopback and drives every connection from one background thread running an
 * io_context. Each accepted socket gets its own serve coroutine, which normally does the TLS
 * handshake if there is a context, then lets answer read one request, record it and reply as kind
 * selects. Apart from seen_requests, which the mutex guards, the thread and the caller share no
 * data that changes while the server runs. Destruction stops the loop and joins the thread before
 * the state goes away.
 */
#include "net/http/test_http_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace QTX::veltra::test {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

struct test_http_server::impl {
    impl(reply_kind k, std::string b, const test_certificates* certificates)
        : kind(k), body(std::move(b)) {
        // serve takes the presence of tls as the sign to use TLS. The PEM texts are loaded here,
        // so the certificates need not outlive the constructor.
        if (certificates) {
            tls.emplace(ssl::context::tls_server);
            tls->use_certificate_chain(net::buffer(certificates->server_certificate));
            tls->use_private_key(net::buffer(certificates->server_key), ssl::context::pem);
        }
    }

    http::response<http::string_body> reply() const {
        http::response<http::string_body> response;
        response.version(11);
        switch (kind) {
        case reply_kind::not_found:
            response.result(http::status::not_found);
            response.body() = "no such page";
            break;
        case reply_kind::moved:
            response.result(http::status::moved_permanently);
            response.set(http::field::location, "/elsewhere");
            break;
        case reply_kind::empty_ok:
            response.result(http::status::ok);
            break;
        // ok and ok_without_notify both come here and differ only in how serve closes. The kinds
        // without a case of their own are otherwise handled before reply is called.
        default:
            response.result(http::status::ok);
            response.body() = body;
            break;
        }
        // Sets Content-Length from the body, so it has to follow the assignments above.
        response.prepare_payload();
        return response;
    }

    // Handles a single request, with no keep-alive. A failed read or write throws out of the
    // coroutine and ends just this connection.
    template <typename Stream> net::awaitable<void> answer(Stream& stream) {
        beast::flat_buffer buffer;
        http::request<http::empty_body> request;
        co_await http::async_read(stream, buffer, request, net::use_awaitable);
        {
            seen_request seen{std::string(request.target()),
                              std::string(request[http::field::host]),
                              std::string(request[http::field::user_agent]),
                              {}};
            for (const auto& field : request) {
                seen.field_names.emplace_back(field.name_string());
            }
            // Recorded before replying, so a client that has its answer finds its request in
            // requests(). The block releases the lock before the next co_await.
            std::lock_guard lock(mutex);
            seen_requests.push_back(std::move(seen));
        }
        if (kind == reply_kind::oversized) {
            http::response<http::empty_body> header{http::status::ok, 11};
            // Announces 8388609 bytes but sends none, so a client can only judge by the header.
            header.set(http::field::content_length, std::to_string((8u << 20) + 1));
            http::response_serializer<http::empty_body> serializer(header);
            co_await http::async_write_header(stream, serializer, net::use_awaitable);
            co_return;
        }
        if (kind == reply_kind::endless_chunk_line || kind == reply_kind::endless_chunks) {
            co_await write_endless(stream);
            co_return;
        }
        auto response = reply();
        co_await http::async_write(stream, response, net::use_awaitable);
    }

    template <typename Stream> net::awaitable<void> write_endless(Stream& stream) {
        const std::string header = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
        // "5;" opens a chunk extension that the pieces prolong without a line end. In the other
        // kind each piece is a whole chunk: 4105 bytes on the wire for one byte of body.
        const std::string opening = kind == reply_kind::endless_chunk_line ? "5;" : "";
        const std::string piece = kind == reply_kind::endless_chunk_line
                                      ? std::string(4096, 'x')
                                      : "1;e=" + std::string(4096, 'x') + "\r\nx\r\n";
        // The joined string is a temporary that lives until the co_await finishes, which keeps the
        // buffer valid.
        co_await net::async_write(stream, net::buffer(header + opening), net::use_awaitable);
        const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (std::chrono::steady_clock::now() < end) {
            co_await net::async_write(stream, net::buffer(piece), net::use_awaitable);
        }
    }

    net::awaitable<void> serve(tcp::socket socket) {
        // Tested before TLS, so even a handshake gets no answer. The coroutine holds the socket
        // open meanwhile.
        if (kind == reply_kind::silent) {
            net::steady_timer forever(context, std::chrono::hours(1));
            co_await forever.async_wait(net::use_awaitable);
            co_return;
        }
        if (!tls) {
            co_await answer(socket);
            socket.shutdown(tcp::socket::shutdown_send);
            co_return;
        }
        ssl::stream<tcp::socket> stream(std::move(socket), *tls);
        co_await stream.async_handshake(ssl::stream_base::server, net::use_awaitable);
        co_await answer(stream);
        // The client sees the TCP stream end without a close_notify. Plain connections have
        // returned above, so there this kind acts like ok.
        if (kind == reply_kind::ok_without_notify) {
            stream.lowest_layer().close();
            co_return;
        }
        // Sends close_notify and waits for the client's. If the client just drops the connection
        // this throws, after the reply has gone out.
        co_await stream.async_shutdown(net::use_awaitable);
    }

    net::awaitable<void> accept_loop() {
        for (;;) {
            tcp::socket socket = co_await acceptor.async_accept(net::use_awaitable);
            // Being detached, a connection's exception is discarded and the loop goes on
            // accepting.
            net::co_spawn(context, serve(std::move(socket)), net::detached);
        }
    }

    // Declared before the loop: the connections' frames, destroyed with the loop, still use them.
    reply_kind kind;
    std::string body;
    std::optional<ssl::context> tls;
    mutable std::mutex mutex;
    std::vector<seen_request> seen_requests;
    net::io_context context;
    // Port 0 lets the system choose a free port. The acceptor listens from here on, so a client
    // may connect before the thread runs.
    tcp::acceptor acceptor{context, {net::ip::address_v4::loopback(), 0}};
    std::thread thread;
};

test_http_server::test_http_server(reply_kind kind, std::string body,
                                   const test_certificates* certificates)
    : impl_(std::make_unique<impl>(kind, std::move(body), certificates)) {
    port_ = impl_->acceptor.local_endpoint().port();
    net::co_spawn(impl_->context, impl_->accept_loop(), net::detached);
    impl_->thread = std::thread([this] { impl_->context.run(); });
}

test_http_server::~test_http_server() {
    // accept_loop never finishes by itself, so run() returns only once the context is stopped.
    impl_->context.stop();
    impl_->thread.join();
}

std::vector<seen_request> test_http_server::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->seen_requests;
}

} // namespace QTX::veltra::test
