#include "services/tcp/tcp_server.hpp"

#include "foundation/close_on_exec.hpp"
#include "net/wire/accept_retry.hpp"
#include "services/common/endpoint_text.hpp"
#include "services/tcp/listen.hpp"
#include "shared_data/shared_data.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <iterator>

namespace QTX::veltra {

tcp_server_base::tcp_server_base(boost::asio::any_io_executor executor,
                                 std::shared_ptr<shared_data> hub_, const std::string& address,
                                 unsigned short port)
    : hub(std::move(hub_)), acceptor(executor), accept_pause(executor), frame_gap(executor),
      stall_check(executor), full_look(executor),
      gate(detail::positive_setting(hub.get(), detail::connection_gate::kLimitSetting,
                                    detail::connection_gate::kDefaultLimit)),
      log_limit(std::make_shared<held_back_lines>(executor)) {
    write_limit.frame_messages = detail::positive_setting(hub.get(), kFrameQueueSetting,
                                                          io::write_limit::kDefaultFrameMessages);
    detail::open_listener(acceptor, detail::listen_endpoint(address, port), false);
}

tcp_server_base::~tcp_server_base() {
    // Normally stop did this; a server dropped without it must not be called from the hub.
    frame_connection.disconnect();
    state_connection.disconnect();
}

std::weak_ptr<tcp_server_base> tcp_server_base::weak_self() {
    return std::static_pointer_cast<tcp_server_base>(shared_from_this());
}

boost::asio::ip::tcp::endpoint tcp_server_base::local_endpoint() const {
    boost::system::error_code ignored;
    return acceptor.local_endpoint(ignored);
}

void tcp_server_base::start() {
    start_accept();
    arm_stall_check();
}

void tcp_server_base::start_accept() {
    acceptor.async_accept(
        accepted_peer,
        [self = std::static_pointer_cast<tcp_server_base>(shared_from_this())](
            const boost::system::error_code& error, boost::asio::ip::tcp::socket socket) {
            self->handle_accept(error, std::move(socket));
        });
}

void tcp_server_base::handle_accept(const boost::system::error_code& error,
                                    boost::asio::ip::tcp::socket socket) {
    if (!acceptor.is_open()) {
        return;
    }
    if (const auto delay = io::accept_retry_delay(error); delay.count() > 0) {
        pause_accept(delay);
        return;
    }
    // Past the limit the connection closes at once, with the socket, unless a session gives way.
    auto place = error ? nullptr : gate.admit();
    if (!error && !place && make_room()) {
        place = gate.admit();
    }
    if (!error && !place) {
        const std::string peer = accepted_peer.port() != 0 ? endpoint_text(accepted_peer)
                                                           : "a client that had already reset";
        log_limit->line(log::log_entry::debug, "stream service full: newcomers refused", peer,
                        "stream service full: refused the connection of ", peer,
                        ", no client is behind");
    }
    if (place) {
        close_on_exec(socket.native_handle());
        boost::system::error_code ignored;
        socket.set_option(boost::asio::socket_base::send_buffer_size(kSendBufferBytes), ignored);
        const auto weak = weak_self();
        auto connection = std::make_unique<io::session>(
            std::move(socket),
            [weak](std::shared_ptr<io::base> session) {
                if (const auto server = weak.lock()) {
                    server->insert(std::move(session));
                }
            },
            [weak](std::shared_ptr<io::base> session) {
                if (const auto server = weak.lock()) {
                    server->erase(std::move(session));
                }
            });
        connection->hold(std::move(place));
        const auto session = make_session(std::move(connection));
        track(session);
        if (configure_session) {
            configure_session(*session);
        }
        session->start();
    }
    start_accept();
}

void tcp_server_base::pause_accept(std::chrono::milliseconds delay) {
    accept_pause.expires_after(delay);
    accept_pause.async_wait([weak = weak_self()](const boost::system::error_code& error) {
        const auto server = weak.lock();
        if (!error && server && !server->stopped) {
            server->start_accept();
        }
    });
}

// Only a client that is behind gives way: one with frames or other messages waiting that it has
// not taken for a while, or one still in its handshake after as long. A client that takes what it
// is sent, or one that only waits (a state client, or no source streaming), keeps its place
// however many newcomers come; they are refused instead. Of those behind, the one behind longest
// goes. Those that seemed behind at the last look are looked at again first: one that read since
// is not behind.
bool tcp_server_base::make_room() {
    const auto now = std::chrono::steady_clock::now();
    const auto limit = behind_time();
    std::shared_ptr<io::base> least;
    std::chrono::steady_clock::time_point least_since;
    const auto less_than_least = [&](std::chrono::steady_clock::time_point since) {
        return now - since >= limit && (!least || since < least_since);
    };
    for (const auto& weak : handshaking) {
        if (auto session = weak.lock(); session && session->connected()) {
            if (const auto since = session->last_progress(); less_than_least(since)) {
                least = std::move(session);
                least_since = since;
            }
        }
    }
    // Those that seemed behind at the last look, longest first, each looked at again before it
    // is judged, until one still is: a look only ever shows a client less behind, so that one is
    // behind longest of all. A full service of clients that never read costs a newcomer one
    // look, not a look at each of them.
    looking.clear();
    for (const auto& session : sessions) {
        if (const auto since = session->behind_since();
            since && less_than_least(*since) && session->connected()) {
            looking.push_back(session);
        }
    }
    std::sort(looking.begin(), looking.end(),
              [](const auto& a, const auto& b) { return *a->behind_since() < *b->behind_since(); });
    for (const auto& session : looking) {
        session->note_drain(now);
        look_at_clients({&session, 1}, now);
        if (const auto since = session->behind_since(); since && less_than_least(*since)) {
            least = session;
            break;
        }
    }
    looking.clear();
    if (!least) {
        return false;
    }
    const std::string peer = endpoint_text(least->remote_endpoint());
    log_limit->line(log::log_entry::debug, "stream service full: connections ended", peer,
                    "stream service full: ended the connection of ", peer,
                    ", the one that progressed least, for a new one");
    least->end_with_reset();
    return true;
}

void tcp_server_base::end_stalled() {
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(tracked, [](const std::weak_ptr<io::base>& p) { return p.expired(); });
    stall_pass.clear();
    stall_pass_at = 0;
    for (const auto& weak : tracked) {
        if (auto session = weak.lock(); session && session->connected()) {
            session->note_drain(now);
            stall_pass.push_back(std::move(session));
        }
    }
    end_stalled_slice();
}

void tcp_server_base::end_stalled_slice() {
    const auto now = std::chrono::steady_clock::now();
    const auto end = std::min(stall_pass.size(), stall_pass_at + kLookSlice);
    const std::span<const std::shared_ptr<io::base>> slice(stall_pass.data() + stall_pass_at,
                                                           end - stall_pass_at);
    stall_pass_at = end;
    look_at_clients(slice, now);
    for (const auto& session : slice) {
        if (session->connected() && (session->write_stalled(now, stall_timeout) ||
                                     session->request_stalled(now, stall_timeout))) {
            const std::string peer = endpoint_text(session->remote_endpoint());
            log_limit->line(log::log_entry::debug, "stream connections ended for stalled writes",
                            peer, "ended the stream connection of ", peer,
                            ": its reads or writes made no progress for ", stall_timeout.count(),
                            " ms");
            session->end_with_reset();
        }
    }
    if (stall_pass_at < stall_pass.size()) {
        boost::asio::post(acceptor.get_executor(), [weak = weak_self()] {
            const auto server = weak.lock();
            if (server && !server->stopped) {
                server->end_stalled_slice();
            }
        });
        return;
    }
    stall_pass.clear();
    arm_full_look();
    arm_stall_check();
}

void tcp_server_base::look_at_clients(std::span<const std::shared_ptr<io::base>> among,
                                      std::chrono::steady_clock::time_point now) {
    if (!client_looks) {
        return;
    }
    for (const auto& session : among) {
        session->look_at_client(socket_looks, now);
    }
}

void tcp_server_base::arm_full_look() {
    if (full_look_armed || stopped) {
        return;
    }
    const auto any_full = std::any_of(tracked.begin(), tracked.end(), [](const auto& weak) {
        const auto session = weak.lock();
        return session && session->connected() && session->client_full();
    });
    if (!any_full) {
        return;
    }
    full_look_armed = true;
    full_look.expires_after(kFullLookPeriod);
    full_look.async_wait([weak = weak_self()](const boost::system::error_code& error) {
        const auto server = weak.lock();
        if (!server) {
            return;
        }
        server->full_look_armed = false;
        if (!error && !server->stopped) {
            server->look_at_full();
        }
    });
}

void tcp_server_base::look_at_full() {
    looking.clear();
    for (const auto& weak : tracked) {
        if (auto session = weak.lock(); session && session->connected() && session->client_full()) {
            looking.push_back(std::move(session));
        }
    }
    auto count = looking.size();
    if (count > kLookSlice) {
        full_look_from %= count;
        std::rotate(looking.begin(), looking.begin() + static_cast<std::ptrdiff_t>(full_look_from),
                    looking.end());
        full_look_from += kLookSlice;
        count = kLookSlice;
    }
    look_at_clients(std::span(looking).first(count), std::chrono::steady_clock::now());
    looking.clear();
    arm_full_look();
}

std::chrono::milliseconds tcp_server_base::stall_check_period() const {
    using std::chrono::milliseconds;
    // A tenth of the bound: a stalled session ends within 10 % past it.
    return std::clamp(stall_timeout / 10, milliseconds(10), milliseconds(1000));
}

std::chrono::milliseconds tcp_server_base::behind_time() const {
    // What a session says of its client is as old as the last look: two looks keep a client
    // that takes every frame from being judged on a look that came late.
    return std::max(kBehindTime, 2 * stall_check_period());
}

void tcp_server_base::arm_stall_check() {
    stall_check.expires_after(stall_check_period());
    stall_check.async_wait([weak = weak_self()](const boost::system::error_code& error) {
        const auto server = weak.lock();
        if (!error && server && !server->stopped) {
            server->end_stalled();
        }
    });
}

void tcp_server_base::track(const std::shared_ptr<io::base>& session) {
    session->set_write_limit(write_limit);
    std::erase_if(tracked, [](const std::weak_ptr<io::base>& p) { return p.expired(); });
    tracked.push_back(session);
    std::erase_if(handshaking, [](const std::weak_ptr<io::base>& p) { return p.expired(); });
    handshaking.push_back(session);
}

void tcp_server_base::insert(std::shared_ptr<io::base> session) {
    if (stopped) {
        // Its handshake ended after the server stopped: nothing will serve it.
        session->stop();
        return;
    }
    std::erase_if(handshaking, [&session](const std::weak_ptr<io::base>& p) {
        return p.expired() || p.lock() == session;
    });
    const int mode = session->get_mode();
    sessions.push_back(std::move(session));
    if (!frame_connection.connected() && (mode & io::base::mode_frame) != 0) {
        insert_listener();
    }
    if (!state_connection.connected()) {
        insert_state_listener();
    }
}

void tcp_server_base::erase(std::shared_ptr<io::base> session) {
    if (!sessions.empty()) {
        remove(session);
    }
}

void tcp_server_base::remove(const std::shared_ptr<io::base>& session) {
    const auto removed = std::erase(sessions, session);
    if (removed > 0 && sessions.empty()) {
        disconnect_listeners();
    }
}

void tcp_server_base::disconnect_listeners() {
    frame_connection.disconnect();
    frame_gap.cancel();
    state_connection.disconnect();
}

void tcp_server_base::insert_listener() {
    if (frame_connection.connected()) {
        return;
    }
    frame_connection = hub->connect_listener([weak = weak_self()](const frame_map& frame) {
        if (const auto server = weak.lock()) {
            server->listener_callback(frame);
        }
    });
    channel_map = hub->get_channel_map();
    first_frame_seen = false;
}

void tcp_server_base::insert_state_listener() {
    if (state_connection.connected()) {
        return;
    }
    state_connection = hub->connect_state_listener([weak = weak_self()](const state_change& sc) {
        if (const auto server = weak.lock()) {
            server->state_listener_callback(sc);
        }
    });
}

// The slots never touch the connection handles: those belong to the service thread. A frame
// that finds the loop too far behind is skipped; a reset never is.
void tcp_server_base::listener_callback(const frame_map& frame) {
    const auto number = frames_posted.fetch_add(1, std::memory_order_relaxed) + 1;
    boost::asio::post(acceptor.get_executor(),
                      [weak = weak_self(), copy = frame_copies->copy(frame), number]() mutable {
                          const auto server = weak.lock();
                          if (!server) {
                              return;
                          }
                          const auto newest = server->frames_posted.load(std::memory_order_relaxed);
                          if (copy->empty() || newest - number < kMaxFramesBehind) {
                              server->write_frame(std::move(copy));
                          }
                      });
}

void tcp_server_base::state_listener_callback(const state_change& change) {
    boost::asio::post(acceptor.get_executor(),
                      [weak = weak_self(), copy = std::make_shared<const state_change>(change)] {
                          if (const auto server = weak.lock()) {
                              server->write_state(copy);
                          }
                      });
}

void tcp_server_base::check_channel_map(const frame_map& frame) {
    first_frame_seen = true;
    auto current = hub->get_channel_map();
    if (current == channel_map) {
        return;
    }
    channel_map = std::move(current);
    // Each text is built once, for the first session that asks for it.
    std::vector<char> xml;
    std::vector<char> json;
    const std::vector<char> none;
    const auto text = [&](std::vector<char>& bytes, bool as_xml) -> const std::vector<char>& {
        if (bytes.empty()) {
            const auto made = as_xml ? hub->save_channel_string_xml(0, frame, channel_map)
                                     : hub->save_channel_string_json(0, frame, channel_map);
            bytes.assign(made.begin(), made.end());
        }
        return bytes;
    };
    for (const auto& session : fan_out) {
        const int mode = session->get_mode();
        if ((mode & io::base::mode_list) != 0) {
            session->write_list(channel_map, none);
        }
        if ((mode & io::base::mode_list_xml) != 0) {
            session->write_list(channel_map, text(xml, true));
        }
        if ((mode & io::base::mode_list_json) != 0) {
            session->write_list(channel_map, text(json, false));
        }
    }
}

void tcp_server_base::write_frame(std::shared_ptr<const frame_map> frame) {
    fan_out.assign(sessions.begin(), sessions.end());
    if (!first_frame_seen && !frame->empty()) {
        check_channel_map(*frame);
    }
    frame_messages->next_frame();
    std::size_t count = 0;
    for (const auto& session : fan_out) {
        if ((session->get_mode() & io::base::mode_frame) == 0) {
            continue;
        }
        if (session->write_frame(*frame)) {
            ++count;
        } else {
            remove(session);
        }
    }
    fan_out.clear();
    // The queues alone hold this frame's messages now, so each buffer is free again once sent.
    frame_messages->next_frame();

    // A reset: the listener stays only for sessions that took it. It is not dropped and taken
    // up again, which would lose what is emitted in between.
    if (frame->empty()) {
        frame_gap.cancel();
        first_frame_seen = false;
        if (count == 0) {
            frame_connection.disconnect();
        }
        return;
    }
    if (frame_connection.connected()) {
        arm_frame_gap();
    }
}

void tcp_server_base::arm_frame_gap() {
    // A new expiry cancels the wait of the previous frame.
    frame_gap.expires_after(kFrameGap);
    frame_gap.async_wait([weak = weak_self()](const boost::system::error_code& error) {
        if (error) {
            return;
        }
        if (const auto server = weak.lock()) {
            server->first_frame_seen = false;
        }
    });
}

void tcp_server_base::write_state(std::shared_ptr<const state_change> change) {
    const int code = change->code;
    if (first_frame_seen && static_cast<unsigned>(code) <= state_change::Read) {
        first_frame_seen = false;
    }
    fan_out.assign(sessions.begin(), sessions.end());
    std::size_t count = 0;
    for (const auto& session : fan_out) {
        if ((session->get_mode() & io::base::mode_state) == 0) {
            continue;
        }
        if (session->write_state(code, change->timestamp)) {
            ++count;
        } else {
            remove(session);
        }
    }
    fan_out.clear();
    if (code == state_change::Unknown && count == 0) {
        state_connection.disconnect();
    }
}

void tcp_server_base::stop() {
    stopped = true;
    boost::system::error_code ignored;
    acceptor.close(ignored);
    accept_pause.cancel();
    stall_check.cancel();
    full_look.cancel();
    stall_pass.clear();
    disconnect_listeners();
    auto joined = std::move(sessions);
    sessions.clear();
    for (const auto& session : joined) {
        session->stop();
    }
    // Sessions still in their handshake, which the list never held.
    auto pending = std::move(tracked);
    tracked.clear();
    for (const auto& weak : pending) {
        if (const auto session = weak.lock()) {
            session->stop();
        }
    }
    log_limit->flush();
}

} // namespace QTX::veltra
