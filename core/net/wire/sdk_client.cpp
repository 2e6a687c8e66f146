#include "net/wire/sdk_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <type_traits>

namespace QTX::io {

namespace {

std::chrono::steady_clock::time_point deadline_after(std::chrono::milliseconds timeout) {
    const auto now = std::chrono::steady_clock::now();
    const auto latest = std::chrono::steady_clock::time_point::max();
    if (latest - now <= timeout) {
        return latest;
    }
    return now + timeout;
}

} // namespace

sdk_client::sdk_client()
    : owned_context_(std::make_unique<boost::asio::io_context>(1)), context_(*owned_context_),
      socket_(context_) {}

sdk_client::sdk_client(boost::asio::io_context& context) : context_(context), socket_(context_) {}

sdk_client::~sdk_client() {
    boost::system::error_code ignored;
    socket_.close(ignored);
}

// Races one asynchronous operation against a steady timer, running the loop one handler at a
// time until both have completed, so no handler outlives the call.
template <typename Start, typename OnTimeout>
bool sdk_client::run_with_deadline(std::chrono::milliseconds timeout, Start start,
                                   OnTimeout on_timeout) {
    boost::asio::steady_timer timer(context_, deadline_after(timeout));
    bool fired = false;
    bool timer_done = false;
    bool done = false;
    boost::system::error_code result;
    timer.async_wait([&](const boost::system::error_code& error) {
        timer_done = true;
        fired = !error;
    });
    start([&](const boost::system::error_code& error) {
        done = true;
        result = error;
    });
    context_.restart();
    bool timed_out = false;
    while (!done || !timer_done) {
        if (context_.run_one() == 0) {
            break;
        }
        if (done) {
            timer.cancel();
        } else if (fired) {
            // Again after every handler past the deadline: a composed transfer whose step had
            // already completed when the deadline came starts its next step afterwards, and
            // that one would wait for the peer for ever.
            timed_out = true;
            on_timeout();
        }
    }
    last_error_ = timed_out && result ? make_error_code(boost::asio::error::timed_out) : result;
    return !last_error_;
}

bool sdk_client::connect(const std::string& host, const std::string& service) {
    boost::asio::ip::tcp::resolver resolver(context_);
    const auto endpoints = resolver.resolve(
        host, service, boost::asio::ip::resolver_base::address_configured, last_error_);
    if (last_error_) {
        return false;
    }
    if (!connect_impl(endpoints, connect_timeout.value_or(read_timeout))) {
        return false;
    }
    socket_.set_option(boost::asio::ip::tcp::no_delay(true), last_error_);
    return !last_error_;
}

bool sdk_client::connect_impl(const boost::asio::ip::tcp::resolver::results_type& endpoints,
                              std::chrono::milliseconds timeout) {
    if (timeout.count() <= 0) {
        boost::asio::connect(socket_, endpoints, last_error_);
        return !last_error_;
    }
    return run_with_deadline(
        timeout,
        [&](auto handler) {
            boost::asio::async_connect(
                socket_, endpoints,
                [handler](const boost::system::error_code& error, const auto&) { handler(error); });
        },
        // Closing, not cancelling: a cancelled attempt would move on to the next endpoint.
        [&] {
            boost::system::error_code ignored;
            socket_.close(ignored);
        });
}

void sdk_client::cancel_pending() {
    boost::system::error_code ignored;
    socket_.cancel(ignored);
}

// Moves every byte of the buffer: a read for a mutable buffer, a write for a constant one. A side
// already ended fails at once; a read that fails other than by a time-out ends both sides. A
// write that fails leaves reading to the caller: a peer that hung up may have said why first, and
// a read finds that, then the end, at once. `moved` tells the caller of a time-out how far it got.
template <typename Buffer>
bool sdk_client::transfer(const Buffer& buffer, std::chrono::milliseconds timeout,
                          std::size_t& moved) {
    constexpr bool reading = std::is_same_v<Buffer, boost::asio::mutable_buffer>;
    if (const auto& ended = reading ? read_end_ : write_end_; ended) {
        last_error_ = ended;
        return false;
    }
    if (timeout.count() <= 0) {
        if constexpr (reading) {
            moved = boost::asio::read(socket_, buffer, last_error_);
        } else {
            moved = boost::asio::write(socket_, buffer, last_error_);
        }
    } else {
        run_with_deadline(
            timeout,
            [&](auto handler) {
                auto done = [handler, &moved](const boost::system::error_code& error,
                                              std::size_t count) {
                    moved = count;
                    handler(error);
                };
                if constexpr (reading) {
                    boost::asio::async_read(socket_, buffer, done);
                } else {
                    boost::asio::async_write(socket_, buffer, done);
                }
            },
            [&] { cancel_pending(); });
    }
    if (reading && last_error_ && last_error_ != boost::asio::error::timed_out) {
        end_link(last_error_);
    }
    return !last_error_;
}

void sdk_client::end_link(const boost::system::error_code& cause) {
    read_end_ = cause;
    write_end_ = cause;
}

bool sdk_client::read_impl(const boost::asio::mutable_buffer& buffer,
                           std::chrono::milliseconds timeout) {
    if (buffer.size() == 0) {
        last_error_.clear();
        return true;
    }
    std::size_t moved = 0;
    if (transfer(buffer, timeout, moved)) {
        return true;
    }
    if (last_error_ == boost::asio::error::timed_out && moved != 0) {
        read_end_ = last_error_;
    }
    return false;
}

bool sdk_client::write_impl(const boost::asio::const_buffer& buffer,
                            std::chrono::milliseconds timeout) {
    std::size_t moved = 0;
    if (transfer(buffer, timeout, moved)) {
        return true;
    }
    write_end_ = last_error_;
    return false;
}

bool sdk_client::read(std::string& payload) {
    char header[kMessageHeaderSize];
    if (!read_impl(boost::asio::buffer(header), read_timeout)) {
        return false;
    }
    const auto size = detail::load_length(header);
    if (size > max_message_size) {
        last_error_ = make_error_code(boost::asio::error::message_size);
        end_link(last_error_);
        boost::system::error_code ignored;
        socket_.close(ignored);
        return false;
    }
    payload.assign(size, '\0');
    if (read_impl(boost::asio::buffer(payload), read_timeout)) {
        return true;
    }
    // The length was taken: whatever follows is no longer the start of a message.
    read_end_ = last_error_;
    return false;
}

bool sdk_client::write(const std::string& payload) {
    char header[kMessageHeaderSize];
    detail::store_length(static_cast<std::uint32_t>(payload.size()), header);
    if (!write_impl(boost::asio::buffer(header), write_timeout)) {
        return false;
    }
    return write_impl(boost::asio::buffer(payload), write_timeout);
}

} // namespace QTX::io
