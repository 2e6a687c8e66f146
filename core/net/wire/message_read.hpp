#pragma once

#include "net/wire/message.hpp"

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <cstdint>
#include <utility>
#include <vector>

namespace QTX::io::detail {

// What a payload read adds to the buffer at first; it then doubles with the bytes that came, so
// memory follows what a peer sent, never the length it announced. Small, because every idle
// connection that announced a large message holds its first step (a thousand console clients
// held 64 MiB with 64 KiB steps).
inline constexpr std::size_t kReadStep = 4 * 1024;
// A buffer that grew past this for one large message is let go before the next one, so one
// large request does not hold its memory for the rest of the connection.
inline constexpr std::size_t kKeptReadCapacity = 1 << 20;

// Reads the rest of a payload of `size` bytes whose first `have` bytes are in the buffer (a
// std::vector<char>, or a std::string that a reader hands on as it is).
template <typename Buffer, typename Handler>
void async_read_payload(boost::asio::ip::tcp::socket& socket, Buffer& buffer, std::size_t size,
                        std::size_t have, Handler handler) {
    const auto next = std::min(size, have + std::max(have, kReadStep));
    buffer.resize(next);
    boost::asio::async_read(socket, boost::asio::buffer(buffer.data() + have, next - have),
                            [&socket, &buffer, size, have, next,
                             handler = std::move(handler)](const boost::system::error_code& error,
                                                           std::size_t transferred) mutable {
                                if (error) {
                                    handler(error, have + transferred);
                                    return;
                                }
                                if (next == size) {
                                    handler(error, size);
                                    return;
                                }
                                async_read_payload(socket, buffer, size, next, std::move(handler));
                            });
}

// Reads one framed message into `buffer` (resized to the payload) and calls
// handler(error, payload size). An announced length above `max_size` ends the read with
// boost::asio::error::message_size before anything is sized; the caller closes the link, since
// the stream cannot be resynchronised. The handler keeps the buffer's owner alive.
template <typename Buffer, typename Handler>
void async_read_message(boost::asio::ip::tcp::socket& socket, Buffer& buffer,
                        std::uint32_t max_size, Handler handler) {
    if (buffer.capacity() > kKeptReadCapacity) {
        Buffer().swap(buffer);
    }
    buffer.resize(kMessageHeaderSize);
    boost::asio::async_read(socket, boost::asio::buffer(buffer),
                            [&socket, &buffer, max_size, handler = std::move(handler)](
                                const boost::system::error_code& error, std::size_t) mutable {
                                if (error) {
                                    handler(error, std::size_t{0});
                                    return;
                                }
                                const auto size = load_length(buffer.data());
                                if (size > max_size) {
                                    handler(make_error_code(boost::asio::error::message_size),
                                            std::size_t{0});
                                    return;
                                }
                                if (size == 0) {
                                    buffer.clear();
                                    handler(boost::system::error_code(), std::size_t{0});
                                    return;
                                }
                                async_read_payload(socket, buffer, size, 0, std::move(handler));
                            });
}

} // namespace QTX::io::detail
