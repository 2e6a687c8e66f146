// What a client of the monitor port sends, over a real connection: the 12 opening bytes sniffed
// as the monitor does, handing the session to the WebSocket side (a browser's upgrade request,
// then client frames) or to the Maya side (the opening, then commands with their bodies). Between
// rounds of reading, the session gets what the monitor broadcasts by its mode word (the channel
// list, a frame, a state change), so the options taken from the request shape real output. The
// client then goes away, and the session must end. Maya's two channel layouts are taken by turns
// (by the input's length).

#include "common/loopback_listener.hpp"
#include "net/monitor/maya_mocap.hpp"
#include "net/monitor/web_socket.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <cstdlib>

namespace {

namespace asio = boost::asio;
using QTX::io::base;

constexpr std::size_t sniffed_bytes = 12;
constexpr int broadcast_rounds = 8;
const std::string channel_text = R"({"type": "channel_list", "items": [1, 2, 9]})";

const fuzz::loopback_listener& listener() {
    static const fuzz::loopback_listener l;
    return l;
}

QTX::io::channel_map channels() {
    QTX::io::channel_map map;
    for (const std::uint64_t key : {1u, 2u, 9u}) {
        map[key] = QTX::io::channel_info{key, "Node" + std::to_string(key), "", key != 9};
    }
    return map;
}

QTX::io::frame_map frame() {
    QTX::io::frame_map out;
    for (const std::uint64_t key : {1u, 2u, 9u}) {
        auto& node = out[key];
        node.key = key;
        node.active = key != 9;
        node.flags = 0x20000 | 0x4 | 0x80;
        for (std::size_t i = 0; i < node.values.size(); ++i) {
            node.values[i] = static_cast<double>(key) * 1000 + static_cast<double>(i);
        }
    }
    return out;
}

// The protocol the opening bytes choose, or none.
std::shared_ptr<base> hand_over(std::unique_ptr<QTX::io::session> s, bool wide_layout) {
    if (QTX::io::web_socket::matches_magic(s->buffer())) {
        auto next = std::make_shared<QTX::io::web_socket>(std::move(s), channel_text);
        next->set_handshake_timeout(std::chrono::seconds(5));
        return next;
    }
    if (QTX::io::maya_mocap::matches_magic(s->buffer())) {
        return std::make_shared<QTX::io::maya_mocap>(std::move(s), channels(), wide_layout);
    }
    return nullptr;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const int client = listener().connect();
    // The client stays connected through the broadcasts, then goes away; one too short to be
    // sniffed goes away at once.
    if (size < sniffed_bytes) {
        fuzz::loopback_listener::send_and_end(client, {data, size});
    } else {
        fuzz::loopback_listener::send(client, {data, size});
    }

    asio::io_context context;
    asio::ip::tcp::socket socket(context);
    socket.assign(asio::ip::tcp::v4(), listener().accept());
    bool stopped = false;
    auto s = std::make_unique<QTX::io::session>(
        std::move(socket), [](std::shared_ptr<base>) {},
        [&stopped](std::shared_ptr<base>) { stopped = true; });
    s->buffer().resize(sniffed_bytes);
    boost::system::error_code error;
    asio::read(s->socket(), asio::buffer(s->buffer()), error);
    std::shared_ptr<base> protocol = error ? nullptr : hand_over(std::move(s), size % 2 == 0);
    if (protocol) {
        protocol->start();
        const auto list = channels();
        const std::vector<char> list_text(channel_text.begin(), channel_text.end());
        for (int round = 0; round < broadcast_rounds && !stopped; ++round) {
            context.poll();
            const int mode = protocol->get_mode();
            if ((mode & base::mode_list_json) != 0) {
                protocol->write_list(list, list_text);
            }
            if ((mode & base::mode_frame) != 0 && !protocol->write_frame(frame())) {
                break;
            }
            if ((mode & base::mode_state) != 0 &&
                !protocol->write_state(round, std::chrono::system_clock::now())) {
                break;
            }
        }
    }
    ::close(client);
    context.run();
    if (protocol && !stopped) {
        // The client is gone and nothing is left to run: a session that has not ended would
        // hold its connection for ever.
        std::abort();
    }
    return 0;
}
