// The HTTP service's cost per request, and a serving mode for the loopback load runs that
// bench/services/http_service_wrk.sh makes with wrk:
//   bench_http_service                  Google Benchmark: a cached file through the GET route, and
//                                       a trivial JSON-RPC call over loopback (p50, p99)
//   bench_http_service --serve PORT     serve /file.txt (1 KB, cached) and POST /call.jsonrpc on
//                                       127.0.0.1:PORT on one thread until SIGINT or SIGTERM

#include "common/bench_folder.hpp"
#include "common/latency.hpp"
#include "common/loop_thread.hpp"
#include "configuration/configuration.hpp"
#include "lua/lua_state.hpp"
#include "services/http/service_http.hpp"
#include "shared_data/shared_data.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using QTX::veltra::http_service;

constexpr const char* kBridge =
    "node = {json = {command_to_jsonrpc = function(method, value) return tostring(value) end}}";
const std::string kCall = R"({"jsonrpc": "2.0", "method": "echo", "params": [7], "id": "1"})";
const std::string kReply = R"({"jsonrpc": "2.0", "result": 7, "id": "1"})";

// A hub whose search path is a data folder (the document root) and a web folder holding a 1 KB
// file that the service caches, and a Lua state with the JSON-RPC bridge.
struct site {
    site() {
        const fs::path root = QTX::bench::bench_folder();
        fs::create_directories(root / "data");
        fs::create_directories(root / "web");
        std::ofstream(root / "web" / "file.txt") << std::string(1024, 'x');
        hub->set_search_path({root / "data", root / "web"});
        lua->command_line(kBridge, "bench");
    }
    std::shared_ptr<QTX::veltra::shared_data> hub =
        std::make_shared<QTX::veltra::shared_data>(std::make_shared<QTX::veltra::configuration>());
    std::shared_ptr<QTX::veltra::lua_state> lua = std::make_shared<QTX::veltra::lua_state>();
};

void BM_CachedFileRoute(benchmark::State& state) {
    site s;
    boost::asio::io_context context;
    http_service service(context.get_executor(), s.hub, s.lua, "127.0.0.1", 0);
    const std::string path = "/file.txt";
    const std::string host = "127.0.0.1";
    const std::string body;
    QTX::http::HandlerData::string_map headers{{"Host", host}};
    const QTX::http::HandlerData::string_map params;
    // The reply's body, shared from the cache once the first request has filled it.
    const auto get = [&]() -> std::shared_ptr<const std::string> {
        fs::path resolved_path;
        std::string resolved;
        std::string type = "text/plain";
        std::string content;
        QTX::http::HandlerData data(path, host, headers, params, body, resolved_path, resolved,
                                    type, content);
        return service.handler_get(data) == 1 ? data.shared_content : nullptr;
    };
    get();
    for (auto _ : state) {
        const auto shared = get();
        if (!shared || shared->size() != 1024) {
            state.SkipWithError("no file");
            break;
        }
        benchmark::DoNotOptimize(shared->data());
    }
    state.SetItemsProcessed(state.iterations());
}

// One request per connection, as the server closes after each reply.
std::string round_trip(boost::asio::io_context& context, unsigned short port,
                       const std::string& request) {
    boost::asio::ip::tcp::socket socket(context);
    socket.connect({boost::asio::ip::address_v4::loopback(), port});
    boost::asio::write(socket, boost::asio::buffer(request));
    std::string reply;
    boost::system::error_code ec;
    boost::asio::read(socket, boost::asio::dynamic_buffer(reply), ec);
    return reply;
}

void BM_JsonRpcLoopback(benchmark::State& state) {
    site s;
    boost::asio::io_context context(1);
    auto guard = boost::asio::make_work_guard(context);
    auto service =
        std::make_shared<http_service>(context.get_executor(), s.hub, s.lua, "127.0.0.1", 0);
    service->start();
    std::thread loop([&] { context.run(); });

    const std::string request = "POST /call.jsonrpc HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                "Content-Type: application/json\r\nContent-Length: " +
                                std::to_string(kCall.size()) + "\r\n\r\n" + kCall;
    boost::asio::io_context client;
    std::vector<double> micros;
    micros.reserve(100000);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const std::string reply = round_trip(client, service->port(), request);
        micros.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count());
        if (!reply.ends_with(kReply)) {
            state.SkipWithError("bad reply");
            break;
        }
    }
    QTX::bench::report_percentiles(state, micros);
    QTX::bench::stop_loop(context, guard, loop, [&] { service->stop(); });
}

BENCHMARK(BM_CachedFileRoute);
BENCHMARK(BM_JsonRpcLoopback)->UseRealTime()->Unit(benchmark::kMicrosecond);

int serve(unsigned short port) {
    site s;
    boost::asio::io_context context(1);
    auto service =
        std::make_shared<http_service>(context.get_executor(), s.hub, s.lua, "127.0.0.1", port);
    service->start();
    boost::asio::signal_set signals(context, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code&, int) { service->stop(); });
    context.run();
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--serve") == 0) {
        return serve(static_cast<unsigned short>(std::atoi(argv[2])));
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
