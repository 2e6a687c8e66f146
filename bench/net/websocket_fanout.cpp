// 63-node frames at 100 Hz fanned out to 100 WebSocket stream clients on loopback, as the
// monitor service does: one I/O thread runs every session, a source thread posts each frame to
// it. Reports the I/O thread's CPU time as a share of one core, and whether every client got
// every frame in order.
#include "net/monitor/web_socket.hpp"

#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstring>
#include <ctime>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace {

using boost::asio::ip::tcp;
constexpr std::uint64_t kNodes = 63;
constexpr std::size_t kValuesPerNode = 8; // the default "Lq,c"
// Index in node.values where the source writes the frame counter. The client reads it back as the
// first float of the payload, so the two ends must agree on it.
constexpr std::size_t kLqw = 8;

// The clock covers only the calling thread, so this must run on the thread being measured.
double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// One stream client: parses server frames as they come and checks that the counter carried in
// node 1's Lq w grows by one from frame to frame.
class client {
public:
    explicit client(boost::asio::io_context& context) : socket_(context), buffer_(1 << 16) {}

    tcp::socket& socket() { return socket_; }
    void start() { read(); }
    std::uint64_t frames() const { return frames_; }
    bool in_order() const { return in_order_; }

private:
    // Keeps a single read outstanding and appends after the held_ bytes still waiting to be
    // parsed. An error ends the chain because read() is not called again. The handler holds a bare
    // this, so the client must outlive the running of its context.
    void read() {
        socket_.async_read_some(boost::asio::buffer(buffer_.data() + held_, buffer_.size() - held_),
                                [this](const boost::system::error_code& error, std::size_t n) {
                                    if (error) {
                                        return;
                                    }
                                    held_ += n;
                                    consume();
                                    read();
                                });
    }
    // Walks over every complete frame, then moves the unfinished tail to the front for the next
    // read to extend. With 5000 bytes held and 2020-byte frames, two are consumed and the
    // remaining 960 bytes are kept.
    void consume() {
        std::size_t at = 0;
        while (held_ - at >= 4) {
            const auto* b = reinterpret_cast<const unsigned char*>(buffer_.data() + at);
            std::size_t size = b[1] & 0x7f;
            std::size_t header = 2;
            // A 7-bit length of 126 means that the real length follows in two big-endian bytes.
            // For the 2016-byte payload these are 7 and 224: 7 * 256 + 224. The loop's four-byte
            // minimum makes both readable.
            if (size == 126) {
                size = (std::size_t{b[2]} << 8) | b[3];
                header = 4;
            }
            if (held_ - at < header + size) {
                break;
            }
            // 0x82 is a final binary frame. Frames of other kinds are stepped over by their length
            // without being counted.
            if (b[0] == 0x82) {
                float counter;
                std::memcpy(&counter, buffer_.data() + at + header, sizeof counter);
                // The first frame has no predecessor and is exempt. The exact comparison works
                // because a float holds whole numbers exactly up to 2^24, far above the 3000
                // frames of a 30-second run. A jump from 5 to 7 clears the flag for good.
                if (frames_ > 0 && counter != last_ + 1) {
                    in_order_ = false;
                }
                last_ = counter;
                ++frames_;
            }
            at += header + size;
        }
        std::memmove(buffer_.data(), buffer_.data() + at, held_ - at);
        held_ -= at;
    }

    tcp::socket socket_;
    std::vector<char> buffer_;
    std::size_t held_ = 0;
    std::uint64_t frames_ = 0;
    float last_ = 0;
    bool in_order_ = true;
};

void BM_WebSocketFanOut(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const auto seconds = state.range(1);
    boost::asio::io_context server_context(1);
    boost::asio::io_context client_context(1);
    tcp::acceptor acceptor(server_context,
                           tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    acceptor.listen(static_cast<int>(count) + 16);

    // Without the guards, run() would return as soon as a context had no work, which could happen
    // before the first session is posted.
    const auto server_guard = boost::asio::make_work_guard(server_context);
    const auto client_guard = boost::asio::make_work_guard(client_context);
    std::thread server([&] { server_context.run(); });

    // Connect and upgrade every client before the load starts.
    std::vector<std::unique_ptr<client>> clients;
    std::vector<std::shared_ptr<QTX::io::web_socket>> sessions;
    const std::string request = "GET /stream?stride=1 HTTP/1.1\r\nUpgrade: websocket\r\n"
                                "Connection: Upgrade\r\nSec-WebSocket-Key: "
                                "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    for (std::size_t i = 0; i < count; ++i) {
        auto& c = clients.emplace_back(std::make_unique<client>(client_context));
        c->socket().connect(acceptor.local_endpoint());
        auto session = std::make_shared<QTX::io::web_socket>(
            std::make_unique<QTX::io::session>(acceptor.accept(), nullptr, nullptr), "");
        // The session is started on the server thread, where its later writes and its stop are
        // posted too, so its calls do not overlap.
        boost::asio::post(server_context, [session] { session->start(); });
        sessions.push_back(session);
        boost::asio::write(c->socket(), boost::asio::buffer(request));
        boost::asio::streambuf reply;
        // Blocks until the upgrade response's headers have ended, then drops the response. No node
        // frame is posted until all clients have passed this point, so none can be lost with it.
        boost::asio::read_until(c->socket(), reply, "\r\n\r\n");
        c->start();
    }
    // Started only after the blocking handshakes, so the reads queued by start() do not run while
    // this thread is still using the sockets.
    std::thread readers([&] { client_context.run(); });

    // The server thread's own CPU time over the load, read on that thread.
    const auto server_cpu_now = [&] {
        std::promise<double> now;
        // Capturing the promise by reference works because the caller waits on its future before
        // the promise goes out of scope.
        boost::asio::post(server_context, [&now] { now.set_value(thread_cpu_seconds()); });
        return now.get_future().get();
    };
    const auto cpu_start = server_cpu_now();
    std::uint64_t sent = 0;
    for (auto _ : state) {
        const auto period = std::chrono::milliseconds(10);
        auto next = std::chrono::steady_clock::now();
        const auto end = next + std::chrono::seconds(seconds);
        // next advances by a fixed period whatever the time spent, so a late pass is followed by
        // shorter sleeps instead of a slower rate. 30 seconds at 10 ms gives 3000 frames.
        for (; next < end; next += period) {
            // Each frame gets its own map because the posted handler may run after this pass has
            // ended. The handler's shared pointer keeps the map alive until every session has been
            // given it.
            auto frame = std::make_shared<QTX::io::frame_map>();
            for (std::uint64_t key = 1; key <= kNodes; ++key) {
                auto& node = (*frame)[key];
                node.key = key;
                node.active = true;
                // Counters start at 1 and go into every node, though the clients check only the
                // first float of the message.
                node.values[kLqw] = static_cast<double>(sent + 1);
            }
            boost::asio::post(server_context, [&sessions, frame] {
                for (const auto& s : sessions) {
                    s->write_frame(*frame);
                }
            });
            ++sent;
            std::this_thread::sleep_until(next + period);
        }
        // Let the last frames arrive.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < deadline &&
               std::any_of(clients.begin(), clients.end(),
                           [&](const auto& c) { return c->frames() < sent; })) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    const auto server_cpu = server_cpu_now() - cpu_start;
    // Stopping happens on the server thread, behind the frames posted earlier. The explicit stop
    // of the context is needed because server_guard would otherwise keep run() from returning, and
    // join() would hang.
    boost::asio::post(server_context, [&] {
        for (const auto& s : sessions) {
            s->stop();
        }
        server_context.stop();
    });
    server.join();
    client_context.stop();
    readers.join();

    // Both threads have been joined, so the clients' tallies no longer change. Starting from sent
    // means the minimum falls only if some client received fewer.
    std::uint64_t fewest = sent;
    std::size_t out_of_order = 0;
    for (const auto& c : clients) {
        fewest = std::min(fewest, c->frames());
        out_of_order += c->in_order() ? 0 : 1;
    }
    // CPU seconds over the nominal load time: 6 seconds of CPU in a 30-second load reads as 20.
    // The CPU figure also includes the wait for the last frames, while the divisor does not.
    state.counters["server_cpu_percent"] = 100.0 * server_cpu / static_cast<double>(seconds);
    state.counters["frames_sent"] = static_cast<double>(sent);
    state.counters["fewest_frames_received"] = static_cast<double>(fewest);
    state.counters["clients_out_of_order"] = static_cast<double>(out_of_order);
    // 63 nodes * 8 values * 4 bytes, plus the 4-byte WebSocket header, makes 2020.
    state.counters["frame_bytes"] = static_cast<double>(kNodes * kValuesPerNode * 4 + 4);
}

// The arguments are clients and seconds. One iteration is already a complete load, and the CPU
// share divides by the seconds of a single one, so a second iteration would roughly double the
// figure.
BENCHMARK(BM_WebSocketFanOut)
    ->Args({100, 30})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
