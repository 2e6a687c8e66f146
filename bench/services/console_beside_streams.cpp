// The console beside the data streams, in a running manager with the services a start-up script
// makes and the sample take playing at 100 frames/s.
// Gaps: the largest gap between the frames a device_preview client reads while one console
// request of 1, 16 or 48 MiB (`return #[[yyyy...]]`) is read, run and answered (the worst of five
// requests, and the median), and the frames a second it got meanwhile; 0 MiB is the stream alone.
// Target: within 60 ms for 48 MiB.
// Waiting: while a command holds the core thread, 8 clients each send a 32 MiB chunk; how much the
// process grows for what they sent (the most while they wait, and once every request is in).
// Target: at most 1.6 times what was sent.
// Service and clients apart: the clients' threads run on the last CPU the program may use and the
// service's on the others (choose them with taskset).
#include "common/bench_folder.hpp"
#include "lua/lua_state.hpp"
#include "manager/manager.hpp"
#include "services/register_services.hpp"
#include "shared_data/shared_data.hpp"
#include "tools/fixture_take.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <sched.h>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using boost::asio::ip::tcp;
using clock_type = std::chrono::steady_clock;

constexpr std::size_t kMiB = std::size_t{1} << 20;

std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    std::size_t resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// The CPUs of the service's threads and the one of the clients', from what the program may use.
struct cpu_split {
    cpu_set_t service{};
    cpu_set_t clients{};
    bool apart = false;

    cpu_split() {
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        ::sched_getaffinity(0, sizeof allowed, &allowed);
        service = allowed;
        clients = allowed;
        if (CPU_COUNT(&allowed) < 2) {
            return;
        }
        int last = CPU_SETSIZE - 1;
        while (!CPU_ISSET(last, &allowed)) {
            --last;
        }
        CPU_CLR(last, &service);
        CPU_ZERO(&clients);
        CPU_SET(last, &clients);
        apart = true;
    }
    // Threads inherit the mask of the thread that starts them.
    void run_here_as_service() const { ::sched_setaffinity(0, sizeof service, &service); }
    void run_here_as_client() const { ::sched_setaffinity(0, sizeof clients, &clients); }
};

void write_message(tcp::socket& socket, const std::string& payload) {
    const auto size = static_cast<std::uint32_t>(payload.size());
    const std::array<std::uint8_t, 4> head{
        static_cast<std::uint8_t>(size >> 24), static_cast<std::uint8_t>(size >> 16),
        static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)};
    const std::array<boost::asio::const_buffer, 2> buffers{boost::asio::buffer(head),
                                                           boost::asio::buffer(payload)};
    boost::asio::write(socket, buffers);
}

bool read_message(tcp::socket& socket, std::string& payload) {
    std::array<std::uint8_t, 4> head{};
    boost::system::error_code error;
    boost::asio::read(socket, boost::asio::buffer(head), error);
    if (error) {
        return false;
    }
    payload.resize((std::size_t{head[0]} << 24) | (std::size_t{head[1]} << 16) |
                   (std::size_t{head[2]} << 8) | head[3]);
    boost::asio::read(socket, boost::asio::buffer(payload), error);
    return !error;
}

// A console client: connected and greeted.
struct console_client {
    explicit console_client(unsigned short port) : socket(context) {
        socket.connect({boost::asio::ip::address_v4::loopback(), port});
        std::string greeting;
        read_message(socket, greeting);
    }
    boost::asio::io_context context;
    tcp::socket socket;
};

// A preview client on a thread of its own, noting when each message came.
struct preview_reader {
    explicit preview_reader(unsigned short port) : socket(context) {
        socket.connect({boost::asio::ip::address_v4::loopback(), port});
        thread = std::thread([this] {
            std::string body;
            while (read_message(socket, body)) {
                const std::lock_guard lock(mutex);
                arrivals.push_back(clock_type::now());
            }
        });
    }
    ~preview_reader() {
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        thread.join();
    }
    // The largest gap between frames that ends within [from, to] (the one still open at `to`
    // counted), in ms, and the frames a second that came within it.
    std::pair<double, double> window(clock_type::time_point from, clock_type::time_point to) {
        const std::lock_guard lock(mutex);
        const auto first = std::upper_bound(arrivals.begin(), arrivals.end(), from);
        const auto last = std::upper_bound(first, arrivals.end(), to);
        auto previous = first == arrivals.begin() ? from : *(first - 1);
        clock_type::duration largest{};
        for (auto at = first; at != last; ++at) {
            largest = std::max(largest, *at - previous);
            previous = *at;
        }
        largest = std::max(largest, to - previous);
        const double seconds = std::chrono::duration<double>(to - from).count();
        return {std::chrono::duration<double, std::milli>(largest).count(),
                static_cast<double>(last - first) / seconds};
    }

    boost::asio::io_context context;
    tcp::socket socket;
    std::thread thread;
    std::mutex mutex;
    std::vector<clock_type::time_point> arrivals;
};

// A manager as the service runs it: console and device_preview made by Lua, the sample take
// playing, the control loop on a thread of its own.
struct running_service {
    running_service() {
        split.run_here_as_service();
        const auto data = QTX::bench::bench_folder() / "data";
        std::filesystem::create_directories(data);
        if (!fixture_take::write_take(data / "sample") ||
            !fixture_take::write_configuration(data / "playback.vNode", "file://sample/take.vTake",
                                               {"1", "2", "3"})) {
            failure = "the sample take could not be written";
            return;
        }
        QTX::veltra::register_services();
        core = std::make_unique<QTX::veltra::manager>(data.string());
        core->command_set_search_path("");
        console_port = serve("console");
        preview_port = serve("device_preview");
        if (console_port == 0 || preview_port == 0) {
            failure = "the services could not be made";
            return;
        }
        if (lua("return manager:load_configuration('playback.vNode') and manager:connect('') "
                "and manager:start('')") !=
            std::string(1, QTX::veltra::lua_state::status_done) + "true\n") {
            failure = "the sample take does not play";
            return;
        }
        running = std::async(std::launch::async, [this] { core->run(); });
        QTX::veltra::shared_data::frame_map frame;
        if (!core->get_shared_data()->get_all(frame, std::chrono::seconds(10))) {
            failure = "no frames";
        }
        split.run_here_as_client();
    }
    ~running_service() {
        if (core) {
            core->command_quit();
            if (running.valid()) {
                running.get();
            }
        }
    }
    std::string lua(const std::string& chunk) { return core->get_lua()->command_line(chunk, "b"); }
    // The port a service was made on, 0 when none could be.
    unsigned short serve(const std::string& name) {
        for (int attempt = 0; attempt < 5; ++attempt) {
            boost::asio::io_context context;
            tcp::acceptor probe(context, {boost::asio::ip::address_v4::loopback(), 0});
            const auto port = probe.local_endpoint().port();
            probe.close();
            if (lua("return manager:service('" + name + "', " + std::to_string(port) + ") ~= nil")
                    .ends_with("true\n")) {
                return port;
            }
        }
        return 0;
    }
    // Holds the core thread until the returned promise is set.
    std::shared_ptr<std::promise<void>> hold_core() {
        auto release = std::make_shared<std::promise<void>>();
        boost::asio::post(core->control_group().context(),
                          [held = release->get_future()] { held.wait(); });
        return release;
    }

    cpu_split split;
    std::unique_ptr<QTX::veltra::manager> core;
    std::future<void> running;
    unsigned short console_port = 0;
    unsigned short preview_port = 0;
    std::string failure;
};

// Made at the first benchmark that runs, ended before the program exits.
std::unique_ptr<running_service>& service_holder() {
    static std::unique_ptr<running_service> held;
    return held;
}

// The running service, or none when it could not be made (the benchmark is then skipped).
running_service* service(benchmark::State& state) {
    auto& held = service_holder();
    if (!held) {
        held = std::make_unique<running_service>();
    }
    if (!held->failure.empty()) {
        state.SkipWithError(held->failure.c_str());
        return nullptr;
    }
    return held.get();
}

constexpr std::string_view kChunkHead = "return #[[";
constexpr std::string_view kChunkTail = "]]";

// A chunk of `mib` MiB that returns the length of the long string it is made of.
std::string long_chunk(std::size_t mib) {
    std::string chunk(kChunkHead);
    chunk.append(mib * kMiB - kChunkHead.size() - kChunkTail.size(), 'y');
    chunk += kChunkTail;
    return chunk;
}

void BM_PreviewGapDuringConsoleRequest(benchmark::State& state) {
    auto* const running = service(state);
    if (running == nullptr) {
        return;
    }
    auto& s = *running;
    const auto mib = static_cast<std::size_t>(state.range(0));
    const std::string chunk = mib > 0 ? long_chunk(mib) : std::string();
    const std::string expected =
        std::string(1, QTX::veltra::lua_state::status_done) +
        std::to_string(chunk.size() - kChunkHead.size() - kChunkTail.size()) + "\n";
    console_client console(s.console_port);
    preview_reader preview(s.preview_port);
    // The stream settles before the first window.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // The largest gap of each request's window.
    std::vector<double> largest;
    double frames = 0;
    double request_ms = 0;
    std::string reply;
    for (auto _ : state) {
        const auto from = clock_type::now();
        if (mib == 0) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
        } else {
            write_message(console.socket, chunk);
            if (!read_message(console.socket, reply) || reply != expected) {
                state.SkipWithError("bad reply");
                break;
            }
        }
        const auto to = clock_type::now();
        const auto [gap, rate] = preview.window(from, to);
        largest.push_back(gap);
        frames += rate;
        request_ms += std::chrono::duration<double, std::milli>(to - from).count();
        // The stream between requests, as a client that reads its reply would leave it.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    const auto n = static_cast<double>(state.iterations());
    if (largest.empty()) {
        return;
    }
    std::sort(largest.begin(), largest.end());
    state.counters["largest_gap_ms"] = largest.back();
    // On a machine that others share, the typical request's, beside the worst one's.
    state.counters["median_gap_ms"] = largest[largest.size() / 2];
    state.counters["frames_per_s"] = frames / n;
    state.counters["request_ms"] = request_ms / n;
    state.counters["cores_apart"] = s.split.apart ? 1 : 0;
}

void BM_RequestsWaitingForTheCore(benchmark::State& state) {
    auto* const running = service(state);
    if (running == nullptr) {
        return;
    }
    auto& s = *running;
    const auto clients = static_cast<std::size_t>(state.range(0));
    const auto mib = static_cast<std::size_t>(state.range(1));
    // One text for every client, made before the first look, so only the service's growth shows.
    const std::string chunk = long_chunk(mib);
    for (auto _ : state) {
        std::vector<std::unique_ptr<console_client>> consoles;
        for (std::size_t i = 0; i < clients; ++i) {
            consoles.push_back(std::make_unique<console_client>(s.console_port));
        }
        const auto before = resident_bytes();
        std::atomic<std::size_t> most{before};
        std::atomic<bool> watching{true};
        std::thread watch([&] {
            while (watching) {
                most = std::max(most.load(), resident_bytes());
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        const auto release = s.hold_core();
        std::vector<std::thread> senders;
        for (auto& console : consoles) {
            senders.emplace_back(
                [&chunk, &socket = console->socket] { write_message(socket, chunk); });
        }
        for (auto& sender : senders) {
            sender.join();
        }
        // The last bytes still in the kernel's buffers reach the service within moments.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const auto settled = resident_bytes();
        watching = false;
        watch.join();
        release->set_value();
        std::string reply;
        for (auto& console : consoles) {
            read_message(console->socket, reply);
        }
        const double sent = static_cast<double>(clients * chunk.size());
        state.counters["sent_MiB"] = sent / kMiB;
        state.counters["most_MiB"] = static_cast<double>(most.load() - before) / kMiB;
        state.counters["settled_MiB"] = static_cast<double>(settled - before) / kMiB;
        state.counters["most_per_sent"] = static_cast<double>(most.load() - before) / sent;
    }
}

BENCHMARK(BM_PreviewGapDuringConsoleRequest)
    ->Arg(0)
    ->Arg(1)
    ->Arg(16)
    ->Arg(48)
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RequestsWaitingForTheCore)
    ->Args({8, 32})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    // No browsing of the network for other units.
    ::setenv("VELTRA_ENABLE_REMOTE_BUS", "0", 1);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    service_holder().reset();
    benchmark::Shutdown();
    return 0;
}
