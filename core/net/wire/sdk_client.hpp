#pragma once

#include "net/wire/message.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace QTX::io {

// Blocking client of the length-prefixed links. Its event loop runs only inside its own calls,
// on the calling thread, so any thread may use it without touching the services' loops. Every
// call is bounded by its time-out; a time-out of 0 or less blocks until the operation itself
// ends. A connection is made once: a new connection takes a new client.
class sdk_client {
public:
    // With a private event loop.
    sdk_client();
    // On an event loop the owner created and keeps alive longer than the client.
    explicit sdk_client(boost::asio::io_context& context);
    sdk_client(const sdk_client&) = delete;
    sdk_client& operator=(const sdk_client&) = delete;
    ~sdk_client();

    // Resolves (a port number or service name) and connects to the first endpoint that accepts;
    // the whole attempt over every endpoint shares one deadline.
    bool connect(const std::string& host, const std::string& service);
    bool connect_impl(const boost::asio::ip::tcp::resolver::results_type& endpoints,
                      std::chrono::milliseconds timeout);
    // Exactly the buffer's size; false on end of stream, an error or the deadline. A time-out
    // leaves the socket open but the stream at an unknown position.
    bool read_impl(const boost::asio::mutable_buffer& buffer, std::chrono::milliseconds timeout);
    bool write_impl(const boost::asio::const_buffer& buffer, std::chrono::milliseconds timeout);

    // One framed message. A length above `max_message_size` fails the read before anything is
    // sized and closes the link, since the stream cannot be resynchronised.
    bool read(std::string& payload);
    bool write(const std::string& payload);

    // The outcome of the latest call: clear after a success, boost::asio::error::timed_out
    // (ETIMEDOUT) when the client's own deadline ended it, else the cause the system gave.
    const boost::system::error_code& last_error() const { return last_error_; }
    boost::asio::ip::tcp::socket& socket() { return socket_; }

    // Deadline of every read, and of connecting unless `connect_timeout` is set.
    std::chrono::milliseconds read_timeout{0};
    std::chrono::milliseconds write_timeout{0};
    std::optional<std::chrono::milliseconds> connect_timeout;
    std::uint32_t max_message_size = kDefaultMaxMessageSize;

private:
    template <typename Start, typename OnTimeout>
    bool run_with_deadline(std::chrono::milliseconds timeout, Start start, OnTimeout on_timeout);

    template <typename Buffer>
    bool transfer(const Buffer& buffer, std::chrono::milliseconds timeout);
    void cancel_pending();

    std::unique_ptr<boost::asio::io_context> owned_context_;
    boost::asio::io_context& context_;
    boost::asio::ip::tcp::socket socket_;
    boost::system::error_code last_error_;
};

} // namespace QTX::io
