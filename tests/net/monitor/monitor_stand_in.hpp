/*
 * Runs a small monitor server inside the test process, on a loopback port the system picks, and
 * gives tests blocking client calls to talk to it. A connection goes from the acceptor to a
 * sniffer, which reads 12 bytes and moves the session into the protocol those bytes match; join
 * and leave callbacks carried by the session put the protocol into the session set and take it
 * out. The set belongs to the loop thread, so the broadcasts and queries do their work inside
 * loop.call. A test builds the server, connects a client and lets it join before it broadcasts.
 */
#pragma once

#include "net/common/io_loop.hpp"
#include "net/monitor/maya_mocap.hpp"
#include "net/monitor/web_socket.hpp"
#include "net/wire/sdk_client.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace QTX::test {

// The monitor service as the protocols see it: it sniffs 12 bytes, hands the session to the
// WebSocket or Maya protocol, keeps the broadcast list and fans frames, lists and state changes
// out on its loop by each session's mode word, dropping a session whose write answers false.
class monitor_stand_in {
public:
    // The loop is declared ahead of the acceptor, so its context exists when the acceptor is built
    // on it and outlives it on destruction. Port 0 lets the system choose a free port, which
    // port() reads back.
    explicit monitor_stand_in(std::string channel_text = {}, io::channel_map channels = {})
        : channel_text_(std::move(channel_text)), channels_(std::move(channels)),
          acceptor_(loop.context,
                    boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)) {
        accept();
    }
    ~monitor_stand_in() {
        // The acceptor and the sessions are shut down on the loop, where their handlers run. The
        // join then keeps a handler from running on a destroyed object.
        loop.call([this] {
            boost::system::error_code ignored;
            acceptor_.close(ignored);
            // A copy is walked because the leave callback erases from the set, and an erase under
            // the walk would invalidate the iterator.
            for (const auto& s : std::set<std::shared_ptr<io::base>>(sessions)) {
                s->stop();
            }
            return 0;
        });
        loop.join();
    }

    std::string port() const { return std::to_string(acceptor_.local_endpoint().port()); }

    void frame(const io::frame_map& frame) {
        loop.call([&] {
            for (const auto& s : std::set<std::shared_ptr<io::base>>(sessions)) {
                // The mode test comes first, so a session that takes no frames is neither written
                // to nor dropped here. The erase changes the original set, not the copy being
                // walked.
                if ((s->get_mode() & io::base::mode_frame) != 0 && !s->write_frame(frame)) {
                    sessions.erase(s);
                }
            }
            return 0;
        });
    }
    void list(const std::string& text) {
        const std::vector<char> bytes(text.begin(), text.end());
        loop.call([&] {
            for (const auto& s : sessions) {
                if ((s->get_mode() & io::base::mode_list_json) != 0) {
                    s->write_list(channels_, bytes);
                }
            }
            return 0;
        });
    }
    void state(int code) {
        loop.call([&] {
            for (const auto& s : std::set<std::shared_ptr<io::base>>(sessions)) {
                if ((s->get_mode() & io::base::mode_state) != 0 &&
                    !s->write_state(code, std::chrono::system_clock::now())) {
                    sessions.erase(s);
                }
            }
            return 0;
        });
    }
    std::size_t session_count() {
        return loop.call([&] { return sessions.size(); });
    }
    // The mode word of the only session in the list, or -1.
    int only_mode() {
        return loop.call(
            [&] { return sessions.size() == 1 ? (*sessions.begin())->get_mode() : -1; });
    }
    template <typename Protocol> std::shared_ptr<Protocol> only() {
        return loop.call([&] {
            // The cast gives null when the one session is of another protocol, the same answer as
            // for no session or several.
            return sessions.size() == 1 ? std::dynamic_pointer_cast<Protocol>(*sessions.begin())
                                        : nullptr;
        });
    }

    io_loop loop;
    std::set<std::shared_ptr<io::base>> sessions;
    // The WebSocket's time for its upgrade request.
    std::chrono::milliseconds handshake_timeout{10000};

private:
    class sniffer : public io::base {
    public:
        sniffer(std::unique_ptr<io::session> s, monitor_stand_in& owner)
            : base(std::move(s)), owner_(owner) {}
        void start() override {
            // The read completes when all 12 bytes are in or the link fails, so a client that
            // sends fewer is not handed over. The shared pointer in the handler keeps the sniffer
            // alive while it waits.
            session_->buffer().resize(12);
            boost::asio::async_read(session_->socket(), boost::asio::buffer(session_->buffer()),
                                    [self = shared_from_this(),
                                     this](const boost::system::error_code& error, std::size_t) {
                                        if (error) {
                                            stop();
                                        } else {
                                            hand_over();
                                        }
                                    });
        }

    private:
        void hand_over() {
            // The buffer is examined before the move, since session_ is empty afterwards. The 12
            // bytes travel inside the session, so the next protocol still has the start of the
            // request.
            if (io::web_socket::matches_magic(session_->buffer())) {
                auto next =
                    std::make_shared<io::web_socket>(std::move(session_), owner_.channel_text_);
                // Read from the owner at this moment and set ahead of start(), so a changed
                // timeout applies to connections whose 12 bytes arrive later.
                next->set_handshake_timeout(owner_.handshake_timeout);
                next->start();
            } else if (io::maya_mocap::matches_magic(session_->buffer())) {
                std::make_shared<io::maya_mocap>(std::move(session_), owner_.channels_, true)
                    ->start();
            } else {
                stop();
            }
        }
        monitor_stand_in& owner_;
    };

    void accept() {
        acceptor_.async_accept(
            [this](const boost::system::error_code& error, boost::asio::ip::tcp::socket socket) {
                // Closing the acceptor ends the wait with an error; returning here without a new
                // accept lets the chain of accepts stop.
                if (error) {
                    return;
                }
                auto s = std::make_unique<io::session>(
                    std::move(socket), [this](std::shared_ptr<io::base> p) { sessions.insert(p); },
                    [this](std::shared_ptr<io::base> p) { sessions.erase(p); });
                std::make_shared<sniffer>(std::move(s), *this)->start();
                accept();
            });
    }

    std::string channel_text_;
    io::channel_map channels_;
    boost::asio::ip::tcp::acceptor acceptor_;
};

// A blocking test client with deadlines on every call.
inline std::unique_ptr<io::sdk_client> connect_client(const std::string& port) {
    auto client = std::make_unique<io::sdk_client>();
    client->read_timeout = std::chrono::seconds(10);
    client->write_timeout = std::chrono::seconds(10);
    if (!client->connect("127.0.0.1", port)) {
        return nullptr;
    }
    return client;
}

inline bool send_bytes(io::sdk_client& client, const std::string& bytes) {
    return client.write_impl(boost::asio::buffer(bytes), client.write_timeout);
}

// Exactly `size` bytes, or none when the link ends or the time is up.
inline std::optional<std::string> receive_bytes(io::sdk_client& client, std::size_t size) {
    std::string out(size, '\0');
    if (!client.read_impl(boost::asio::buffer(out), client.read_timeout)) {
        return std::nullopt;
    }
    return out;
}

// True when the server closes the link (end of stream or reset) before the time is up.
inline bool closed_by_server(io::sdk_client& client) {
    char byte;
    // Reads and discards until a read fails, so messages still on their way, such as a close
    // frame, do not spoil the answer. A timeout leaves a different error and gives false.
    while (client.read_impl(boost::asio::buffer(&byte, 1), client.read_timeout)) {
    }
    return client.last_error() == boost::asio::error::eof ||
           client.last_error() == boost::asio::error::connection_reset;
}

} // namespace QTX::test
