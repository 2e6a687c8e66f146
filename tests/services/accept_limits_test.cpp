// What a listening service admits: a connection cap per service, and an accept loop that waits
// instead of spinning while the process has no descriptor left.
#include "lua/lua_state.hpp"
#include "net/http/server.hpp"
#include "service_fixture.hpp"
#include "services/service_tcp_configurable.hpp"

#include <arpa/inet.h>
#include <atomic>
#include <boost/asio/post.hpp>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace services_test;
using namespace QTX::veltra;
namespace http = QTX::http::server;

// One kind of listening service on a loop of its own, seen from outside.
struct listening {
    std::string port;
    // Connections the service holds now (read on its loop).
    std::function<std::size_t()> connections;
    std::function<void()> stop;
    // Makes the service write to its clients, so it notices the ones that left.
    std::function<void()> poke = [] {};
    // What a client sends to hold a place the cap counts. A held connection is not behind: a
    // newcomer to the full service is closed, and none of them gives way.
    std::string hold;
};

struct service_kind {
    const char* name;
    // Starts the service; `limit` caps its connections where that is a service setting.
    std::function<listening(io_loop&, hub_feed&, std::size_t limit)> start;
};

listening start_preview(io_loop& loop, hub_feed& feed, std::size_t limit) {
    auto server = make_server<preview_server>(loop, feed.hub);
    server->set_connection_limit(limit);
    start_on(loop, server);
    return {port_of(server),
            [&loop, server] { return loop.call([&] { return server->connections(); }); },
            [&loop, server] { stop_server(loop, server); },
            [&feed] { feed.publish(1); },
            // A client that takes everything it is sent keeps its place: a newcomer is refused.
            {}};
}

listening start_console(io_loop& loop, hub_feed&, std::size_t limit) {
    auto server = make_server<console_server>(loop, std::make_shared<lua_state>());
    server->set_connection_limit(limit);
    start_on(loop, server);
    return {port_of(server), [&loop, server] { return loop.call([&] { return server->size(); }); },
            [&loop, server] { stop_server(loop, server); }, [] {},
            // A connection that waits idle gives way to a newer client; one whose request is on
            // its way (here a length, and nothing of the 10 bytes it announces) holds its place.
            std::string("\0\0\0\x0a", 4)};
}

listening start_http(io_loop& loop, hub_feed&, std::size_t limit) {
    http::connection_limits limits;
    limits.max_connections = limit;
    auto server =
        std::make_shared<http::server>(loop.context, "127.0.0.1", 0, "test", nullptr, limits);
    loop.call([&] {
        server->start();
        return 0;
    });
    return {std::to_string(server->port()),
            [&loop, server] { return loop.call([&] { return server->connection_count(); }); },
            [&loop, server] {
                loop.call([&] {
                    server->stop();
                    return 0;
                });
            },
            [] {},
            // A body that has only just begun to come.
            "POST /x.console HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\n"};
}

const service_kind kKinds[] = {
    {"preview", start_preview},
    {"console", start_console},
    {"http", start_http},
};

// While it lives, the process cannot open one more descriptor: the soft limit is the lowest
// free descriptor number, so every one below it is taken.
class descriptor_shortage {
public:
    descriptor_shortage() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ::close(lowest_free);
        rlimit lowered = saved_;
        lowered.rlim_cur = static_cast<rlim_t>(lowest_free);
        ::setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~descriptor_shortage() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    descriptor_shortage(const descriptor_shortage&) = delete;
    descriptor_shortage& operator=(const descriptor_shortage&) = delete;

private:
    rlimit saved_{};
};

// Returns once the loop has finished (and destroyed) every handler queued before. A sanitized
// build checks the type of an object it destroys through a pipe of its own; with no descriptor
// left it would report the loop's last handler as a bad object.
void settle(io_loop& loop) {
    std::atomic<bool> reached{false};
    boost::asio::post(loop.context, [&reached] { reached = true; });
    ASSERT_TRUE(QTX::test::wait_for([&] { return reached.load(); }));
}

double cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

TEST(AcceptLimits, OutOfDescriptorsTheAcceptLoopWaitsAndThenServesTheWaitingClient) {
    for (const auto& kind : kKinds) {
        hub_feed feed{{"Hips"}};
        io_loop loop;
        auto service = kind.start(loop, feed, 16);
        boost::asio::io_context client_context;
        boost::asio::ip::tcp::socket waiting(client_context);
        waiting.open(boost::asio::ip::tcp::v4());
        double spent = 0;
        settle(loop);
        {
            const descriptor_shortage shortage;
            // The kernel completes the connection; the service's accept finds no descriptor.
            waiting.connect({boost::asio::ip::address_v4::loopback(),
                             static_cast<unsigned short>(std::stoi(service.port))});
            const auto before = cpu_seconds();
            std::this_thread::sleep_for(1s);
            spent = cpu_seconds() - before;
        }
        // A loop that accepts again at once burns its second (what a busy machine gives it);
        // one that waits spends next to nothing.
        EXPECT_LT(spent, 0.2) << kind.name;
        EXPECT_TRUE(QTX::test::wait_for([&] { return service.connections() == 1; }))
            << kind.name << ": the waiting client was not served once descriptors were back";
        service.stop();
    }
}

TEST(AcceptLimits, PastItsCapAServiceClosesNewConnectionsAtOnce) {
    for (const auto& kind : kKinds) {
        hub_feed feed{{"Hips"}};
        io_loop loop;
        auto service = kind.start(loop, feed, 2);
        std::vector<std::unique_ptr<raw_client>> held;
        for (int i = 0; i < 2; ++i) {
            held.push_back(std::make_unique<raw_client>(service.port));
            if (!service.hold.empty()) {
                held.back()->send(service.hold);
            }
        }
        ASSERT_TRUE(QTX::test::wait_for([&] { return service.connections() == 2; })) << kind.name;
        raw_client refused(service.port);
        // Closed without being served.
        EXPECT_TRUE(refused.closed_within(kLineWait)) << kind.name;
        refused.socket.close();
        held.pop_back();
        ASSERT_TRUE(QTX::test::wait_for([&] {
            service.poke();
            return service.connections() == 1;
        })) << kind.name;
        raw_client admitted(service.port);
        EXPECT_TRUE(QTX::test::wait_for([&] { return service.connections() == 2; })) << kind.name;
        service.stop();
    }
}

// A program a chunk starts (os.execute, io.popen) and that outlives the service must not hold its
// ports or its clients' connections: the listener and every accepted connection close on exec.
TEST(AcceptLimits, NoProgramTheServiceStartsInheritsItsSockets) {
    for (const auto& kind : kKinds) {
        hub_feed feed{{"Hips"}};
        io_loop loop;
        auto service = kind.start(loop, feed, 4);
        raw_client client(service.port);
        if (!service.hold.empty()) {
            client.send(service.hold);
        }
        ASSERT_TRUE(QTX::test::wait_for([&] { return service.connections() == 1; })) << kind.name;
        // The service's own ends: the descriptors whose local port is the service's.
        std::size_t seen = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            const int fd = std::stoi(entry.path().filename().string());
            sockaddr_storage local{};
            socklen_t size = sizeof local;
            if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0 ||
                local.ss_family != AF_INET ||
                ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port) !=
                    std::stoi(service.port)) {
                continue;
            }
            ++seen;
            EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << kind.name << " descriptor " << fd;
        }
        EXPECT_GE(seen, 2u) << kind.name << ": the listener and the accepted connection";
        service.stop();
    }
}

} // namespace
