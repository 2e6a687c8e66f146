// The HTTP server's cost per request, and a serving mode for the loopback comparison that
// bench/net/http/wrk_vs_nginx.sh runs:
//   bench_http_server                       Google Benchmark: parse, route and shape one request
//   bench_http_server --serve PORT ROOT     serve ROOT on 127.0.0.1:PORT on one I/O thread

#include "net/http/http_server.hpp"

#include "common/alloc_counter.hpp"
#include "net/http/handler.hpp"
#include "net/http/request_handler.hpp"
#include "net/http/request_parser.hpp"
#include "net/http/server.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/signal_set.hpp>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

namespace {

using namespace QTX::http;

// What wrk sends for each request of the comparison.
const std::string wrk_request = "GET /file.txt HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n"
                                "Connection: close\r\n\r\n";

server::request parsed(const std::string& text) {
    server::request_parser parser;
    server::request req;
    std::optional<bool> outcome;
    for (std::size_t i = 0; i < text.size() && !outcome; ++i) {
        outcome = parser.consume(req, text[i]);
    }
    return req;
}

// One request parsed, judged (its Host, and its Origin when a browser sends one), routed and
// shaped into a reply.
void parse_route_shape(benchmark::State& state, const std::string& text) {
    const std::string page(1024, 'x');
    server::request_handler handler(nullptr, "Node");
    handler.add_route("GET", "", [&page](HandlerData& d) {
        d.content = page;
        return 1;
    });
    std::string head;
    const auto before = QTX::bench::allocation_count();
    for (auto _ : state) {
        const server::request req = parsed(text);
        server::reply rep;
        handler.handle_request(req, rep);
        auto buffers = rep.to_buffers(head);
        benchmark::DoNotOptimize(buffers.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["allocs/request"] =
        static_cast<double>(QTX::bench::allocation_count() - before) /
        static_cast<double>(state.iterations());
}

void BM_ParseRouteShape(benchmark::State& state) {
    parse_route_shape(state, wrk_request);
}

// What a page of the unit sends for a file of another of its ports.
void BM_ParseRouteShapeWithOrigin(benchmark::State& state) {
    parse_route_shape(state, "GET /file.txt HTTP/1.1\r\nHost: localhost:8080\r\n"
                             "Origin: http://localhost:32080\r\nConnection: close\r\n\r\n");
}

void BM_ParseRouteShapeFromFile(benchmark::State& state) {
    const auto root = std::filesystem::temp_directory_path() / "veltra_bench_http";
    std::filesystem::create_directories(root);
    std::ofstream(root / "file.txt") << std::string(1024, 'x');
    server::request_handler handler(
        [root = root.string()](const std::string& path, std::string& resolved,
                               std::filesystem::path& file) {
            return Server::DocRootIndexHTML(root, path, resolved, file);
        },
        "Node");
    handler.add_route("GET", "", &Handler::GetRegularFile);
    for (auto _ : state) {
        const server::request req = parsed(wrk_request);
        server::reply rep;
        handler.handle_request(req, rep);
        benchmark::DoNotOptimize(rep.content.data());
    }
    state.SetItemsProcessed(state.iterations());
    std::filesystem::remove_all(root);
}

BENCHMARK(BM_ParseRouteShape);
BENCHMARK(BM_ParseRouteShapeWithOrigin);
BENCHMARK(BM_ParseRouteShapeFromFile);

// Serves a folder the way the system's file route does, until SIGINT or SIGTERM.
int serve(unsigned short port, const std::string& root) {
    boost::asio::io_context io;
    server::connection_limits limits;
    limits.max_connections = 4096;
    auto http = std::make_shared<server::server>(
        io, "127.0.0.1", port, "Node",
        [root](const std::string& path, std::string& resolved, std::filesystem::path& file) {
            return Server::DocRootIndexHTML(root, path, resolved, file);
        },
        limits);
    http->add_handler("GET", "", &Handler::GetRegularFile);
    http->start();
    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code&, int) { http->stop(); });
    io.run();
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--serve") == 0) {
        return serve(static_cast<unsigned short>(std::atoi(argv[2])), argv[3]);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
