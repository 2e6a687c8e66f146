#include "net/wire/ip.hpp"

#include <arpa/inet.h>
#include <bit>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <ifaddrs.h>
#include <memory>
#include <net/if.h>
#include <netinet/in.h>
#include <optional>

namespace QTX::zeroconf::ip {

using boost::asio::ip::address_v4;
using boost::asio::ip::network_v4;

bool is_valid(const service_info& info) {
    return !info.type.empty() && !info.name.empty();
}

address_v4 make_address(const std::string& text) {
    in_addr parsed{};
    if (::inet_pton(AF_INET, text.c_str(), &parsed) != 1) {
        return {};
    }
    return address_v4(ntohl(parsed.s_addr));
}

bool is_address(const std::string& text) {
    return !make_address(text).is_unspecified();
}

address_v4 make_gateway_address(const network_v4& network) {
    const auto base = network.address().to_uint() & network.netmask().to_uint();
    return address_v4(base + 1);
}

namespace {

std::uint32_t ipv4_of(const sockaddr* address) {
    return ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr);
}

// The prefix length of a contiguous netmask; none for a mask with a hole in it.
std::optional<unsigned short> prefix_length(std::uint32_t mask) {
    const auto ones = std::countl_one(mask);
    if (std::countr_zero(mask) + ones != 32) {
        return std::nullopt;
    }
    return static_cast<unsigned short>(ones);
}

} // namespace

std::vector<network_v4> make_local_networks(const ifaddrs* list) {
    std::vector<network_v4> networks;
    for (auto* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_netmask == nullptr ||
            entry->ifa_addr->sa_family != AF_INET || (entry->ifa_flags & IFF_RUNNING) == 0) {
            continue;
        }
        const auto prefix = prefix_length(ipv4_of(entry->ifa_netmask));
        if (!prefix) {
            continue;
        }
        // The interface's own address is stored, not the network's base, because
        // get_address_on_network returns it as the unit's address.
        networks.emplace_back(address_v4(ipv4_of(entry->ifa_addr)), *prefix);
    }
    return networks;
}

std::vector<network_v4> get_local_networks() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return {};
    }
    const std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owner(list, &::freeifaddrs);
    return make_local_networks(list);
}

address_v4 get_address_on_network(const address_v4& peer, const std::vector<network_v4>& networks) {
    for (const auto& network : networks) {
        const auto mask = network.netmask().to_uint();
        // The first match in list order wins, even when a later network has a longer prefix.
        if ((peer.to_uint() & mask) == (network.address().to_uint() & mask)) {
            return network.address();
        }
    }
    return {};
}

address_v4 get_address_on_network(const address_v4& peer) {
    return get_address_on_network(peer, get_local_networks());
}

namespace {

// Dotted-quad text; empty should the conversion ever fail, so no helper throws.
std::string to_text(const address_v4& address) {
    boost::system::error_code error;
    auto text = address.to_string(error);
    return error ? std::string() : text;
}

} // namespace

std::string get_address_on_network(const std::string& peer) {
    const auto address = make_address(peer);
    if (address.is_unspecified()) {
        return {};
    }
    const auto local = get_address_on_network(address);
    return local.is_unspecified() ? std::string() : to_text(local);
}

std::vector<std::string> get_local_addresses() {
    std::vector<std::string> addresses;
    for (const auto& network : get_local_networks()) {
        if (auto text = to_text(network.address()); !text.empty()) {
            addresses.push_back(std::move(text));
        }
    }
    return addresses;
}

namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_item_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == ':';
}

} // namespace

std::vector<address_v4> make_address_list(const std::string& text) {
    // Starts with one empty item so that back() is valid. An empty text, a doubled comma or a
    // trailing comma leaves an item empty and voids the whole list.
    std::vector<std::string> items(1);
    for (const char c : text) {
        if (is_blank(c)) {
            continue;
        }
        if (c == ',') {
            if (items.back().empty()) {
                return {};
            }
            items.emplace_back();
        } else if (is_item_char(c)) {
            items.back().push_back(c);
        } else {
            return {};
        }
    }
    if (items.back().empty()) {
        return {};
    }
    std::vector<address_v4> addresses;
    for (const auto& item : items) {
        if (const auto address = make_address(item); !address.is_unspecified()) {
            addresses.push_back(address);
        }
    }
    return addresses;
}

// Blocks the calling thread until the lookup ends. The first IPv4 result is taken; a name with
// IPv6 results alone gives the unspecified address, like a failed lookup.
address_v4 resolve_name(const std::string& host, const std::string& service) {
    boost::asio::io_context context;
    boost::asio::ip::tcp::resolver resolver(context);
    boost::system::error_code error;
    const auto results = resolver.resolve(host, service, error);
    if (error) {
        return {};
    }
    for (const auto& entry : results) {
        const auto address = entry.endpoint().address();
        if (address.is_v4()) {
            return address.to_v4();
        }
    }
    return {};
}

} // namespace QTX::zeroconf::ip
