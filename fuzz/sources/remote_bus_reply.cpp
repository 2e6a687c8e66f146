// What a discovered unit answers when it is probed: the input is its whole byte stream (framed
// greeting, then framed replies), after which it ends the stream.

#include "common/loopback_listener.hpp"
#include "sources/remote_bus_probe.hpp"

#include <boost/asio/ip/address_v4.hpp>
#include <thread>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fuzz::loopback_listener listener;
    QTX::zeroconf::ip::service_info unit;
    unit.name = "unit";
    unit.type = "_veltra._tcp";
    unit.hostname = "localhost";
    unit.address = boost::asio::ip::address_v4::loopback();
    unit.port = listener.port();
    // The unit's side runs on its own: everything it says is in the socket before the probe
    // reads, and it never reads what the probe sends.
    std::thread unit_side([data, size] {
        fuzz::block_signals_in_this_thread();
        const int fd = listener.accept();
        fuzz::loopback_listener::send_and_end(fd, {data, size});
        fuzz::drain(fd);
        ::close(fd);
    });
    QTX::veltra::connect_to_remote_bus(unit);
    unit_side.join();
    return 0;
}
