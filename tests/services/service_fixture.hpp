#pragma once

// Shared pieces of the service tests: a hub whose published frames are recorded, servers on an
// event loop of their own, and the lines the Python peers print.

#include "configuration/configuration.hpp"
#include "net/common/io_loop.hpp"
#include "net/common/peer_process.hpp"
#include "net/wire/session.hpp"
#include "shared_data/shared_data.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/signals2/connection.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace services_test {

using namespace std::chrono_literals;
using QTX::io::frame_map;
using QTX::test::io_loop;
using QTX::test::peer_process;
using QTX::veltra::shared_data;
using QTX::veltra::state_change;

inline constexpr auto kLineWait = 20s;

inline std::string service_data(const std::string& name) {
    return std::string(VELTRA_TEST_DATA_DIR) + "/services/" + name;
}

// Holds the loop's thread, as a command that waits on a unit holds the core thread, until the
// returned promise is set (bounded, so that a failing test still ends).
inline std::shared_ptr<std::promise<void>> hold_loop(boost::asio::io_context& context) {
    auto release = std::make_shared<std::promise<void>>();
    boost::asio::post(context,
                      [held = release->get_future()] { held.wait_for(std::chrono::minutes(1)); });
    return release;
}

// A hub with named channels whose frames the test publishes; it keeps every frame the hub
// emitted, in order, as the services received them.
class hub_feed {
public:
    explicit hub_feed(const std::vector<std::string>& names)
        : hub(std::make_shared<shared_data>(std::make_shared<QTX::veltra::configuration>())) {
        start(names);
    }

    // The hub's reset (an empty frame and state change 0 to every listener), then the channels
    // registered again.
    void reset(const std::vector<std::string>& names) {
        hub->clear();
        start(names);
    }

    // Publishes one frame whose values follow from `seed`: slot i of the node with key k holds
    // k * 1000 + i + seed / 8, the raw slots whole numbers past the 16-bit range. Nodes whose
    // bit in `inactive` is set are inactive. Gives the frame the hub emitted.
    frame_map publish(int seed, std::uint64_t inactive = 0) {
        frame_map nodes;
        for (std::size_t n = 0; n < keys.size(); ++n) {
            auto& node = nodes[keys[n]];
            node.key = keys[n];
            node.active = ((inactive >> n) & 1u) == 0;
            node.flags = 0xffffffu;
            for (std::size_t i = 0; i < node.values.size(); ++i) {
                node.values[i] = static_cast<double>(keys[n] * 1000 + i) + seed / 8.0;
            }
            for (std::size_t i = 38; i < 47; ++i) {
                node.values[i] = 70000.0 * (static_cast<double>(i) - 40.0) + seed;
            }
        }
        std::unique_lock lock(mutex);
        const auto before = published.size();
        lock.unlock();
        hub->set_all(0, 0, nodes);
        lock.lock();
        arrived.wait_for(lock, 10s, [&] { return published.size() > before; });
        return published.size() > before ? published.back() : frame_map();
    }

    std::shared_ptr<shared_data> hub;
    std::vector<std::uint64_t> keys;

private:
    void start(const std::vector<std::string>& names) {
        keys.clear();
        for (const auto& name : names) {
            keys.push_back(hub->register_channel(name, false));
        }
        recording = hub->connect_listener([this](const frame_map& frame) {
            std::lock_guard lock(mutex);
            published.push_back(frame);
            arrived.notify_all();
        });
    }

    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<frame_map> published;
    boost::signals2::scoped_connection recording;
};

// A server listening on a free loopback port of the loop, not yet accepting: what must be set
// before the loop touches it is set now.
template <typename Server, typename... Extra>
std::shared_ptr<Server> make_server(io_loop& loop, Extra&&... extra) {
    return std::make_shared<Server>(loop.context.get_executor(), std::forward<Extra>(extra)...,
                                    "127.0.0.1", 0);
}

template <typename Server> void start_on(io_loop& loop, const std::shared_ptr<Server>& server) {
    loop.call([&] {
        server->start();
        return 0;
    });
}

template <typename Server, typename... Extra>
std::shared_ptr<Server> start_server(io_loop& loop, Extra&&... extra) {
    auto server = make_server<Server>(loop, std::forward<Extra>(extra)...);
    start_on(loop, server);
    return server;
}

// A console request: the chunk after its length, four bytes, most significant first.
inline std::string framed(const std::string& payload) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) {
        out[static_cast<std::size_t>(i)] = static_cast<char>(payload.size() >> (24 - 8 * i));
    }
    return out + payload;
}

template <typename Server> std::string port_of(const std::shared_ptr<Server>& server) {
    return std::to_string(server->local_endpoint().port());
}

template <typename Server> void stop_server(io_loop& loop, const std::shared_ptr<Server>& server) {
    loop.call([&] {
        server->stop();
        return 0;
    });
}

// The line a peer printed next; a marker when none comes in time.
inline std::string next_line(peer_process& peer) {
    auto line = peer.read_line(kLineWait);
    return line ? *line : std::string("<no line>");
}

// A peer's text with its escapes (\n, \\) undone.
inline std::string unescape(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            out.push_back(text[++i] == 'n' ? '\n' : text[i]);
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// The process's resident size in bytes.
inline std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    std::size_t resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// The most the resident size grew above `before` while watched for `span`: what a server takes
// for clients that are already connected shows within it.
inline std::size_t resident_growth(std::size_t before, std::chrono::milliseconds span) {
    std::size_t most = before;
    const auto until = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < until) {
        most = std::max(most, resident_bytes());
        std::this_thread::sleep_for(50ms);
    }
    return most - before;
}

// A plain TCP client of the test's own: every read it makes is bounded.
class raw_client {
public:
    explicit raw_client(const std::string& port) : socket(context) {
        socket.connect({boost::asio::ip::address_v4::loopback(),
                        static_cast<unsigned short>(std::stoi(port))});
    }
    // Reads until the server closes; true when it did within the bound. Bytes that came
    // before the close are counted in `received`.
    bool closed_within(std::chrono::milliseconds bound) {
        bool closed = false;
        read_more(closed);
        run_within(bound);
        return closed;
    }
    std::size_t received = 0;
    // Exactly `size` bytes, or none when the link ends or the bound passes.
    std::optional<std::string> read_exactly(std::size_t size,
                                            std::chrono::milliseconds bound = kLineWait) {
        std::string out(size, '\0');
        bool done = false;
        boost::asio::async_read(socket, boost::asio::buffer(out),
                                [&](auto error, std::size_t) { done = !error; });
        run_within(bound);
        if (!done) {
            return std::nullopt;
        }
        return out;
    }
    // One framed message's payload; empty when none came.
    std::string read_message() {
        const auto head = read_exactly(4);
        if (!head) {
            return {};
        }
        const auto size = (std::uint32_t(std::uint8_t((*head)[0])) << 24) |
                          (std::uint32_t(std::uint8_t((*head)[1])) << 16) |
                          (std::uint32_t(std::uint8_t((*head)[2])) << 8) | std::uint8_t((*head)[3]);
        return read_exactly(size).value_or(std::string());
    }
    void send(const std::string& bytes) { boost::asio::write(socket, boost::asio::buffer(bytes)); }

    boost::asio::io_context context;
    boost::asio::ip::tcp::socket socket;

private:
    // Runs the pending reads until they end or the bound passes; what is still pending then is
    // cancelled and finished, so nothing outlives the call.
    void run_within(std::chrono::milliseconds bound) {
        context.restart();
        context.run_for(bound);
        if (!context.stopped()) {
            boost::system::error_code ignored;
            socket.cancel(ignored);
            context.run();
        }
    }
    void read_more(bool& closed) {
        socket.async_read_some(boost::asio::buffer(sink_), [&](auto error, std::size_t n) {
            received += n;
            closed = error && error != boost::asio::error::operation_aborted;
            if (!error) {
                read_more(closed);
            }
        });
    }
    std::vector<char> sink_ = std::vector<char>(4096);
};

} // namespace services_test
