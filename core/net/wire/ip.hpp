#pragma once

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <cstdint>
#include <string>
#include <vector>

struct ifaddrs;

// IPv4 helpers of the discovery and remote-bus code. Stateless, silent, never throwing: text
// that is no address gives 0.0.0.0 (the "none" address), an empty text or an empty list.
namespace QTX::zeroconf::ip {

// One discovered service instance, as the browser reports it.
struct service_info {
    std::string hostname;
    std::int32_t port = 0;
    boost::asio::ip::address_v4 address;
    std::string type;
    std::string name;
    // 1 when the service went away, 0 when it appeared.
    std::int32_t removed = 0;
};

bool is_valid(const service_info& info);

// Dotted-quad text to an address; 0.0.0.0 when the text is no IPv4 address.
boost::asio::ip::address_v4 make_address(const std::string& text);
bool is_address(const std::string& text);

// The first host address of the network.
boost::asio::ip::address_v4 make_gateway_address(const boost::asio::ip::network_v4& network);

// One network per running IPv4 interface address (loopback included), each holding the
// interface's own address with its prefix length. An interface whose netmask is not contiguous
// has no prefix length and is skipped.
std::vector<boost::asio::ip::network_v4> get_local_networks();
// The same over a list the caller obtained from getifaddrs.
std::vector<boost::asio::ip::network_v4> make_local_networks(const ifaddrs* list);

// This host's address on the peer's network, 0.0.0.0 (or the empty text) when none holds it.
boost::asio::ip::address_v4
get_address_on_network(const boost::asio::ip::address_v4& peer,
                       const std::vector<boost::asio::ip::network_v4>& networks);
boost::asio::ip::address_v4 get_address_on_network(const boost::asio::ip::address_v4& peer);
std::string get_address_on_network(const std::string& peer);

std::vector<std::string> get_local_addresses();

// A comma-separated address list; white space anywhere is dropped. A text not of that form
// gives an empty list; items that are no address are left out.
std::vector<boost::asio::ip::address_v4> make_address_list(const std::string& text);

// The first IPv4 address the host and service resolve to (blocks on the system resolver).
boost::asio::ip::address_v4 resolve_name(const std::string& host, const std::string& service);

} // namespace QTX::zeroconf::ip
