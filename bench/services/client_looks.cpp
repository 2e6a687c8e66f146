// What one look at the sockets of a stream service's clients costs the service's thread, where
// it holds every frame behind it: 1,000 clients connected over loopback, each looked up with a
// netlink socket of its own (as every session once did), each looked up over one kept socket, or
// all of them with one request for the port that the kernel filters. The time is that of one
// whole look; the clients found are counted.
#include "common/descriptor_limit.hpp"
#include "net/wire/sock_diag.hpp"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <vector>

namespace {

using boost::asio::ip::tcp;
using QTX::io::port_end;
using QTX::io::tcp_socket_entry;
using QTX::io::tcp_socket_looks;

enum class way { own_socket_each, kept_socket_each, port_at_once };

void BM_ClientLooks(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const auto how = static_cast<way>(state.range(1));
    QTX::bench::raise_descriptor_limit();
    boost::asio::io_context context;
    tcp::acceptor acceptor(context, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    std::vector<std::unique_ptr<tcp::socket>> clients;
    std::vector<std::unique_ptr<tcp::socket>> ends;
    for (std::size_t i = 0; i < count; ++i) {
        clients.push_back(std::make_unique<tcp::socket>(context));
        clients.back()->connect(acceptor.local_endpoint());
        ends.push_back(std::make_unique<tcp::socket>(acceptor.accept()));
    }
    // As the service looks: the client's end is the socket's own, the service's its other.
    std::vector<std::pair<tcp::endpoint, tcp::endpoint>> pairs;
    for (std::size_t i = 0; i < count; ++i) {
        pairs.emplace_back(ends[i]->remote_endpoint(), ends[i]->local_endpoint());
    }
    tcp_socket_looks looks;
    std::vector<tcp_socket_entry> looked;
    const auto port = acceptor.local_endpoint().port();
    std::size_t found = 0;
    for (auto _ : state) {
        found = 0;
        if (how == way::port_at_once) {
            looked.clear();
            looks.of_port(false, port, port_end::other, true, looked);
            const auto by_ends = [](const tcp_socket_entry& a, const tcp_socket_entry& b) {
                return std::tie(a.own, a.other) < std::tie(b.own, b.other);
            };
            std::sort(looked.begin(), looked.end(), by_ends);
            tcp_socket_entry key;
            for (const auto& [own, other] : pairs) {
                key.own = own;
                key.other = other;
                const auto at = std::lower_bound(looked.begin(), looked.end(), key, by_ends);
                found += at != looked.end() && at->own == own && at->other == other;
            }
        } else {
            for (const auto& [own, other] : pairs) {
                const auto facts = how == way::own_socket_each
                                       ? QTX::io::find_tcp_socket(own, other, true)
                                       : looks.find(own, other, true);
                found += facts.has_value();
            }
        }
    }
    state.counters["clients_found"] = static_cast<double>(found);
}

BENCHMARK(BM_ClientLooks)
    ->ArgNames({"clients", "way"})
    ->Args({1000, static_cast<int>(way::own_socket_each)})
    ->Args({1000, static_cast<int>(way::kept_socket_each)})
    ->Args({1000, static_cast<int>(way::port_at_once)})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
