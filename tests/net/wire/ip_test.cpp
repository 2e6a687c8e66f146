#include "net/wire/ip.hpp"

#include <arpa/inet.h>
#include <deque>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <string>
#include <vector>

namespace {

namespace ip = QTX::zeroconf::ip;
using boost::asio::ip::address_v4;
using boost::asio::ip::network_v4;

TEST(AddressHelpers, ParsesDottedQuadsOnly) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"10.0.0.1", "10.0.0.1"},  {"192.168.1.254", "192.168.1.254"},
        {"0.0.0.0", "0.0.0.0"},    {"256.1.1.1", "0.0.0.0"},
        {"host.local", "0.0.0.0"}, {"", "0.0.0.0"},
        {"10.0.0.1 ", "0.0.0.0"},  {"::1", "0.0.0.0"},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(ip::make_address(text).to_string(), expected) << text;
        EXPECT_EQ(ip::is_address(text), expected != "0.0.0.0") << text;
    }
}

TEST(AddressHelpers, GatewayIsTheFirstHostOfTheNetwork) {
    EXPECT_EQ(ip::make_gateway_address(network_v4(address_v4({192, 168, 7, 23}), 24)).to_string(),
              "192.168.7.1");
    EXPECT_EQ(ip::make_gateway_address(network_v4(address_v4({10, 1, 2, 3}), 8)).to_string(),
              "10.0.0.1");
    EXPECT_EQ(ip::make_gateway_address(network_v4(address_v4({10, 1, 2, 3}), 0)).to_string(),
              "0.0.0.1");
}

TEST(AddressHelpers, FindsTheLocalAddressOnAPeersNetwork) {
    const std::vector<network_v4> networks{network_v4(address_v4({127, 0, 0, 1}), 8),
                                           network_v4(address_v4({192, 168, 1, 20}), 24)};
    const std::vector<std::pair<std::string, std::string>> cases{
        {"192.168.1.77", "192.168.1.20"}, {"127.5.5.5", "127.0.0.1"}, {"10.0.0.1", "0.0.0.0"}};
    for (const auto& [peer, expected] : cases) {
        EXPECT_EQ(ip::get_address_on_network(ip::make_address(peer), networks).to_string(),
                  expected)
            << peer;
    }
    const std::vector<network_v4> any{network_v4(address_v4({10, 9, 9, 9}), 0)};
    EXPECT_EQ(ip::get_address_on_network(ip::make_address("8.8.8.8"), any).to_string(), "10.9.9.9");
    EXPECT_TRUE(ip::get_address_on_network(ip::make_address("8.8.8.8"), {}).is_unspecified());
}

TEST(AddressHelpers, TextFormAnswersEmptyWithoutAMatch) {
    // The std::string argument picks the overload that takes no list of networks and works on
    // those of this host.
    EXPECT_EQ(ip::get_address_on_network(std::string("not an address")), "");
    EXPECT_EQ(ip::get_address_on_network(std::string("")), "");
    // This host always has a running loopback interface.
    EXPECT_EQ(ip::get_address_on_network(std::string("127.0.0.1")), "127.0.0.1");
}

TEST(AddressHelpers, ParsesAddressLists) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases{
        {" 10.0.0.1, 10.0.0.2 ", {"10.0.0.1", "10.0.0.2"}},
        {"10.0.0.1,bad,10.0.0.3", {"10.0.0.1", "10.0.0.3"}},
        {"10.0. 0.1", {"10.0.0.1"}},
        {"\t10.0.0.1\r\n,\v10.0.0.2\f", {"10.0.0.1", "10.0.0.2"}},
        {"0.0.0.0,10.0.0.4", {"10.0.0.4"}},
        {"host-a.local_x:1", {}},
        {"10.0.0.1;10.0.0.2", {}},
        {"10.0.0.1,", {}},
        {",10.0.0.1", {}},
        {"10.0.0.1,,10.0.0.2", {}},
        {"", {}},
        {"   ", {}},
        {"10.0.0.1 10.0.0.2", {}},
    };
    for (const auto& [text, expected] : cases) {
        std::vector<std::string> got;
        for (const auto& address : ip::make_address_list(text)) {
            got.push_back(address.to_string());
        }
        EXPECT_EQ(got, expected) << '"' << text << '"';
    }
}

// Host name and address stay set throughout, so the verdict changes only with the type and the
// name: both must be filled.
TEST(AddressHelpers, ServiceRecordNeedsTypeAndName) {
    ip::service_info info;
    info.hostname = "unit";
    info.address = address_v4({10, 0, 0, 5});
    info.type = "_kavrelmocap._tcp";
    EXPECT_FALSE(ip::is_valid(info));
    info.name = "unit 5";
    EXPECT_TRUE(ip::is_valid(info));
    info.type.clear();
    EXPECT_FALSE(ip::is_valid(info));
}

// An interface list as getifaddrs hands it over, built from plain records.
class fake_interfaces {
public:
    // Appends one record and links the one before it to it. The family changes only the tag of the
    // address; its bytes are still parsed as IPv4, which is enough for a record that has to be
    // skipped by its family.
    void add(const char* name, const char* address, const char* mask, unsigned flags,
             sa_family_t family = AF_INET) {
        // Growing a deque at its end leaves references to its elements valid, so the pointers
        // stored in earlier records hold. A vector could move its elements and leave them
        // dangling.
        auto& addr = sockaddrs_.emplace_back();
        addr.sin_family = family;
        inet_pton(AF_INET, address, &addr.sin_addr);
        auto& netmask = sockaddrs_.emplace_back();
        netmask.sin_family = AF_INET;
        inet_pton(AF_INET, mask, &netmask.sin_addr);
        auto& entry = entries_.emplace_back();
        // The field is not const, hence the cast. Only the pointer is stored, so the name must
        // outlive the list, as string literals do.
        entry.ifa_name = const_cast<char*>(name);
        entry.ifa_flags = flags;
        entry.ifa_addr = reinterpret_cast<sockaddr*>(&addr);
        entry.ifa_netmask = reinterpret_cast<sockaddr*>(&netmask);
        // The new record is last, so its predecessor sits at size - 2; the first record has none.
        // The ifa_next of the last record stays null from its value initialization and ends the
        // list.
        if (entries_.size() > 1) {
            entries_[entries_.size() - 2].ifa_next = &entry;
        }
    }
    ifaddrs* list() { return entries_.empty() ? nullptr : &entries_.front(); }
    ifaddrs& back() { return entries_.back(); }

private:
    // Holds two elements for each added interface, the address and then the mask; the records in
    // entries_ point into it.
    std::deque<sockaddr_in> sockaddrs_;
    std::deque<ifaddrs> entries_;
};

TEST(AddressHelpers, LocalNetworksSkipWhatCannotBeANetwork) {
    constexpr unsigned up = IFF_UP | IFF_RUNNING;
    fake_interfaces interfaces;
    interfaces.add("lo", "127.0.0.1", "255.0.0.0", up | IFF_LOOPBACK);
    interfaces.add("eth0", "192.168.1.20", "255.255.255.0", up);
    interfaces.add("odd", "10.1.1.1", "255.0.255.0", up); // a mask with a hole
    // Up but not running: one flag without the other is not enough for a network.
    interfaces.add("down", "10.2.2.2", "255.255.0.0", IFF_UP);
    interfaces.add("v6", "10.3.3.3", "255.255.0.0", up, AF_INET6);
    interfaces.add("nomask", "10.4.4.4", "255.255.0.0", up);
    // An interface may come without a mask; the record must then be skipped, not dereferenced.
    interfaces.back().ifa_netmask = nullptr;
    interfaces.add("wide", "172.16.0.9", "0.0.0.0", up);

    std::vector<std::string> got;
    for (const auto& network : ip::make_local_networks(interfaces.list())) {
        got.push_back(network.to_string());
    }
    // The order of the list is kept and so are the host bits. The zero mask of "wide" is
    // contiguous and counts as a /0 prefix, unlike the mask with a hole, which has no prefix
    // length.
    const std::vector<std::string> expected{"127.0.0.1/8", "192.168.1.20/24", "172.16.0.9/0"};
    EXPECT_EQ(got, expected);
    EXPECT_TRUE(ip::make_local_networks(nullptr).empty());
}

TEST(AddressHelpers, LocalAddressesIncludeLoopback) {
    const auto addresses = ip::get_local_addresses();
    EXPECT_NE(std::find(addresses.begin(), addresses.end(), "127.0.0.1"), addresses.end());
    // Both calls look at the interfaces separately, so the sizes agree only if no interface comes
    // or goes in between.
    EXPECT_EQ(addresses.size(), ip::get_local_networks().size());
}

TEST(AddressHelpers, ResolvesNamesToTheFirstIpv4Address) {
    EXPECT_EQ(ip::resolve_name("127.0.0.1", "80").to_string(), "127.0.0.1");
    // An empty service is accepted. A host may map localhost to ::1 as well; the IPv4 address is
    // the one wanted.
    EXPECT_EQ(ip::resolve_name("localhost", "").to_string(), "127.0.0.1");
    // An address that is IPv6 only resolves to nothing usable here.
    EXPECT_TRUE(ip::resolve_name("::1", "80").is_unspecified());
}

} // namespace
