// What clients on this machine that never read cost a stream service while the hub publishes
// 63-node frames at 100 Hz: each holds the most it may hold unread, so the service drops its
// frames and looks at its socket often to see whether it has read again. The data thread's CPU
// share of one core, for no such client, some hundreds, and the service's whole connection
// limit of them (as another local user may open). The frames one sound client reads beside them
// show whether the looks hold frames back: the gaps between them (p99, max, in ms). With
// newcomers: the service is full and newcomers that never read either come at a steady rate,
// each taking the place of a client behind.
#include "common/descriptor_limit.hpp"
#include "common/loop_thread.hpp"
#include "common/thread_cpu.hpp"
#include "configuration/configuration.hpp"
#include "net/wire/session.hpp"
#include "services/service_tcp_configurable.hpp"
#include "shared_data/shared_data.hpp"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <sys/ioctl.h>
#include <thread>
#include <vector>

namespace {

using boost::asio::ip::tcp;
using clock_type = std::chrono::steady_clock;

constexpr std::uint64_t kNodes = 63;

QTX::io::frame_map make_frame(const std::shared_ptr<QTX::veltra::shared_data>& hub) {
    QTX::io::frame_map frame;
    for (std::uint64_t n = 0; n < kNodes; ++n) {
        const auto key = hub->register_channel("node" + std::to_string(n), false);
        auto& node = frame[key];
        node.key = key;
        node.active = true;
        node.flags = 0x1F;
    }
    return frame;
}

std::size_t unread(tcp::socket& socket) {
    int bytes = 0;
    ::ioctl(socket.native_handle(), FIONREAD, &bytes);
    return static_cast<std::size_t>(std::max(bytes, 0));
}

// Reads whole length-prefixed messages on a thread of its own and notes the gap before each.
struct sound_reader {
    explicit sound_reader(const tcp::endpoint& service) : socket(context) {
        socket.connect(service);
        thread = std::thread([this] {
            std::vector<char> body;
            auto last = clock_type::now();
            for (;;) {
                std::uint8_t head[4];
                boost::system::error_code error;
                boost::asio::read(socket, boost::asio::buffer(head), error);
                const std::size_t size = (std::size_t{head[0]} << 24) |
                                         (std::size_t{head[1]} << 16) |
                                         (std::size_t{head[2]} << 8) | head[3];
                body.resize(size);
                if (!error) {
                    boost::asio::read(socket, boost::asio::buffer(body), error);
                }
                if (error) {
                    return;
                }
                const auto now = clock_type::now();
                if (measuring) {
                    gaps_ms.push_back(std::chrono::duration<float, std::milli>(now - last).count());
                }
                last = now;
            }
        });
    }
    void stop() {
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        thread.join();
    }

    boost::asio::io_context context;
    tcp::socket socket;
    std::thread thread;
    std::atomic<bool> measuring{false};
    std::vector<float> gaps_ms;
};

void BM_FullClients(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const auto newcomers_per_second = state.range(1);
    QTX::bench::raise_descriptor_limit();
    auto hub =
        std::make_shared<QTX::veltra::shared_data>(std::make_shared<QTX::veltra::configuration>());
    auto frame = make_frame(hub);
    boost::asio::io_context data(1);
    auto guard = boost::asio::make_work_guard(data);
    auto preview =
        std::make_shared<QTX::veltra::preview_server>(data.get_executor(), hub, "127.0.0.1", 0);
    // Full with the sound client, so every newcomer asks for room.
    preview->set_connection_limit(count + 1);
    // Long enough that none is ended for not reading while it is measured.
    preview->set_stall_timeout(std::chrono::minutes(10));
    preview->start();
    std::thread data_thread([&] { data.run(); });
    const auto on_data = [&](auto f) { return QTX::bench::on_loop(data, f); };

    boost::asio::io_context clients_context;
    std::vector<std::unique_ptr<tcp::socket>> idle;
    for (std::size_t i = 0; i < count; ++i) {
        auto& socket = *idle.emplace_back(std::make_unique<tcp::socket>(clients_context));
        socket.connect(preview->local_endpoint());
        socket.set_option(boost::asio::socket_base::receive_buffer_size(1 << 20));
    }
    sound_reader reader(preview->local_endpoint());
    while (on_data([&] { return preview->size(); }) < count + 1) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    std::atomic<bool> publishing{true};
    std::thread source([&] {
        auto next = clock_type::now();
        for (double n = 1; publishing; ++n) {
            for (auto& [key, node] : frame) {
                node.values[0] = n;
            }
            hub->set_all(0, 0, frame);
            next += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(next);
        }
    });
    // Until every idle client holds the most it may.
    const auto full = [&] {
        return std::all_of(idle.begin(), idle.end(), [](const auto& s) {
            return unread(*s) >= QTX::io::base::kMostUnreadByClient;
        });
    };
    const auto deadline = clock_type::now() + std::chrono::seconds(60);
    while (!full() && clock_type::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const bool all_full = full();

    // Past the behind time, so the idle clients are behind.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    std::atomic<bool> flooding{newcomers_per_second > 0};
    std::vector<std::unique_ptr<tcp::socket>> newcomers;
    std::thread flood([&] {
        auto next = clock_type::now();
        while (flooding) {
            auto& socket = *newcomers.emplace_back(std::make_unique<tcp::socket>(clients_context));
            socket.connect(preview->local_endpoint());
            next += std::chrono::microseconds(1000000 /
                                              std::max<std::int64_t>(newcomers_per_second, 1));
            std::this_thread::sleep_until(next);
        }
    });

    reader.measuring = true;
    const auto cpu_start = on_data([] { return QTX::bench::thread_cpu_seconds(); });
    const auto wall_start = clock_type::now();
    for (auto _ : state) {
        std::this_thread::sleep_for(std::chrono::seconds(5));
    }
    const auto cpu = on_data([] { return QTX::bench::thread_cpu_seconds(); }) - cpu_start;
    const auto wall = std::chrono::duration<double>(clock_type::now() - wall_start).count();
    reader.measuring = false;
    flooding = false;
    flood.join();

    publishing = false;
    source.join();
    on_data([&] {
        preview->stop();
        return 0;
    });
    reader.stop();
    idle.clear();
    newcomers.clear();
    guard.reset();
    data.stop();
    data_thread.join();

    auto& gaps = reader.gaps_ms;
    std::sort(gaps.begin(), gaps.end());
    const auto at = [&](double q) {
        return gaps.empty()
                   ? 0.0
                   : static_cast<double>(gaps[static_cast<std::size_t>(q * (gaps.size() - 1))]);
    };
    state.counters["all_full"] = all_full ? 1 : 0;
    state.counters["data_cpu_pct"] = 100.0 * cpu / wall;
    state.counters["gap_p99_ms"] = at(0.99);
    state.counters["gap_max_ms"] = gaps.empty() ? 0.0 : static_cast<double>(gaps.back());
}

BENCHMARK(BM_FullClients)
    ->ArgNames({"never_reading", "newcomers_per_s"})
    ->Args({0, 0})
    ->Args({400, 0})
    ->Args({1000, 0})
    ->Args({1000, 200})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
