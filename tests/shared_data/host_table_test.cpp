/*
 * Drives the hub's table of unit addresses by direct inserts and erases, by name lookup with a
 * resolver to fall back on, and by discovery. Each test builds its own hub, so no entry passes
 * from one test to another. The browsing tests hand the hub a fake DNS-SD through
 * set_discovery_backend before they call start_zeroconf, because the backend has to be in place
 * when browsing begins. Results are read back from get_hostname_map, the captured log, the
 * discovery signal or the list of questions the resolver stub was asked.
 */
#include "foundation/scoped_environment.hpp"
#include "net/discovery/fake_dns_sd.hpp"
#include "shared_data/hub_fixture.hpp"

#include <arpa/inet.h>
#include <boost/asio/ip/address_v4.hpp>
#include <cstdlib>
#include <gtest/gtest.h>
#include <optional>

namespace {

using namespace hub_test;
using namespace std::chrono_literals;
using boost::asio::ip::address_v4;
using boost::asio::ip::make_address_v4;
using QTX::zeroconf::ip::service_info;
using QTX::zeroconf::test::answer_mode;
using QTX::zeroconf::test::fake_dns_sd;
using test_support::scoped_environment;

// The address given here only fills the record. insert_host_address takes its key separately, so
// direct inserts name the address twice and must keep the two alike. Malformed address text makes
// make_address_v4 throw.
service_info unit(const std::string& hostname, const std::string& address, int port = 32076,
                  const std::string& name = "Unit", int removed = 0) {
    service_info info;
    info.hostname = hostname;
    info.port = port;
    info.address = make_address_v4(address);
    info.type = "_kavrelmocap._tcp.";
    info.name = name;
    info.removed = removed;
    return info;
}

// A resolver that knows a few names and remembers what it was asked.
struct resolver_stub {
    // Looked up by exact spelling, so a case must list the name just as the hub asks for it, with
    // ".local" and with its capitals.
    std::map<std::string, std::string> known;
    std::vector<std::pair<std::string, std::string>> asked;

    shared_data::name_resolver function() {
        return [this](const std::string& host, const std::string& service) {
            asked.emplace_back(host, service);
            const auto found = known.find(host);
            return found == known.end() ? address_v4() : make_address_v4(found->second);
        };
    }
};

TEST(HostTable, FindsAUnitByNameOnALocalNetworkElseResolvesItsLocalName) {
    // 127.0.0.0/8 is always one of this machine's networks; TEST-NET-2 is assumed not to be.
    ASSERT_TRUE(QTX::zeroconf::ip::get_address_on_network(make_address_v4("198.51.100.7"))
                    .is_unspecified());
    const struct {
        const char* name;
        const char* port;
        std::vector<service_info> table;
        std::map<std::string, std::string> known;
        const char* expected;
        std::optional<std::string> asked;
        std::optional<service_info> remembered;
    } cases[] = {
        {"unit7",
         "32076",
         {unit("UNIT7", "127.0.0.5")},
         {},
         "127.0.0.5",
         std::nullopt,
         std::nullopt},
        {"unit7",
         "32076",
         {unit("UNIT7", "198.51.100.7")},
         {{"unit7.local", "127.0.0.9"}},
         "127.0.0.9",
         "unit7.local",
         unit("unit7.local", "127.0.0.9", 32076, "", 0)},
        {"unit7.local",
         "not a port",
         {},
         {{"unit7.local", "127.0.0.9"}},
         "127.0.0.9",
         "unit7.local",
         unit("unit7.local", "127.0.0.9", 32076, "", 0)},
        {"Unit8",
         "32081",
         {},
         {{"Unit8.local", "127.0.0.8"}},
         "127.0.0.8",
         "Unit8.local",
         unit("Unit8.local", "127.0.0.8", 32081, "", 0)},
        {"ghost",
         "32076",
         {unit("UNIT7", "127.0.0.5")},
         {},
         "0.0.0.0",
         "ghost.local",
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " port " + c.port);
        auto hub = make_hub();
        resolver_stub resolver{c.known, {}};
        // Only the resolver is filled in: this test never starts browsing, so it needs no DNS-SD
        // calls.
        hub->set_discovery_backend({nullptr, {}, resolver.function()});
        for (const auto& entry : c.table) {
            hub->insert_host_address(entry.address, entry);
        }
        // Taken after the inserts and before the lookup, so that a difference in size can only
        // come from the lookup itself.
        const auto before = hub->get_hostname_map();

        EXPECT_EQ(hub->get_host_address(c.name, c.port), make_address_v4(c.expected));
        if (c.asked) {
            // An assertion that ends the test, because the next lines index the first question.
            ASSERT_EQ(resolver.asked.size(), 1u);
            EXPECT_EQ(resolver.asked[0].first, *c.asked);
            EXPECT_EQ(resolver.asked[0].second, c.port);
        } else {
            EXPECT_TRUE(resolver.asked.empty());
        }
        const auto after = hub->get_hostname_map();
        if (c.remembered) {
            EXPECT_EQ(after.size(), before.size() + 1);
            // The entry is keyed by the resolved address. If the lookup did not store it, at()
            // throws and the test fails here.
            const auto& entry = after.at(c.remembered->address);
            EXPECT_EQ(entry.hostname, c.remembered->hostname);
            EXPECT_EQ(entry.port, c.remembered->port);
            EXPECT_TRUE(entry.type.empty());
            EXPECT_TRUE(entry.name.empty());
            EXPECT_EQ(entry.removed, 0);
        } else {
            EXPECT_EQ(after.size(), before.size());
        }
    }
}

TEST(HostTable, InsertReplacesEveryFieldAndPinnedAddressesAreNeverErased) {
    auto hub = make_hub();
    hub->write_system_nvp("zeroconf_hostname", "10.0.0.1, 10.0.0.2");
    EXPECT_TRUE(hub->insert_host_address(make_address_v4("10.0.0.1"), unit("a", "10.0.0.1")));
    EXPECT_TRUE(hub->insert_host_address(make_address_v4("10.0.0.3"), unit("b", "10.0.0.3")));
    // The result tells whether the address was new, not whether the entry was stored: false here,
    // yet the new record takes the place of the old one.
    EXPECT_FALSE(hub->insert_host_address(make_address_v4("10.0.0.3"),
                                          unit("c", "10.0.0.3", 40000, "Other", 1)));
    const auto replaced = hub->get_hostname_map().at(make_address_v4("10.0.0.3"));
    EXPECT_EQ(replaced.hostname, "c");
    EXPECT_EQ(replaced.port, 40000);
    EXPECT_EQ(replaced.name, "Other");
    EXPECT_EQ(replaced.removed, 1);

    // For a pinned address the call reports success but leaves the entry in the table, as the
    // count on the next line shows.
    EXPECT_TRUE(hub->erase_host_address(make_address_v4("10.0.0.1")));
    EXPECT_EQ(hub->get_hostname_map().count(make_address_v4("10.0.0.1")), 1u);
    // Pinned but not in the table: still reported as erased.
    EXPECT_TRUE(hub->erase_host_address(make_address_v4("10.0.0.2")));
    EXPECT_TRUE(hub->erase_host_address(make_address_v4("10.0.0.3")));
    // An address that is not pinned is really removed, so erasing it a second time finds nothing
    // and gives false.
    EXPECT_FALSE(hub->erase_host_address(make_address_v4("10.0.0.3")));
    EXPECT_EQ(hub->get_hostname_map().size(), 1u);
}

TEST(HostTable, LogsOneHostNameFoundAtTwoAddresses) {
    auto hub = make_hub();
    log_capture log;
    hub->insert_host_address(make_address_v4("10.0.0.1"), unit("unit7", "10.0.0.1"));
    // The same unit announced again, and a unit without a name, are no news.
    hub->insert_host_address(make_address_v4("10.0.0.1"), unit("unit7", "10.0.0.1"));
    // Two addresses without a name must not be taken for one name found twice.
    hub->insert_host_address(make_address_v4("10.0.0.4"), unit("", "10.0.0.4"));
    hub->insert_host_address(make_address_v4("10.0.0.5"), unit("", "10.0.0.5"));
    EXPECT_TRUE(log.take().empty());

    // Names are compared without regard to case. The warning quotes the spelling that came last,
    // and gives the earlier address first.
    hub->insert_host_address(make_address_v4("10.0.0.2"), unit("UNIT7", "10.0.0.2"));
    const auto lines = log.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].severity, config_test::kWarn);
    EXPECT_EQ(lines[0].text, "host name \"UNIT7\" found at two addresses, 10.0.0.1 and 10.0.0.2");
    // Both stay: the table is a hint, a unit proves itself when it is connected.
    EXPECT_EQ(hub->get_hostname_map().size(), 4u);
}

// A renamed or erased address no longer answers to its old name.
TEST(HostTable, ANameLeavesWithItsAddress) {
    auto hub = make_hub();
    log_capture log;
    hub->insert_host_address(make_address_v4("10.0.0.1"), unit("unit7", "10.0.0.1"));
    hub->insert_host_address(make_address_v4("10.0.0.2"), unit("unit8", "10.0.0.2"));
    hub->insert_host_address(make_address_v4("10.0.0.1"), unit("unit9", "10.0.0.1"));
    hub->erase_host_address(make_address_v4("10.0.0.2"));
    hub->insert_host_address(make_address_v4("10.0.0.3"), unit("Unit7", "10.0.0.3"));
    hub->insert_host_address(make_address_v4("10.0.0.4"), unit("Unit8", "10.0.0.4"));
    EXPECT_TRUE(log.take().empty());
    // Shows that the rename also recorded the new name: UNIT9 now clashes with the unit9 at
    // 10.0.0.1.
    hub->insert_host_address(make_address_v4("10.0.0.5"), unit("UNIT9", "10.0.0.5"));
    const auto lines = log.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "host name \"UNIT9\" found at two addresses, 10.0.0.1 and 10.0.0.5");
}

// Each name is looked for among the others as it comes (the pinned addresses of a database
// come all at once as it opens); a walk of the table for each would take minutes here.
TEST(HostTable, ManyAddressesGoInLinearTime) {
    auto hub = make_hub();
    constexpr std::uint32_t count = 40000;
    const auto start = std::chrono::steady_clock::now();
    for (std::uint32_t i = 0; i < count; ++i) {
        const address_v4 address(0x0A000000u + i);
        hub->insert_host_address(address, unit(address.to_string(), address.to_string()));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    EXPECT_EQ(hub->get_hostname_map().size(), count);
}

TEST(HostTable, DiscoveryRecordsAppearancesAndAnnouncesNamedServices) {
    auto hub = make_hub();
    std::vector<service_info> announced;
    // The list has no lock and is read right after the callbacks, so the test relies on the signal
    // being delivered before zeroconf_discover_callback returns.
    hub->discovery_signal.connect([&](service_info info) { announced.push_back(info); });

    // A removal is announced to the listeners but puts no entry in the table.
    hub->zeroconf_discover_callback(unit("gone", "10.0.0.1", 32076, "Unit 1", 1));
    // A service with an empty name goes into the table but is not announced.
    hub->zeroconf_discover_callback(unit("quiet", "10.0.0.2", 32076, ""));
    hub->zeroconf_discover_callback(unit("nowhere", "0.0.0.0", 32076, "Unit 3"));

    const auto table = hub->get_hostname_map();
    EXPECT_EQ(table.count(make_address_v4("10.0.0.1")), 0u);
    EXPECT_EQ(table.at(make_address_v4("10.0.0.2")).hostname, "quiet");
    EXPECT_EQ(table.at(address_v4()).hostname, "nowhere");
    ASSERT_EQ(announced.size(), 2u);
    EXPECT_EQ(announced[0].hostname, "gone");
    EXPECT_EQ(announced[0].removed, 1);
    EXPECT_EQ(announced[1].hostname, "nowhere");
}

// Only the exact text "0" in the environment stops browsing, and it leaves the setting unwritten;
// "00", an empty value and an unset variable all browse. A start that browses also settles
// "use_remote_bus": a missing value, "abc" and " 3" become "1", while "0" and "-2" stay as they
// are. A stored "0" does not prevent browsing.
TEST(HostTable, StartsBrowsingUnlessTheEnvironmentSaysExactlyZero) {
    const struct {
        const char* environment;
        std::optional<std::string> setting;
        bool browses;
        std::optional<std::string> setting_after;
    } cases[] = {
        {"0", std::nullopt, false, std::nullopt},
        {"1", std::nullopt, true, "1"},
        {"00", "abc", true, "1"},
        {"", "0", true, "0"},
        {nullptr, "-2", true, "-2"},
        {nullptr, " 3", true, "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.environment ? std::string("\"") + c.environment + "\"" : "unset");
        scoped_environment environment("VELTRA_ENABLE_REMOTE_BUS", c.environment);
        // Declared before the hub and so destroyed after it, which keeps the fake alive while the
        // hub shuts its browser down.
        fake_dns_sd fake;
        auto hub = make_hub();
        hub->set_discovery_backend({&fake_dns_sd::calls(), {300ms, 300ms, 2s}, {}});
        if (c.setting) {
            hub->write_system_nvp("use_remote_bus", *c.setting);
        }
        hub->start_zeroconf();
        if (c.browses) {
            EXPECT_TRUE(fake.wait_for_browse(10s));
            EXPECT_EQ(fake.browsed_type(), "_kavrelmocap._tcp");
        } else {
            EXPECT_EQ(fake.handles_given(), 0u);
        }
        std::string after;
        // The result of the read tells a setting that was never written from one that holds a
        // value.
        const bool found = hub->read_system_nvp("use_remote_bus", after);
        EXPECT_EQ(found, c.setting_after.has_value());
        if (found && c.setting_after) {
            EXPECT_EQ(after, *c.setting_after);
        }
    }
}

TEST(HostTable, ABrowsedUnitReachesTheTableAndTheListenersOnTheBrowsersThread) {
    scoped_environment environment("VELTRA_ENABLE_REMOTE_BUS", nullptr);
    fake_dns_sd fake;
    // DNS-SD hands over ports in network byte order, hence htons; the table must show 32077 again.
    // The trailing dot of the host is dropped before the address query, and ".local" is gone from
    // the stored name.
    fake.set_resolve("Unit 7", {answer_mode::answer, "unit-7.local.", htons(32077)});
    fake.set_query("unit-7.local", {answer_mode::answer, {127, 0, 0, 7}});
    auto hub = make_hub();
    hub->set_discovery_backend({&fake_dns_sd::calls(), {300ms, 300ms, 2s}, {}});

    // The listener runs on another thread than the test, so everything it writes is read under
    // this mutex.
    std::mutex mutex;
    std::vector<service_info> announced;
    std::thread::id announcing_thread;
    hub->discovery_signal.connect([&](service_info info) {
        std::lock_guard lock(mutex);
        announced.push_back(info);
        announcing_thread = std::this_thread::get_id();
    });
    hub->start_zeroconf();
    ASSERT_TRUE(fake.wait_for_browse(10s));
    ASSERT_TRUE(
        fake.post_browse(kDNSServiceFlagsAdd, 1, 0, "Unit 7", "_kavrelmocap._tcp.", "local."));
    ASSERT_TRUE(wait_for([&] {
        std::lock_guard lock(mutex);
        return !announced.empty();
    }));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(announced[0].hostname, "unit-7");
        EXPECT_NE(announcing_thread, std::this_thread::get_id());
    }
    // Read without a further wait: the entry has to be in the table by the time the listeners hear
    // of the unit.
    const auto entry = hub->get_hostname_map().at(make_address_v4("127.0.0.7"));
    EXPECT_EQ(entry.hostname, "unit-7");
    EXPECT_EQ(entry.port, 32077);
    // Found by name without asking any resolver: loopback is a local network.
    EXPECT_EQ(hub->get_host_address("Unit-7", "32077"), make_address_v4("127.0.0.7"));

    // A second start replaces the browser: the first one's handles are all given back.
    hub->start_zeroconf();
    // Polled, since the handles may be given back after start_zeroconf has returned.
    ASSERT_TRUE(wait_for([&] { return fake.handles_released() >= 1; }));
}

} // namespace
