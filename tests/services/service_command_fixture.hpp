#pragma once

// A manager whose Lua scripts start the services, for the tests of the service command and of
// the services a script starts.

#include "manager/manager_fixture.hpp"
#include "services/register_services.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>

namespace services_test {

struct service_command_fixture : manager_test::manager_fixture {
    service_command_fixture() { QTX::veltra::register_services(); }

    // The reply to manager:service(name, port): the description and the port, or nil.
    std::string service(const std::string& name, long port) {
        return run("local s = manager:service('" + name + "', " + std::to_string(port) +
                   ") if s then return s.description, s.port else return s end")
            .text;
    }

    // Starts the service on a port nothing listened on a moment before and gives that port, 0
    // when it never started. Another test program may take such a port before the service binds
    // it, so a start refused there tries another port.
    unsigned short serve(const std::string& name) {
        for (int attempt = 0; attempt < 5; ++attempt) {
            const auto port = free_port();
            if (service(name, port) == name + "\n" + std::to_string(port) + "\n") {
                return port;
            }
        }
        return 0;
    }

    // A port nothing listens on right now, on any address.
    static unsigned short free_port() {
        boost::asio::io_context context;
        boost::asio::ip::tcp::acceptor probe(context, {boost::asio::ip::address_v4::any(), 0});
        return probe.local_endpoint().port();
    }
};

} // namespace services_test
