/*
 * Accepts console connections, admits those whose user is served and for which there is a place,
 * and lists a session for each until it ends. start() and stop() hand their work to the acceptor's
 * executor, where the list, the timers and the accept chain are used without a lock. One accept is
 * pending at a time, and its handler starts the next, at once or after a pause. A repeating timer
 * ends stalled sessions. However a session ends, its connection's callback leads to erase().
 */
#include "services/console/lua_server.hpp"

#include "foundation/close_on_exec.hpp"
#include "lua/lua_state.hpp"
#include "net/wire/accept_retry.hpp"
#include "services/common/endpoint_text.hpp"
#include "services/common/peer_user_settings.hpp"
#include "services/console/session_console.hpp"
#include "services/tcp/listen.hpp"
#include "shared_data/shared_data.hpp"

#include <algorithm>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>

namespace QTX::veltra {

namespace {

// One kind for both refusals, so a flood that alternates them is still one line a second.
constexpr std::string_view kRefusedKind = "console: refused connections";

} // namespace

// An empty Lua executor falls back to executor, which is copied here because the acceptor, the
// timers and the log limiter are built on it too.
template <typename Session>
lua_server<Session>::lua_server(boost::asio::any_io_executor executor,
                                std::shared_ptr<lua_state> lua, const std::string& address,
                                unsigned short port, std::shared_ptr<shared_data> hub,
                                boost::asio::any_io_executor lua_executor)
    : lua_(std::move(lua)), lua_executor_(lua_executor ? std::move(lua_executor) : executor),
      acceptor_(executor), accept_pause_(executor), stall_check_(executor),
      gate_(detail::positive_setting(hub.get(), detail::connection_gate::kLimitSetting,
                                     detail::connection_gate::kDefaultLimit)),
      users_(hub ? peer_user_policy_from_settings(*hub) : io::peer_user_policy()),
      log_limit_(std::make_shared<held_back_lines>(executor)) {
    detail::open_listener(acceptor_, detail::listen_endpoint(address, port), true);
}

// Gives a default-constructed endpoint rather than an exception when the acceptor is closed, as it
// is after stop_serving().
template <typename Session>
boost::asio::ip::tcp::endpoint lua_server<Session>::local_endpoint() const {
    boost::system::error_code ignored;
    return acceptor_.local_endpoint(ignored);
}

template <typename Session> void lua_server<Session>::start() {
    // Taken on the calling thread, before the dispatch, so the Lua loop already has work counted
    // when start() returns; stop_serving() releases it.
    lua_work_ =
        boost::asio::prefer(lua_executor_, boost::asio::execution::outstanding_work.tracked);
    boost::asio::dispatch(acceptor_.get_executor(),
                          [self = std::static_pointer_cast<lua_server>(shared_from_this())] {
                              self->start_accept();
                              self->arm_stall_check();
                          });
}

template <typename Session> void lua_server<Session>::arm_stall_check() {
    using std::chrono::milliseconds;
    // A tenth of the bound: a stalled session ends within 10 % past it.
    stall_check_.expires_after(
        std::clamp(stall_timeout_ / 10, milliseconds(10), milliseconds(1000)));
    // The wait holds the server weakly, so the timer alone does not keep it alive. Cancelling
    // cannot recall a handler already queued with success, hence the is_open() test too: a closed
    // acceptor ends the chain.
    stall_check_.async_wait([weak = std::weak_ptr<lua_server>(std::static_pointer_cast<lua_server>(
                                 shared_from_this()))](const boost::system::error_code& error) {
        const auto server = weak.lock();
        if (!error && server && server->acceptor_.is_open()) {
            server->end_stalled();
            server->arm_stall_check();
        }
    });
}

template <typename Session> void lua_server<Session>::end_stalled() {
    const auto now = std::chrono::steady_clock::now();
    for (const auto& held : sessions_) {
        Session& session = *held.session;
        session.note_drain(now);
        session.look_at_client(socket_looks_, now);
        if (session.write_stalled(now, stall_timeout_) ||
            session.request_stalled(now, stall_timeout_)) {
            // This second reference keeps the session alive when erase() drops the list's own
            // during end_with_reset().
            stalled_.push_back(held.session);
        }
    }
    // Ending a session takes it off the list, which is no longer walked by then.
    for (const auto& session : stalled_) {
        const std::string peer = endpoint_text(session->remote_endpoint());
        log_limit_->line(log::log_entry::debug, "console: connections ended for stalling", peer,
                         "console: ended the connection of ", peer, ": its request or reply made ",
                         "no progress for ", stall_timeout_.count(), " ms");
        session->end_with_reset();
    }
    stalled_.clear();
}

// The captured self keeps the server alive while an accept is pending; closing the acceptor
// completes the accept with an error and so lets go of it.
template <typename Session> void lua_server<Session>::start_accept() {
    acceptor_.async_accept(
        [self = std::static_pointer_cast<lua_server>(shared_from_this())](
            const boost::system::error_code& error, boost::asio::ip::tcp::socket socket) {
            self->handle_accept(error, std::move(socket));
        });
}

template <typename Session>
void lua_server<Session>::handle_accept(const boost::system::error_code& error,
                                        boost::asio::ip::tcp::socket socket) {
    // The chain ends here once stop_serving() has closed the acceptor; without this test the
    // aborted accept would start another.
    if (!acceptor_.is_open()) {
        return;
    }
    std::weak_ptr<lua_server> weak = std::static_pointer_cast<lua_server>(shared_from_this());
    // A positive delay hands the chain to the timer, so the return matters: falling through would
    // leave two accepts pending. An error without a delay skips the session and accepts again at
    // once.
    if (const auto delay = io::accept_retry_delay(error); delay.count() > 0) {
        accept_pause_.expires_after(delay);
        accept_pause_.async_wait([weak](const boost::system::error_code& paused) {
            const auto server = weak.lock();
            if (!paused && server && server->acceptor_.is_open()) {
                server->start_accept();
            }
        });
        return;
    }
    // A refused peer and one past the limit are closed at once, with the socket.
    if (!error && serves(socket)) {
        auto place = gate_.admit();
        if (!place && make_room()) {
            place = gate_.admit();
        }
        if (place) {
            close_on_exec(socket.native_handle());
            // Weak, because the list owns the session and the session owns this connection: a
            // strong reference back to the server would close a cycle.
            auto connection = std::make_unique<io::session>(
                std::move(socket), nullptr, [weak](std::shared_ptr<io::base> session) {
                    if (const auto server = weak.lock()) {
                        server->erase(session);
                    }
                });
            auto session =
                std::make_shared<Session>(std::move(connection), lua_, lua_executor_, log_limit_);
            // Listed before start(), so a session that ends while starting is found by erase();
            // listed afterwards, it would stay and keep its place.
            sessions_.push_back({session, std::move(place)});
            session->start();
        }
    }
    start_accept();
}

template <typename Session> bool lua_server<Session>::serves(boost::asio::ip::tcp::socket& socket) {
    const auto peer = io::identify_peer(socket.native_handle());
    if (users_.allows(peer)) {
        return true;
    }
    if (peer.uid) {
        const std::string who = "uid " + std::to_string(*peer.uid);
        log_limit_->line(
            log::log_entry::warn, kRefusedKind, who, "console: refused a connection from ", who,
            ", which is not the service's user, root or listed in \"", kAllowUidSetting, "\"");
    } else {
        log_limit_->line(log::log_entry::warn, kRefusedKind, "an unknown user",
                         "console: refused a connection from a program of this machine whose "
                         "user is unknown");
    }
    return false;
}

template <typename Session> bool lua_server<Session>::make_room() {
    // A linear search for the smallest idle_since(): of idle sessions waiting since 5 s, 3 s and 8
    // s on the clock, the second is chosen. Busy sessions are passed over, and a tie goes to the
    // one listed first.
    const held_session* idlest = nullptr;
    for (const auto& held : sessions_) {
        if (held.session->idle() &&
            (idlest == nullptr || held.session->idle_since() < idlest->session->idle_since())) {
            idlest = &held;
        }
    }
    if (idlest == nullptr) {
        return false;
    }
    log_limit_->line(log::log_entry::debug, "console: connections that gave way", {},
                     "console: the service is full; the connection idle longest gives way");
    // Stopping takes it off the list, and its place with it.
    const auto session = idlest->session;
    // Called through the local copy, since erase() changes the list meanwhile: idlest would
    // dangle, and the session could be destroyed inside its own stop().
    session->stop();
    return true;
}

// Finding no match is normal: stop_serving() empties the list before it stops the sessions.
template <typename Session>
void lua_server<Session>::erase(const std::shared_ptr<io::base>& session) {
    std::erase_if(sessions_, [&](const held_session& held) { return held.session == session; });
}

template <typename Session> void lua_server<Session>::stop() {
    // At once, on the caller's thread: a chunk that never ends holds the core thread.
    lua_->interrupt().request();
    boost::asio::dispatch(acceptor_.get_executor(),
                          [self = std::static_pointer_cast<lua_server>(shared_from_this())] {
                              self->stop_serving();
                          });
}

template <typename Session> void lua_server<Session>::stop_serving() {
    boost::system::error_code ignored;
    // Closed first, because an open acceptor is what the accept and timer handlers test before
    // they carry on.
    acceptor_.close(ignored);
    accept_pause_.cancel();
    stall_check_.cancel();
    // Moved out before the walk, as each stop() can call erase(), which would otherwise remove
    // elements from the vector being iterated.
    auto sessions = std::move(sessions_);
    sessions_.clear();
    for (const auto& held : sessions) {
        held.session->stop();
    }
    log_limit_->flush();
    // Gives up the work start() counted on the Lua executor, so that loop may end once nothing
    // else waits on it.
    lua_work_ = {};
}

// The member templates are defined only in this source, so a further Session type needs its own
// instantiation here, matched by an extern declaration in the header.
template class lua_server<session_console>;

} // namespace QTX::veltra
