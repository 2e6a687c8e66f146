/*
 * Finds out which protocol a new connection speaks and passes the connection on. It reads a fixed
 * number of opening bytes under a deadline, compares them with the web socket and Maya mocap
 * signatures, and moves the session into an object of the matching class; anything else is
 * stopped. After the move session_ is null, so this object can no longer use the connection.
 */
#include "services/monitor/session_monitor.hpp"

#include "net/monitor/maya_mocap.hpp"
#include "net/monitor/web_socket.hpp"
#include "shared_data/shared_data.hpp"

#include <boost/asio/read.hpp>

namespace QTX::veltra {

namespace {
// The Maya mocap session answers with the wide description layout on this port.
constexpr bool kWideLayout = true;
} // namespace

session_monitor::session_monitor(std::unique_ptr<io::session> connection,
                                 std::shared_ptr<shared_data> hub)
    : base(std::move(connection)), hub_(std::move(hub)) {
    deadline_.timeout = kOpeningTimeout;
}

session_monitor::~session_monitor() = default;

void session_monitor::start() {
    if (!session_) {
        return;
    }
    auto& buffer = session_->buffer();
    buffer.resize(kOpeningSize);
    deadline_.start(session_->socket(), shared_from_this());
    // Completes only when the whole buffer is filled or an error occurs, hence the deadline
    // started before it. The captured pointer keeps this object alive until the handler has run.
    boost::asio::async_read(session_->socket(), boost::asio::buffer(buffer),
                            [self = std::static_pointer_cast<session_monitor>(shared_from_this())](
                                const boost::system::error_code& error, std::size_t size) {
                                self->handle_read_handshake(error, size);
                            });
}

void session_monitor::handle_read_handshake(const boost::system::error_code& error, std::size_t) {
    // Cancelled first, so the opening timeout does not go on running against a socket that is
    // about to change owner.
    deadline_.cancel();
    if (error || !session_ || session_->is_stopped()) {
        stop();
        return;
    }
    // A reference into the session's own buffer, so both signatures are compared before the
    // session is moved.
    const auto& opening = session_->buffer();
    if (io::web_socket::matches_magic(opening)) {
        const auto channels = hub_ ? hub_->save_channel_string(0, io::frame_map(), false) : "";
        auto next = std::make_shared<io::web_socket>(std::move(session_), channels);
        // Policy and shared messages are set before hand_over, which starts the new object.
        next->set_host_policy(policy_);
        next->share_frame_messages(messages_);
        hand_over(next);
    } else if (io::maya_mocap::matches_magic(opening)) {
        const auto channels = hub_ ? hub_->get_channel_map() : io::channel_map();
        hand_over(std::make_shared<io::maya_mocap>(std::move(session_), channels, kWideLayout));
    } else {
        stop();
    }
}

// The callback comes before start, so its receiver knows the successor before that begins its
// work.
void session_monitor::hand_over(const std::shared_ptr<io::base>& next) {
    if (on_handoff) {
        on_handoff(next);
    }
    next->start();
}

void session_monitor::stop() {
    deadline_.cancel();
    base::stop();
}

} // namespace QTX::veltra
