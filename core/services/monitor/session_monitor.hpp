#pragma once

#include "net/monitor/handshake_deadline.hpp"
#include "net/wire/host_policy.hpp"
#include "net/wire/session.hpp"
#include "net/wire/shared_frame_messages.hpp"

#include <chrono>
#include <functional>
#include <memory>

namespace QTX::veltra {

class shared_data;

// A new connection of the monitor service: reads the client's first 12 bytes and hands the
// connection to the protocol they open (a WebSocket upgrade request, or the Maya mocap opening);
// anything else is closed without a reply. Never joins the broadcast list itself: the protocol
// session does when it is ready. Runs on the data services' loop; no locks.
class session_monitor final : public io::base {
public:
    static constexpr std::size_t kOpeningSize = 12;
    // Time a client has to send its opening before the connection is closed.
    static constexpr std::chrono::seconds kOpeningTimeout{30};

    session_monitor(std::unique_ptr<io::session> connection, std::shared_ptr<shared_data> hub);
    ~session_monitor() override;

    void start() override;
    void stop() override;

    void set_opening_timeout(std::chrono::milliseconds timeout) { deadline_.timeout = timeout; }
    // The names a WebSocket upgrade's Host and Origin may carry; the service's settings.
    void set_host_policy(std::shared_ptr<const io::host_policy> policy) {
        policy_ = std::move(policy);
    }
    // The server's frame messages, handed on to the WebSocket streams it opens.
    void share_frame_messages(std::shared_ptr<io::detail::shared_frame_messages> messages) {
        messages_ = std::move(messages);
    }

    // Told about the protocol session that took the connection over, so the server can still
    // stop it while its own handshake runs.
    std::function<void(const std::shared_ptr<io::base>&)> on_handoff;

private:
    void handle_read_handshake(const boost::system::error_code& error, std::size_t size);
    void hand_over(const std::shared_ptr<io::base>& next);

    std::shared_ptr<shared_data> hub_;
    std::shared_ptr<io::detail::shared_frame_messages> messages_;
    io::detail::handshake_deadline deadline_;
    std::shared_ptr<const io::host_policy> policy_;
};

} // namespace QTX::veltra
