// The data services fanning 63-node hub frames out over loopback.
//
// BM_DataFanOut: the cost of one frame on the data thread (the hub slot's pooled copy, the post,
// the fan-out with one encoding shared by every session, the queued writes) for 1, 10 and 100
// preview clients, and the heap allocations per frame.
//
// BM_LiveFanOut: the hub publishing 63-node frames at 100 Hz from a source thread to preview
// clients and WebSocket clients of the monitor at once, with both servers on one data thread as
// the manager runs them: the data thread's CPU share of one core, the frames per second each
// client receives (fewest and mean), the age of the frames on arrival (from the hub's publish to
// the client's read: p50, p99, max in ms), whether any client saw a frame older than one it
// already had, and the drain: how long after the last publish the last client still received
// frames (what a client sees after the source stops). Past the data thread's saturation point
// (some hundreds of clients) a client gets fewer frames, but fresh ones. Then the clients leave
// while frames go on: the process's resident size before the clients came, while they streamed,
// once the servers let them go, and after malloc_trim (whether memory the allocator keeps
// matters). The resident sizes count the clients' own buffers too (128 KiB each). The gaps
// between frames a client reads (p99, max, and the share past 15 ms at 100 Hz) show frames held
// back on the data thread, as by the looks at the clients' sockets once a second.
#include "common/alloc_counter.hpp"
#include "common/descriptor_limit.hpp"
#include "common/loop_thread.hpp"
#include "common/thread_cpu.hpp"
#include "configuration/configuration.hpp"
#include "services/service_tcp_configurable.hpp"
#include "shared_data/shared_data.hpp"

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
#include <fstream>
#include <malloc.h>
#include <memory>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using boost::asio::ip::tcp;
using QTX::io::frame_map;
using QTX::veltra::shared_data;

constexpr std::uint64_t kNodes = 63;

// Steady-clock nanoseconds at which each frame number was published; the clients look the age
// of what they read up here.
std::vector<std::atomic<std::int64_t>> published_at(1 << 16);

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
// Frames a session may have queued before the benchmark lets the loop catch up.
constexpr std::size_t kWindow = 64;

// One client of a stream: splits what arrives into messages (length-prefixed, or WebSocket
// frames) and checks that the frame counter, the first value of the first record, grows from
// frame to frame; it keeps the age of every frame it reads.
class stream_client {
public:
    enum class framing { length_prefix, websocket };

    stream_client(boost::asio::io_context& context, framing kind)
        : socket(context), kind_(kind), buffer_(1 << 17) {}

    void start() { read(); }
    std::uint64_t frames() const { return frames_.load(std::memory_order_acquire); }
    // The number of the newest frame read, and when it was read (steady-clock ns).
    std::uint64_t newest() const { return newest_.load(std::memory_order_acquire); }
    std::int64_t read_at() const { return read_at_.load(std::memory_order_acquire); }
    bool in_order() const { return in_order_; }
    // Read after the client's loop has stopped.
    const std::vector<float>& ages_ms() const { return ages_ms_; }
    // The time between each frame read and the one before.
    const std::vector<float>& gaps_ms() const { return gaps_ms_; }

    tcp::socket socket;

private:
    void read() {
        socket.async_read_some(boost::asio::buffer(buffer_.data() + held_, buffer_.size() - held_),
                               [this](const boost::system::error_code& error, std::size_t n) {
                                   if (error) {
                                       return;
                                   }
                                   held_ += n;
                                   consume();
                                   read();
                               });
    }
    // The next message's header and payload sizes; false until the header is whole.
    bool next(const unsigned char* b, std::size_t available, std::size_t& header, std::size_t& size,
              bool& frame) const {
        if (kind_ == framing::length_prefix) {
            header = 4;
            if (available < header) {
                return false;
            }
            size = (std::size_t{b[0]} << 24) | (std::size_t{b[1]} << 16) |
                   (std::size_t{b[2]} << 8) | b[3];
            // The description and the channel definition are XML text.
            frame = size < 5 ||
                    std::memcmp(b + 4, "<?xml", std::min<std::size_t>(5, available - 4)) != 0;
            return true;
        }
        if (available < 2) {
            return false;
        }
        size = b[1] & 0x7f;
        header = 2;
        if (size == 126) {
            if (available < 4) {
                return false;
            }
            size = (std::size_t{b[2]} << 8) | b[3];
            header = 4;
        }
        frame = b[0] == 0x82;
        return true;
    }
    void consume() {
        std::size_t at = 0;
        std::size_t header = 0;
        std::size_t size = 0;
        bool frame = false;
        const auto* bytes = reinterpret_cast<const unsigned char*>(buffer_.data());
        while (next(bytes + at, held_ - at, header, size, frame) && held_ - at >= header + size) {
            if (frame && size >= 4) {
                // Preview records begin with the node key; WebSocket frames with the values.
                const std::size_t value_at = kind_ == framing::length_prefix ? 4 : 0;
                float counter = 0;
                std::memcpy(&counter, buffer_.data() + at + header + value_at, sizeof counter);
                const auto seen = frames_.load(std::memory_order_relaxed);
                if (seen > 0 && counter <= last_) {
                    in_order_ = false;
                }
                last_ = counter;
                const auto number = static_cast<std::size_t>(counter);
                const auto now = now_ns();
                const auto published =
                    published_at[number % published_at.size()].load(std::memory_order_acquire);
                ages_ms_.push_back(static_cast<float>(now - published) * 1e-6f);
                if (seen > 0) {
                    gaps_ms_.push_back(static_cast<float>(now - read_at_.load()) * 1e-6f);
                }
                read_at_.store(now, std::memory_order_release);
                newest_.store(number, std::memory_order_release);
                frames_.store(seen + 1, std::memory_order_release);
            }
            at += header + size;
        }
        std::memmove(buffer_.data(), buffer_.data() + at, held_ - at);
        held_ -= at;
    }

    framing kind_;
    std::vector<char> buffer_;
    std::size_t held_ = 0;
    std::atomic<std::uint64_t> frames_{0};
    std::atomic<std::uint64_t> newest_{0};
    std::atomic<std::int64_t> read_at_{0};
    float last_ = 0;
    bool in_order_ = true;
    std::vector<float> ages_ms_;
    std::vector<float> gaps_ms_;
};

// A hub with the 63 channels of a full suit.
std::shared_ptr<shared_data> make_hub(std::vector<std::uint64_t>& keys) {
    auto hub = std::make_shared<shared_data>(std::make_shared<QTX::veltra::configuration>());
    for (std::uint64_t n = 0; n < kNodes; ++n) {
        keys.push_back(hub->register_channel("node" + std::to_string(n), false));
    }
    return hub;
}

frame_map make_frame(const std::vector<std::uint64_t>& keys) {
    frame_map frame;
    for (const auto key : keys) {
        auto& node = frame[key];
        node.key = key;
        node.active = true;
        node.flags = 0x1F;
        for (std::size_t i = 0; i < node.values.size(); ++i) {
            node.values[i] = static_cast<double>(key) * 0.01 + static_cast<double>(i);
        }
    }
    return frame;
}

// Clients on loop threads of their own (each client's reads follow one another, so several
// threads share the clients without a lock): enough of them that reading is not what lags.
struct client_pool {
    boost::asio::io_context context;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{
        context.get_executor()};
    std::vector<std::unique_ptr<stream_client>> clients;
    std::vector<std::thread> threads;

    stream_client& add(stream_client::framing kind) {
        return *clients.emplace_back(std::make_unique<stream_client>(context, kind));
    }
    void run(std::size_t thread_count = 1) {
        for (std::size_t i = 0; i < thread_count; ++i) {
            threads.emplace_back([this] { context.run(); });
        }
    }
    void stop() {
        guard.reset();
        context.stop();
        for (auto& t : threads) {
            if (t.joinable()) {
                t.join();
            }
        }
    }
    ~client_pool() { stop(); }
    std::uint64_t fewest() const {
        std::uint64_t out = ~std::uint64_t{0};
        for (const auto& c : clients) {
            out = std::min(out, c->frames());
        }
        return clients.empty() ? 0 : out;
    }
    std::size_t out_of_order() const {
        return static_cast<std::size_t>(std::count_if(
            clients.begin(), clients.end(), [](const auto& c) { return !c->in_order(); }));
    }
    // Until every client has read frame `number` (the last one sent): clients that fell behind
    // skip frames, so their count says nothing of it.
    bool wait_newest(std::uint64_t number, std::chrono::seconds bound) const {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        const auto all_have = [&] {
            return std::all_of(clients.begin(), clients.end(),
                               [&](const auto& c) { return c->newest() >= number; });
        };
        while (!all_have() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return all_have();
    }
    // When the last client read its last frame.
    std::int64_t last_read_at() const {
        std::int64_t out = 0;
        for (const auto& c : clients) {
            out = std::max(out, c->read_at());
        }
        return out;
    }
};

void BM_DataFanOut(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    std::vector<std::uint64_t> keys;
    auto hub = make_hub(keys);
    boost::asio::io_context context(1);
    const auto guard = boost::asio::make_work_guard(context);
    auto server =
        std::make_shared<QTX::veltra::preview_server>(context.get_executor(), hub, "127.0.0.1", 0);
    server->start();
    client_pool pool;
    for (std::size_t i = 0; i < count; ++i) {
        pool.add(stream_client::framing::length_prefix).socket.connect(server->local_endpoint());
    }
    for (auto& c : pool.clients) {
        c->start();
    }
    pool.run();
    while (server->size() < count) {
        context.run_one_for(std::chrono::milliseconds(10));
    }
    auto frame = make_frame(keys);
    auto& counter = frame.begin()->second.values[0];
    const auto most_queued = [&] {
        std::size_t most = 0;
        for (const auto& s : server->joined()) {
            most = std::max(most, s->queued_messages());
        }
        return most;
    };
    std::uint64_t sent = 0;
    const auto send = [&] {
        counter = static_cast<double>(++sent);
        // The slot as the hub calls it, then the posted fan-out on this (the data) thread.
        server->listener_callback(frame);
        context.poll();
        while (most_queued() > kWindow) {
            context.run_one();
        }
    };
    // Until every client has the last frame sent: with the stream sockets' small send buffers a
    // client whose thread fell behind for a moment skips frames, so counting them would wait
    // for ever.
    const auto drain = [&] {
        while (!std::all_of(pool.clients.begin(), pool.clients.end(),
                            [&](const auto& c) { return c->newest() >= sent; })) {
            if (context.poll() == 0) {
                std::this_thread::yield();
            }
        }
    };
    // Warm-up: the frame copies, message buffers, queues and socket buffers reach their size.
    for (int i = 0; i < 500; ++i) {
        send();
    }
    drain();

    const auto before = QTX::bench::allocation_count();
    for (auto _ : state) {
        send();
    }
    const auto allocations = QTX::bench::allocation_count() - before;
    drain();
    state.counters["allocs_per_frame"] =
        static_cast<double>(allocations) / static_cast<double>(state.iterations());
    state.counters["clients_out_of_order"] = static_cast<double>(pool.out_of_order());
    boost::asio::post(context, [&] { server->stop(); });
    context.poll();
}

BENCHMARK(BM_DataFanOut)->Arg(1)->Arg(10)->Arg(100)->UseRealTime()->Unit(benchmark::kMicrosecond);

double resident_mb() {
    std::ifstream statm("/proc/self/statm");
    double pages = 0;
    double resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1 << 20);
}

void BM_LiveFanOut(benchmark::State& state) {
    const auto preview_count = static_cast<std::size_t>(state.range(0));
    const auto websocket_count = static_cast<std::size_t>(state.range(1));
    const auto seconds = state.range(2);
    const bool looks = state.range(3) != 0;
    QTX::bench::raise_descriptor_limit();
    std::vector<std::uint64_t> keys;
    auto hub = make_hub(keys);
    const auto idle_mb = resident_mb();
    boost::asio::io_context data(1);
    auto guard = boost::asio::make_work_guard(data);
    auto preview =
        std::make_shared<QTX::veltra::preview_server>(data.get_executor(), hub, "127.0.0.1", 0);
    auto monitor =
        std::make_shared<QTX::veltra::monitor_server>(data.get_executor(), hub, "127.0.0.1", 0);
    // Past the services' default connection cap when the clients of both are counted.
    preview->set_connection_limit(preview_count + websocket_count + 1);
    monitor->set_connection_limit(preview_count + websocket_count + 1);
    preview->set_client_looks(looks);
    monitor->set_client_looks(looks);
    preview->start();
    monitor->start();
    std::thread data_thread([&] { data.run(); });
    const auto on_data = [&](auto f) { return QTX::bench::on_loop(data, f); };

    client_pool pool;
    for (std::size_t i = 0; i < preview_count; ++i) {
        auto& c = pool.add(stream_client::framing::length_prefix);
        c.socket.connect(preview->local_endpoint());
        c.start();
    }
    const std::string request = "GET /stream?stride=1&configurable=Gq HTTP/1.1\r\n"
                                "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                "Sec-WebSocket-Version: 13\r\n\r\n";
    for (std::size_t i = 0; i < websocket_count; ++i) {
        auto& c = pool.add(stream_client::framing::websocket);
        c.socket.connect(monitor->local_endpoint());
        boost::asio::write(c.socket, boost::asio::buffer(request));
        boost::asio::streambuf reply;
        boost::asio::read_until(c.socket, reply, "\r\n\r\n");
        c.start();
    }
    pool.run(4);
    while (on_data([&] { return preview->size() + monitor->size(); }) <
           preview_count + websocket_count) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    auto frame = make_frame(keys);
    const auto cpu_start = on_data([] { return QTX::bench::thread_cpu_seconds(); });
    std::uint64_t sent = 0;
    std::int64_t last_publish = 0;
    double drain_ms = 0;
    bool all_got_the_last = true;
    for (auto _ : state) {
        const auto period = std::chrono::milliseconds(10);
        auto next = std::chrono::steady_clock::now();
        const auto end = next + std::chrono::seconds(seconds);
        for (; next < end; next += period) {
            for (auto& [key, node] : frame) {
                node.values[0] = static_cast<double>(sent + 1);
            }
            last_publish = now_ns();
            published_at[(sent + 1) % published_at.size()].store(last_publish,
                                                                 std::memory_order_release);
            // As a source reader thread publishes: the hub's frame road, then its signal.
            hub->set_all(0, 0, frame);
            ++sent;
            std::this_thread::sleep_until(next + period);
        }
        all_got_the_last = pool.wait_newest(sent, std::chrono::seconds(10)) && all_got_the_last;
        drain_ms = static_cast<double>(pool.last_read_at() - last_publish) * 1e-6;
    }
    const auto data_cpu = on_data([] { return QTX::bench::thread_cpu_seconds(); }) - cpu_start;
    const auto streaming_mb = resident_mb();

    // The clients leave; the servers notice at their next writes.
    pool.stop();
    std::vector<float> ages;
    std::vector<float> gaps;
    double total_frames = 0;
    for (const auto& c : pool.clients) {
        ages.insert(ages.end(), c->ages_ms().begin(), c->ages_ms().end());
        gaps.insert(gaps.end(), c->gaps_ms().begin(), c->gaps_ms().end());
        total_frames += static_cast<double>(c->frames());
    }
    const auto fewest = pool.fewest();
    const auto out_of_order = pool.out_of_order();
    const auto client_count = pool.clients.size();
    pool.clients.clear();
    const auto leave_by = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (on_data([&] { return preview->size() + monitor->size(); }) > 0 &&
           std::chrono::steady_clock::now() < leave_by) {
        hub->set_all(0, 0, frame);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto left_mb = resident_mb();
    ::malloc_trim(0);
    const auto trimmed_mb = resident_mb();
    on_data([&] {
        preview->stop();
        monitor->stop();
        return 0;
    });
    guard.reset();
    data.stop();
    data_thread.join();

    std::sort(ages.begin(), ages.end());
    std::sort(gaps.begin(), gaps.end());
    const auto rate = [&](double frames) {
        return frames / static_cast<double>(seconds * state.iterations());
    };
    state.counters["data_thread_cpu_percent"] = 100.0 * data_cpu / static_cast<double>(seconds);
    state.counters["frames_sent"] = static_cast<double>(sent);
    state.counters["fps_fewest"] = rate(static_cast<double>(fewest));
    state.counters["fps_mean"] = rate(total_frames / static_cast<double>(client_count));
    if (!ages.empty()) {
        state.counters["age_p50_ms"] = ages[ages.size() / 2];
        state.counters["age_p99_ms"] = ages[ages.size() * 99 / 100];
        state.counters["age_max_ms"] = ages.back();
    }
    if (!gaps.empty()) {
        // Frames are published every 10 ms: a gap past 15 ms is a frame that came late.
        const auto late = gaps.end() - std::upper_bound(gaps.begin(), gaps.end(), 15.0f);
        state.counters["gap_p99_ms"] = gaps[gaps.size() * 99 / 100];
        state.counters["gap_max_ms"] = gaps.back();
        state.counters["gaps_over_15ms_percent"] =
            100.0 * static_cast<double>(late) / static_cast<double>(gaps.size());
    }
    state.counters["clients_out_of_order"] = static_cast<double>(out_of_order);
    state.counters["drain_ms"] = drain_ms;
    state.counters["all_got_the_last"] = all_got_the_last ? 1.0 : 0.0;
    state.counters["rss_idle_mb"] = idle_mb;
    state.counters["rss_streaming_mb"] = streaming_mb;
    state.counters["rss_left_mb"] = left_mb;
    state.counters["rss_trimmed_mb"] = trimmed_mb;
}

// The last three are past the saturation point of the data thread on a small machine. The last
// argument says whether the servers look at their clients' sockets; the last case weighs what
// the looks cost 1,000 clients against the one before.
BENCHMARK(BM_LiveFanOut)
    ->Args({10, 10, 10, 1})
    ->Args({100, 0, 10, 1})
    ->Args({1000, 0, 10, 1})
    ->Args({0, 1000, 10, 1})
    ->Args({0, 1000, 10, 0})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
