#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <optional>

namespace QTX::io::detail {

// Stops a session whose client has not finished its opening in time, so an idle or trickling
// client cannot hold a connection for ever.
class handshake_deadline {
public:
    template <typename Session>
    void start(boost::asio::ip::tcp::socket& socket, std::shared_ptr<Session> self) {
        timer_.emplace(socket.get_executor(), timeout);
        timer_->async_wait([self = std::move(self)](const boost::system::error_code& error) {
            if (!error) {
                self->stop();
            }
        });
    }
    void cancel() {
        if (timer_) {
            timer_->cancel();
        }
    }

    std::chrono::milliseconds timeout{10000};

private:
    std::optional<boost::asio::steady_timer> timer_;
};

} // namespace QTX::io::detail
