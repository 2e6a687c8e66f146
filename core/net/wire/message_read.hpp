#pragma once

#include "net/wire/message.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <cstdint>
#include <utility>
#include <vector>

namespace QTX::io::detail {

// Reads one framed message into `buffer` (resized to the payload) and calls
// handler(error, payload size). An announced length above `max_size` ends the read with
// boost::asio::error::message_size before anything is sized; the caller closes the link, since
// the stream cannot be resynchronised. The handler keeps the buffer's owner alive.
template <typename Handler>
void async_read_message(boost::asio::ip::tcp::socket& socket, std::vector<char>& buffer,
                        std::uint32_t max_size, Handler handler) {
    buffer.resize(kMessageHeaderSize);
    boost::asio::async_read(
        socket, boost::asio::buffer(buffer),
        [&socket, &buffer, max_size, handler = std::move(handler)](
            const boost::system::error_code& error, std::size_t) mutable {
            if (error) {
                handler(error, std::size_t{0});
                return;
            }
            const auto size = load_length(buffer.data());
            if (size > max_size) {
                handler(make_error_code(boost::asio::error::message_size), std::size_t{0});
                return;
            }
            buffer.resize(size);
            if (size == 0) {
                handler(boost::system::error_code(), std::size_t{0});
                return;
            }
            boost::asio::async_read(
                socket, boost::asio::buffer(buffer),
                [handler = std::move(handler)](const boost::system::error_code& payload_error,
                                               std::size_t transferred) mutable {
                    handler(payload_error, transferred);
                });
        });
}

} // namespace QTX::io::detail
