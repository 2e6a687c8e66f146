/*
 * Runs a small TCP listener on a port the kernel picks and treats its clients as the chosen
 * behaviour says. Except for the full queue, one background thread runs the io_context: each
 * accept handler deals with its socket and then asks for the next connection. The full queue needs
 * no thread, since the kernel alone turns clients away. The port is known once the constructor
 * returns.
 */
#include "sources/plain_peer.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <string>
#include <vector>

namespace remote_unit_test {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// A framed binary payload such as a data service sends: no message of the protocol.
std::string data_frame() {
    std::string frame(4, '\0');
    // The fourth byte equals the number of payload bytes that follow, so a frame has 68 bytes. The
    // payload runs from 0x80 to 0xBF.
    frame[3] = 64;
    for (int i = 0; i < 64; ++i) {
        frame.push_back(static_cast<char>(0x80 + i));
    }
    return frame;
}

// Writes a frame every 10 ms until the client goes.
class streamer : public std::enable_shared_from_this<streamer> {
public:
    // The timer takes its executor from socket_, not from the moved-from argument, so socket_ has
    // to stay declared before timer_.
    explicit streamer(tcp::socket socket)
        : socket_(std::move(socket)), timer_(socket_.get_executor()), frame_(data_frame()) {}

    void next() {
        // Each handler holds a shared pointer to the streamer and so keeps it alive; it must
        // therefore be owned by a shared_ptr. After an error nothing new is queued, the last
        // pointer goes and the socket closes.
        asio::async_write(
            socket_, asio::buffer(frame_),
            [self = shared_from_this()](const boost::system::error_code& error, std::size_t) {
                if (error) {
                    return;
                }
                self->timer_.expires_after(std::chrono::milliseconds(10));
                self->timer_.async_wait([self](const boost::system::error_code& e) {
                    if (!e) {
                        self->next();
                    }
                });
            });
    }

private:
    tcp::socket socket_;
    asio::steady_timer timer_;
    std::string frame_;
};

} // namespace

struct plain_peer::io {
    // Declared first so that it is destroyed last, after the acceptor and the held sockets that
    // use it.
    asio::io_context context;
    tcp::acceptor acceptor{context};
    peer_behaviour behaviour = peer_behaviour::silent;
    // Connections held open: the silent peer's, and the one that fills the full queue.
    std::vector<tcp::socket> held;

    void accept() {
        acceptor.async_accept([this](const boost::system::error_code& error, tcp::socket socket) {
            if (error) {
                return;
            }
            switch (behaviour) {
            case peer_behaviour::hang_up: {
                boost::system::error_code ignored;
                socket.shutdown(tcp::socket::shutdown_both, ignored);
                socket.close(ignored);
                break;
            }
            case peer_behaviour::stream:
                std::make_shared<streamer>(std::move(socket))->next();
                break;
            default:
                // Keeping the socket keeps the connection open; dropping it here would close it,
                // as hang_up does.
                held.push_back(std::move(socket));
                break;
            }
            accept();
        });
    }
};

plain_peer::plain_peer(peer_behaviour behaviour) : io_(std::make_unique<io>()) {
    io_->behaviour = behaviour;
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
    io_->acceptor.open(endpoint.protocol());
    io_->acceptor.bind(endpoint);
    if (behaviour == peer_behaviour::full_queue) {
        // A backlog of 0 queues one connection; with that one made and never accepted, the
        // kernel drops every later SYN.
        io_->acceptor.listen(0);
        port_ = io_->acceptor.local_endpoint().port();
        tcp::socket filler(io_->context);
        // The kernel completes this connect without an accept, so it returns although nothing runs
        // the context.
        filler.connect({endpoint.address(), port_});
        io_->held.push_back(std::move(filler));
        return;
    }
    io_->acceptor.listen();
    port_ = io_->acceptor.local_endpoint().port();
    // Queued before the thread starts, because run returns at once when the context has no work.
    io_->accept();
    thread_ = std::thread([this] { io_->context.run(); });
}

plain_peer::~plain_peer() {
    // Stopping makes run return even with clients connected. The join comes before io_ is
    // released, since handlers still use it.
    io_->context.stop();
    if (thread_.joinable()) {
        thread_.join();
    }
    io_.reset();
}

} // namespace remote_unit_test
