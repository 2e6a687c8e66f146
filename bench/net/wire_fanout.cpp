// One ~1 KB framed frame message broadcast to N streaming sessions on one I/O thread over
// loopback, as a data service fans frames out. The message is framed once and shared by every
// session's write queue; the clients read on a thread of their own and count bytes.
#include "common/alloc_counter.hpp"
#include "net/wire/message.hpp"
#include "net/wire/session.hpp"

#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using boost::asio::ip::tcp;

constexpr std::size_t kPayloadSize = 1024;
// Messages a session may have queued before the broadcaster lets the loop catch up.
constexpr std::size_t kWindow = 64;

// The server side of one connection: it only sends what the broadcaster queues.
class sink : public QTX::io::base {
public:
    using base::base;
};

// Clients on a loop of their own, reading everything that arrives and counting it.
class readers {
public:
    readers(tcp::acceptor& acceptor, std::size_t count) : guard_(context_.get_executor()) {
        for (std::size_t i = 0; i < count; ++i) {
            auto& client = clients_.emplace_back(context_);
            client.connect(acceptor.local_endpoint());
            servers_.push_back(acceptor.accept());
        }
        buffers_.resize(count, std::vector<char>(64 * 1024));
        for (std::size_t i = 0; i < count; ++i) {
            read(i);
        }
        thread_ = std::thread([this] { context_.run(); });
    }
    ~readers() {
        guard_.reset();
        context_.stop();
        thread_.join();
    }

    std::vector<tcp::socket> take_server_sockets() { return std::move(servers_); }
    std::uint64_t received() const { return received_.load(std::memory_order_acquire); }

private:
    void read(std::size_t i) {
        clients_[i].async_read_some(
            boost::asio::buffer(buffers_[i]),
            [this, i](const boost::system::error_code& error, std::size_t n) {
                if (error) {
                    return;
                }
                received_.fetch_add(n, std::memory_order_release);
                read(i);
            });
    }

    boost::asio::io_context context_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::vector<tcp::socket> clients_;
    std::vector<tcp::socket> servers_;
    std::vector<std::vector<char>> buffers_;
    std::atomic<std::uint64_t> received_{0};
    std::thread thread_;
};

void BM_FrameFanOut(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    boost::asio::io_context context(1);
    // Keeps the loop from counting itself stopped whenever a poll finds nothing to do.
    const auto guard = boost::asio::make_work_guard(context);
    tcp::acceptor acceptor(context, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    acceptor.listen(static_cast<int>(count) + 16);
    readers clients(acceptor, count);
    std::vector<std::shared_ptr<sink>> sessions;
    for (auto& socket : clients.take_server_sockets()) {
        sessions.push_back(std::make_shared<sink>(
            std::make_unique<QTX::io::session>(std::move(socket), nullptr, nullptr)));
    }
    std::string payload(kPayloadSize, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i) {
        payload[i] = static_cast<char>(i * 13);
    }
    const auto most_queued = [&] {
        std::size_t most = 0;
        for (const auto& s : sessions) {
            most = std::max(most, s->queued_messages());
        }
        return most;
    };
    const auto broadcast = [&] {
        auto message = std::make_shared<const std::vector<char>>(
            QTX::io::detail::make_message(payload.begin(), payload.end()));
        for (const auto& s : sessions) {
            s->async_write_message(message);
        }
        context.poll();
        while (most_queued() > kWindow) {
            context.run_one();
        }
        return message->size();
    };
    const auto drain = [&](std::uint64_t expected) {
        while (clients.received() < expected) {
            if (context.poll() == 0) {
                std::this_thread::yield();
            }
        }
    };
    // Warm-up: socket buffers, queue capacity and the handler memory reach their steady size.
    std::uint64_t expected = 0;
    for (int i = 0; i < 1000; ++i) {
        expected += broadcast() * count;
    }
    drain(expected);

    std::uint64_t copied = 0;
    const auto before = QTX::bench::allocation_count();
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        const auto size = broadcast();
        copied += size;
        expected += size * count;
    }
    // Delivered means read by the clients: the rate counts until the last byte arrived.
    drain(expected);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    const auto allocations = QTX::bench::allocation_count() - before;
    const auto delivered = static_cast<double>(state.iterations() * count);
    state.counters["msgs_per_s"] = delivered / elapsed.count();
    state.counters["bytes_copied_per_msg"] = static_cast<double>(copied) / delivered;
    state.counters["allocs_per_msg"] = static_cast<double>(allocations) / delivered;
    state.counters["allocs_per_broadcast"] =
        static_cast<double>(allocations) / static_cast<double>(state.iterations());
    for (const auto& s : sessions) {
        s->stop();
    }
}

BENCHMARK(BM_FrameFanOut)->Arg(1)->Arg(10)->Arg(100)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
