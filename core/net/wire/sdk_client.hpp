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
    // that took nothing leaves the link as it was; one that took part of the buffer leaves the
    // stream at an unknown position, so every later read fails at once under that cause, as it
    // does after an end of stream, a reset or any other error.
    bool read_impl(const boost::asio::mutable_buffer& buffer, std::chrono::milliseconds timeout);
    // A write that failed in any way, a time-out included, ends the writing side: a peer must
    // never see a message follow one it got in part. Reading goes on: what a peer that hung up
    // sent before it went is still read, and then its end, at once.
    bool write_impl(const boost::asio::const_buffer& buffer, std::chrono::milliseconds timeout);

    // One framed message. A length above `max_message_size` fails the read before anything is
    // sized and closes the link, since the stream cannot be resynchronised; so does a read that
    // stops between the length and the end of the payload.
    bool read(std::string& payload);
    bool write(const std::string& payload);

    // False once a failure ended that side (see read_impl and write_impl); a call on it then
    // fails at once with the cause that ended it.
    bool readable() const { return !read_end_; }
    bool writable() const { return !write_end_; }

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
    bool transfer(const Buffer& buffer, std::chrono::milliseconds timeout, std::size_t& moved);
    void cancel_pending();
    // Ends both sides under the cause.
    void end_link(const boost::system::error_code& cause);

    std::unique_ptr<boost::asio::io_context> owned_context_;
    boost::asio::io_context& context_;
    boost::asio::ip::tcp::socket socket_;
    boost::system::error_code last_error_;
    // Once set, the cause every later call on that side fails with: after an end of stream the
    // socket would not be asked again until the peer sent something new, so the cause is kept
    // here instead.
    boost::system::error_code read_end_;
    boost::system::error_code write_end_;
};

} // namespace QTX::io
