/*
 * Turns a configured address and port into an endpoint and brings an acceptor to the listening
 * state on it.
 */
#include "services/tcp/listen.hpp"

#include "foundation/close_on_exec.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/socket_base.hpp>

namespace QTX::veltra::detail {

namespace {
constexpr int kBacklog = 4096;
}

boost::asio::ip::tcp::endpoint listen_endpoint(const std::string& address, unsigned short port) {
    if (address.empty()) {
        return {boost::asio::ip::address_v4::any(), port};
    }
    return {boost::asio::ip::make_address(address), port};
}

void open_listener(boost::asio::ip::tcp::acceptor& acceptor,
                   const boost::asio::ip::tcp::endpoint& endpoint, bool no_delay) {
    try {
        acceptor.open(endpoint.protocol());
        close_on_exec(acceptor.native_handle());
        // Must precede bind, which is where the option takes effect.
        acceptor.set_option(boost::asio::socket_base::reuse_address(true));
        if (no_delay) {
            acceptor.set_option(boost::asio::ip::tcp::no_delay(true));
        }
        acceptor.bind(endpoint);
        acceptor.listen(kBacklog);
    } catch (...) {
        // The overload taking an error code does not throw, so the failure that led here is the
        // one rethrown, and the acceptor can be opened again.
        boost::system::error_code ignored;
        acceptor.close(ignored);
        throw;
    }
}

} // namespace QTX::veltra::detail
