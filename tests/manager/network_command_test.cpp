/*
 * Exercises the manager's network commands: listing and storing Wi-Fi networks, listing discovered
 * hosts and finding a location from an address. The Wi-Fi tests put a fake sudo first on PATH, so
 * a scan returns a fixed text, and compare the listing with table wifi in a copy of the template
 * database. The geocoding tests build on the same fixture and point the setting "geocode" at a
 * local HTTP server. Tests that need storage call open_database() first, and the others show what
 * works without it. Environment variables carry the fake setup, so TearDown restores or removes
 * them for the tests that follow.
 */
#include "configuration/database.hpp"
#include "manager_fixture.hpp"
#include "net/http/test_http_server.hpp"
#include "shared_data/shared_data.hpp"

#include <cstdlib>
#include <future>
#include <gmock/gmock.h>
#include <string_view>
#include <thread>

namespace {

using manager_test::manager_fixture;
using line = config_test::log_capture::line;
using config_test::kError;
using config_test::kWarn;
using QTX::veltra::database;
using QTX::veltra::lua_wifi;
using QTX::veltra::test::reply_kind;
using QTX::veltra::test::test_http_server;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAre;
namespace fs = std::filesystem;

// The networks of the fake tool's scan output, in its order.
constexpr const char* kStudio = "00:11:22:33:44:55";
// The second network of the scan, so it is item [1] of a full listing.
constexpr const char* kCafe = "de:ad:be:ef:00:01";

// One row of table wifi as stored.
struct stored_row {
    // Expected to count from 1 in the order the networks were first stored, and to stay the same
    // when a row is updated.
    int key;
    std::string hwid;
    std::string essid;
    std::string password;
    int active;
    // Compares every field, which lets EXPECT_EQ work on whole vectors of rows.
    bool operator==(const stored_row&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and prints readable rows when a comparison
// fails.
void PrintTo(const stored_row& r, std::ostream* out) {
    *out << "{" << r.key << ", " << r.hwid << ", " << r.essid << ", " << r.password << ", "
         << r.active << "}";
}

// What a listing shows of one network.
struct listed {
    std::string hwid;
    std::string essid;
    // Only whether a password is stored; a listing must not carry the password itself.
    bool has_password;
    int active;
    int type;
    int channel;
    bool operator==(const listed&) const = default;
};

void PrintTo(const listed& l, std::ostream* out) {
    *out << "{" << l.hwid << ", " << l.essid << ", " << l.has_password << ", " << l.active << ", "
         << l.type << ", " << l.channel << "}";
}

// A manager with the template database, whose Wi-Fi scans go to the fake sudo first on PATH.
class network_commands : public manager_fixture {
protected:
    void SetUp() override {
        // Has to come first, because root, used below for the scan note, belongs to the base
        // fixture.
        manager_fixture::SetUp();
        const char* path = std::getenv("PATH");
        // Copied into a string at once, as the setenv that follows can invalidate the pointer from
        // getenv. An unset PATH is kept as an empty one.
        saved_path = path != nullptr ? path : "";
        const std::string wifi = VELTRA_TEST_DATA_DIR "/net/wifi";
        ::setenv("PATH", (wifi + "/bin:" + saved_path).c_str(), 1);
        ::setenv("VELTRA_FAKE_SUDO_OUTPUT", (wifi + "/scan_output.txt").c_str(), 1);
        // The fake tool is told to write its arguments here, so the file's existence shows that a
        // scan was started.
        scan_note = root / "scan-arguments";
        ::setenv("VELTRA_FAKE_SUDO_ARGS", scan_note.c_str(), 1);
    }
    void TearDown() override {
        ::setenv("PATH", saved_path.c_str(), 1);
        // Includes the variables that only some tests set. The environment belongs to the whole
        // process, so a leftover "hang" mode would stall the scans of later tests.
        for (const char* name : {"VELTRA_FAKE_SUDO_OUTPUT", "VELTRA_FAKE_SUDO_ARGS",
                                 "VELTRA_FAKE_SUDO_MODE", "SSL_CERT_FILE"}) {
            ::unsetenv(name);
        }
        manager_fixture::TearDown();
    }

    void open_database() {
        // copy_file throws when the target exists, so a test can call this only once.
        fs::copy_file(VELTRA_USER_DB_TEMPLATE, data / "user.db");
        ASSERT_TRUE(core->command_open_database("user.db"));
        // Discards the log lines from opening, so that later checks on the log see only the
        // command under test.
        capture->take();
    }
    // The table as another connection to the file sees it.
    std::vector<stored_row> stored() {
        // Reads the file through a connection of its own, so the rows are what was really written
        // and not something the manager holds in memory.
        database db;
        EXPECT_TRUE(db.open((data / "user.db").string()));
        std::vector<stored_row> rows;
        database::statement query(db, "SELECT key,hwid,essid,password,active FROM wifi;");
        for (auto row = query.begin(); row != query.end(); ++row) {
            // The column numbers follow the order of the SELECT above and have to change together
            // with it.
            rows.push_back({row->get<int>(0), row->get<std::string>(1), row->get<std::string>(2),
                            row->get<std::string>(3), row->get<int>(4)});
        }
        return rows;
    }
    // Changes the file behind the manager's back, through a separate connection.
    void execute(const std::string& sql) {
        database db;
        ASSERT_TRUE(db.open((data / "user.db").string()));
        std::string out;
        ASSERT_TRUE(db.execute_sql(sql, out));
    }
    std::vector<listed> listing() {
        std::vector<listed> found;
        // A null list, which the command returns when there is nothing to show, becomes an empty
        // vector.
        if (const auto list = core->command_wifi_list()) {
            for (const lua_wifi& w : list->items) {
                // Key and signal must read 0 in every entry, even for a network that has a stored
                // row with a key of its own.
                EXPECT_EQ(w.key, 0);
                EXPECT_EQ(w.signal, 0);
                found.push_back({w.hwid, w.essid, w.has_password, w.active, w.type, w.channel});
            }
        }
        return found;
    }
    // True when a scan ran since the last call.
    bool scanned() {
        const bool ran = fs::exists(scan_note);
        // Removing the note resets the check, so each call reports only scans since the one
        // before. Removing a file that is not there is no error.
        fs::remove(scan_note);
        return ran;
    }

    std::string saved_path;
    fs::path scan_note;
};

TEST_F(network_commands, a_listing_says_whether_a_password_is_stored_and_never_what_it_is) {
    open_database();
    EXPECT_TRUE(core->command_set_wifi(kStudio, "Studio Floor", "s3cret-studio"));
    // Stands for every access point of the network.
    EXPECT_TRUE(core->command_set_wifi("Any", "Cafe  Guest", "s3cret-cafe"));
    // Stored but absent from the scan, so it must not show up in the listing: the scan decides
    // which networks are listed.
    EXPECT_TRUE(core->command_set_wifi("Any", "Elsewhere", "s3cret-elsewhere"));

    // The studio matches by its exact address and the cafe through the "Any" row. The two spaces
    // in "Cafe  Guest" have to survive the parsing of the scan for the names to match.
    EXPECT_EQ(listing(), (std::vector<listed>{{kStudio, "Studio Floor", true, 1, 2, 6},
                                              {kCafe, "Cafe  Guest", true, 1, 2, 1}}));
    // Neither the list document nor the values reach a password.
    const reply r = run("local l = manager:get_wifi_list() local w = l.items[1] "
                        "return tostring(l), w.password, w.has_password");
    EXPECT_EQ(r.status, 0) << r.text;
    // Covers the printed list as well as the values, since tostring(l) is part of the text.
    EXPECT_THAT(r.text, Not(HasSubstr("s3cret")));
    // The leading newline separates the list document from the two values after it: password is
    // nil and has_password is true.
    EXPECT_THAT(r.text, HasSubstr("\nnil\ntrue\n"));
    // They are stored as given, for the unit's own use.
    EXPECT_EQ(stored()[0].password, "s3cret-studio");
    // An empty log also means that no password was written there.
    EXPECT_THAT(capture->take(), IsEmpty());
}

TEST_F(network_commands, stored_networks_are_replaced_added_and_switched_off) {
    open_database();
    // These two calls create the rows with keys 1 and 2 that the comparisons below expect.
    ASSERT_TRUE(core->command_set_wifi(kStudio, "Studio Floor", "one"));
    ASSERT_TRUE(core->command_set_wifi(kCafe, "Cafe  Guest", "two"));
    // A known pair keeps its row and its key; other rows keep their flags.
    ASSERT_TRUE(core->command_set_wifi(kStudio, "Studio Floor", "three"));
    EXPECT_EQ(stored(), (std::vector<stored_row>{{1, kStudio, "Studio Floor", "three", 1},
                                                 {2, kCafe, "Cafe  Guest", "two", 1}}));
    // An empty hardware address switches every network off, whatever else is given.
    ASSERT_TRUE(core->command_set_wifi("", "Studio Floor", "ignored"));
    // Only the flags drop to 0. Passwords and keys stay, and "ignored" is stored nowhere.
    EXPECT_EQ(stored(), (std::vector<stored_row>{{1, kStudio, "Studio Floor", "three", 0},
                                                 {2, kCafe, "Cafe  Guest", "two", 0}}));
    EXPECT_EQ(listing(), (std::vector<listed>{{kStudio, "Studio Floor", true, 0, 2, 6},
                                              {kCafe, "Cafe  Guest", true, 0, 2, 1}}));
    // A stored empty password is no password.
    ASSERT_TRUE(core->command_set_wifi(kCafe, "Cafe  Guest", ""));
    // Storing the cafe again also switches it back on, so active is 1 while has_password turns
    // false.
    EXPECT_EQ(listing()[1], (listed{kCafe, "Cafe  Guest", false, 1, 2, 1}));

    EXPECT_TRUE(core->command_reset_wifi());
    EXPECT_THAT(stored(), IsEmpty());
    // After the reset the networks are still listed, because they come from the scan. Only the
    // stored details are gone.
    EXPECT_EQ(listing(), (std::vector<listed>{{kStudio, "Studio Floor", false, 0, 2, 6},
                                              {kCafe, "Cafe  Guest", false, 0, 2, 1}}));
    EXPECT_THAT(capture->take(), IsEmpty());
}

TEST_F(network_commands, without_a_database_only_the_scan_is_listed) {
    // Storing needs an open database and fails without one, whereas a reset has nothing to clear
    // and succeeds. Neither logs anything.
    EXPECT_FALSE(core->command_set_wifi(kStudio, "Studio Floor", "one"));
    EXPECT_TRUE(core->command_reset_wifi());
    EXPECT_EQ(listing(), (std::vector<listed>{{kStudio, "Studio Floor", false, 0, 2, 6},
                                              {kCafe, "Cafe  Guest", false, 0, 2, 1}}));
    EXPECT_THAT(capture->take(), IsEmpty());
}

TEST_F(network_commands, a_database_error_is_logged_and_nothing_is_joined) {
    open_database();
    ASSERT_TRUE(core->command_set_wifi(kStudio, "Studio Floor", "one"));
    // The table vanishes while the manager has the file open, so each later statement on it fails.
    execute("DROP TABLE wifi;");
    EXPECT_FALSE(core->command_set_wifi(kCafe, "Cafe  Guest", "two"));
    // The reset reports success even though its statement fails; the failure shows only in the
    // log.
    EXPECT_TRUE(core->command_reset_wifi());
    EXPECT_EQ(listing(), (std::vector<listed>{{kStudio, "Studio Floor", false, 0, 2, 6},
                                              {kCafe, "Cafe  Guest", false, 0, 2, 1}}));
    // Each line names the file.
    const line failed{kError, "user database \"" + (data / "user.db").string() +
                                  "\" failed, no such table: wifi"};
    // One line for each failed access: the store, the reset and the listing that tried to join the
    // table.
    EXPECT_EQ(capture->take(), (std::vector<line>{failed, failed, failed}));
}

TEST_F(network_commands, a_scan_is_kept_for_its_time_to_live_and_joined_every_time) {
    open_database();
    // The first listing has no scan to reuse and must start one. The scanned() call after it
    // clears the note for the next check.
    EXPECT_EQ(listing().size(), 2u);
    EXPECT_TRUE(scanned());
    // A password stored meanwhile shows in the next listing, from the same scan.
    ASSERT_TRUE(core->command_set_wifi(kCafe, "Cafe  Guest", "two"));
    EXPECT_EQ(listing()[1], (listed{kCafe, "Cafe  Guest", true, 1, 2, 1}));
    EXPECT_FALSE(scanned());

    // A time to live of 0 (or not a number, which is 300) decides from the next listing on.
    ASSERT_TRUE(core->command_set_default("wifi_scan_ttl", "0"));
    // With a time to live of 0 each listing scans again, which is why the pair of checks is
    // repeated.
    EXPECT_EQ(listing().size(), 2u);
    EXPECT_TRUE(scanned());
    EXPECT_EQ(listing().size(), 2u);
    EXPECT_TRUE(scanned());
    ASSERT_TRUE(core->command_set_default("wifi_scan_ttl", "soon"));
    EXPECT_EQ(listing().size(), 2u);
    // "soon" counts as 300, so the scan made by the last listing under the old setting is still
    // fresh enough to be used.
    EXPECT_FALSE(scanned());
}

TEST_F(network_commands, no_network_in_range_lists_nil_and_scans_again) {
    ::setenv("VELTRA_FAKE_SUDO_MODE", "refuse", 1);
    // With the tool refusing there is no network to list, and Lua receives nil instead of an empty
    // list.
    EXPECT_EQ(run("return manager:get_wifi_list()").text, "nil\n");
    EXPECT_TRUE(scanned());
    // An empty result is not kept: the next listing scans again.
    ::unsetenv("VELTRA_FAKE_SUDO_MODE");
    EXPECT_EQ(listing().size(), 2u);
    EXPECT_TRUE(scanned());
}

// A stop reaches a scan whose tool never ends: the listing gives up at once instead of holding
// the core thread, and with it the stop, until the scan's own limit.
TEST_F(network_commands, a_quit_ends_a_scan_that_never_ends) {
    ::setenv("VELTRA_FAKE_SUDO_MODE", "hang", 1);
    // Needs a thread of its own because the call blocks in the scan. Without the explicit launch
    // policy it might not start before get(), and the loop below would wait in vain.
    auto listing = std::async(std::launch::async, [this] { return core->command_wifi_list(); });
    // One deadline for both waits, so the test cannot take more than about 20 seconds to decide.
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Waits until the fake tool has written its note. Quitting earlier could stop the command
    // before the scan began and would not test the interruption.
    while (!fs::exists(scan_note) && std::chrono::steady_clock::now() < bound) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(fs::exists(scan_note));
    ASSERT_TRUE(core->command_quit());
    ASSERT_EQ(listing.wait_until(bound), std::future_status::ready);
    // A scan that was cut short gives no list at all.
    EXPECT_EQ(listing.get(), nullptr);
}

TEST_F(network_commands, the_discovered_hosts_are_listed) {
    EXPECT_EQ(run("return manager:get_zeroconf_list()").text, "nil\n");
    // The hosts are put straight into the shared data, so the test needs no discovery traffic on
    // the network.
    auto& hub = *core->get_shared_data();
    for (const auto& [address, host, port] :
         {std::tuple{"10.1.2.3", "unit7", 32076}, std::tuple{"10.1.2.4", "unit8", 32100}}) {
        QTX::zeroconf::ip::service_info info;
        info.hostname = host;
        info.name = std::string("Unit ") + host;
        info.type = "_kavrelmocap._tcp.";
        info.port = port;
        info.address = boost::asio::ip::make_address_v4(address);
        // Each host is entered under its address, so the two need different ones to appear as two
        // units.
        hub.insert_host_address(info.address, info);
    }
    const auto list = core->command_zeroconf_list();
    ASSERT_NE(list, nullptr);
    std::vector<std::string> shown;
    for (const auto& unit : list->items) {
        shown.push_back(unit.name + "|" + unit.hostname + "|" + unit.address + "|" +
                        std::to_string(unit.port));
    }
    EXPECT_THAT(shown, UnorderedElementsAre("Unit unit7|unit7|10.1.2.3|32076",
                                            "Unit unit8|unit8|10.1.2.4|32100"));
}

// A geocoding service on loopback behind TLS, under a throwaway authority that the process
// trusts (or, when asked, one it does not).
class geocoding : public network_commands {
protected:
    void SetUp() override {
        network_commands::SetUp();
        // The certificate is issued for "localhost", so the URL that serve() builds has to use
        // that name and not an IP address.
        certificates = QTX::veltra::test::make_test_certificates({"localhost"});
        authority = root / "authority.pem";
        // The temporary stream closes at the end of the statement, so the file is complete before
        // anything reads it as the trusted authority.
        std::ofstream(authority) << certificates.authority;
        ::setenv("SSL_CERT_FILE", authority.c_str(), 1);
    }
    // Starts a server and points the setting "geocode" at it. The caller has to hold the returned
    // pointer for as long as lookups are expected to reach the server.
    std::unique_ptr<test_http_server> serve(const std::string& answer,
                                            reply_kind kind = reply_kind::ok, bool tls = true) {
        auto server =
            std::make_unique<test_http_server>(kind, answer, tls ? &certificates : nullptr);
        // Set only after the server exists, because the port comes from it. The address is a
        // prefix ending in "q=" to which the encoded query is appended.
        core->command_set_default("geocode", std::string(tls ? "https" : "http") + "://localhost:" +
                                                 std::to_string(server->port()) + "/geocode/?q=");
        return server;
    }
    // Latitude, longitude and elevation, in that order.
    std::vector<double> where() { return core->get_shared_data()->get_location(); }
    // The location as saved in the preferences, which also holds the address text that the bare
    // coordinates lack.
    QTX::veltra::lua_location chosen() { return core->command_get_preference()->location; }

    QTX::veltra::test::test_certificates certificates;
    fs::path authority;
};

// The name and the address differ on purpose, so a test can tell which of the two was used.
constexpr const char* kAnswer =
    R"(<?xml version="1.0"?><geocode><location><name>Harbour</name>)"
    R"(<address>1 Quay Street</address><point><latitude>53.55</latitude>)"
    R"(<longitude>9.99</longitude><elevation>6</elevation></point></location></geocode>)";

TEST_F(geocoding, typed_coordinates_set_the_location_without_asking_anyone) {
    open_database();
    const auto server = serve(kAnswer);
    EXPECT_TRUE(core->command_geocode_address("47.6 -122.3", ""));
    // The elevation is 0 when only two numbers are typed.
    EXPECT_EQ(where(), (std::vector<double>{47.6, -122.3, 0}));
    // The preference keeps the text as typed, while the stored place is named with the formatted
    // numbers "47.6, -122.3, 0".
    EXPECT_EQ(chosen().address, "47.6 -122.3");
    EXPECT_EQ(chosen().active, 1);

    // Spaces around the text and a tab between the numbers are accepted, and the third number is
    // the elevation.
    EXPECT_TRUE(core->command_geocode_address(" 10.25 20.5\t300 ", "Roof"));
    EXPECT_EQ(where(), (std::vector<double>{10.25, 20.5, 300}));
    // The server runs only to prove that it is never asked.
    EXPECT_THAT(server->requests(), IsEmpty());
    // Stored under the caller's name, or else under the coordinates themselves.
    std::vector<std::string> names;
    const auto places = core->command_location_list();
    for (const auto& place : places->items) {
        names.push_back(place.name);
    }
    EXPECT_THAT(names, UnorderedElementsAre("47.6, -122.3, 0", "Roof"));
}

TEST_F(geocoding, an_address_is_looked_up_over_tls) {
    open_database();
    const auto server = serve(kAnswer);
    EXPECT_TRUE(core->command_geocode_address("1 Quay Street, Hamburg", "Harbour Lab"));
    const auto seen = server->requests();
    ASSERT_EQ(seen.size(), 1u);
    // The query is form-encoded: a space becomes "+" and the comma "%2C".
    EXPECT_EQ(seen[0].target, "/geocode/?q=1+Quay+Street%2C+Hamburg");
    EXPECT_EQ(where(), (std::vector<double>{53.55, 9.99, 6}));
    // Stored with the caller's name, which also stands for the address.
    EXPECT_EQ(chosen().address, "Harbour Lab");
    const auto stored = core->command_location_list();
    ASSERT_NE(stored, nullptr);
    // One lookup must add exactly one place, named by the caller and placed by the answer.
    ASSERT_EQ(stored->items.size(), 1u);
    EXPECT_EQ(stored->items[0].name, "Harbour Lab");
    EXPECT_DOUBLE_EQ(stored->items[0].latitude, 53.55);

    // Without a name the answer's address is taken.
    EXPECT_TRUE(core->command_geocode_address("Quay", ""));
    // The address element of the answer is used, not its name "Harbour".
    EXPECT_EQ(chosen().address, "1 Quay Street");
}

TEST_F(geocoding, coordinates_out_of_range_are_looked_up_as_an_address) {
    const auto server = serve(kAnswer);
    EXPECT_TRUE(core->command_geocode_address("95 10 0", "Odd"));
    // 95 is no latitude, so the attempt to read the text as coordinates leaves one warning before
    // the lookup starts.
    EXPECT_EQ(capture->take(),
              (std::vector<line>{{kWarn, R"(location(95, 10, 0), failed )"
                                         R"(precondition "-90 < latitude < 90")"}}));
    ASSERT_EQ(server->requests().size(), 1u);
    EXPECT_EQ(server->requests()[0].target, "/geocode/?q=95+10+0");
    // The position comes from the answer, and no part of "95 10 0" ends up in it.
    EXPECT_EQ(where(), (std::vector<double>{53.55, 9.99, 6}));
}

TEST_F(geocoding, without_a_configured_service_the_log_names_the_setting) {
    // With a built-in service a missing setting would not be an error, so the test does not apply
    // to such a build.
    if (!std::string_view(VELTRA_GEOCODE_HOST).empty()) {
        GTEST_SKIP() << "this build has a built-in geocoding service";
    }
    open_database();
    const std::vector<double> before = where();
    const std::string said = "no geocoding service is configured; the setting \"geocode\" names "
                             "one (a prefix such as https://host/geocode/?q=)";
    // Unset, then set to nothing.
    for (const bool set_empty : {false, true}) {
        SCOPED_TRACE(set_empty ? "empty setting" : "no setting");
        if (set_empty) {
            ASSERT_TRUE(core->command_set_default("geocode", ""));
            // Drops anything that changing the setting logged, because the next check compares the
            // complete output.
            capture->take();
        }
        // This test never calls serve(), so the first round runs with the setting really unset.
        EXPECT_FALSE(core->command_geocode_address("1 Quay Street, Hamburg", ""));
        EXPECT_EQ(capture->take(), (std::vector<line>{{kError, said}}));
        EXPECT_EQ(where(), before);
    }
    // Typed coordinates need no service.
    EXPECT_TRUE(core->command_geocode_address("47.6 -122.3", ""));
}

TEST_F(geocoding, failures_leave_the_location_alone) {
    const std::vector<double> before = where();
    const std::string failed = "failed to read from remote geocode database";
    const struct {
        const char* name;
        const char* answer;
        reply_kind kind;
        bool tls;
        // Whether SSL_CERT_FILE names the authority behind the server's certificate. Otherwise it
        // names a file that is not created.
        bool trusted;
        // Requests that reach the server. A rejected certificate or a plain service gives 0,
        // because the connection fails before any request is sent.
        std::size_t requests;
        // Empty for an answer that names no place: the command still returns false, but it logs
        // nothing.
        std::vector<line> lines;
    } cases[] = {
        {"certificate of an authority nobody trusts",
         kAnswer,
         reply_kind::ok,
         true,
         false,
         0,
         {{kError, failed}}},
        // Requests demand TLS: a plain service is never asked.
        {"plain service", kAnswer, reply_kind::ok, false, true, 0, {{kError, failed}}},
        {"not found", kAnswer, reply_kind::not_found, true, true, 1, {{kError, failed}}},
        {"answer that names no place", "<html>no</html>", reply_kind::ok, true, true, 1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::setenv("SSL_CERT_FILE", c.trusted ? authority.c_str() : (root / "none.pem").c_str(), 1);
        // Each case gets a new server, and serve() repoints the setting to its port. The trust
        // variable is switched before this, so every lookup has to read it afresh.
        const auto server = serve(c.answer, c.kind, c.tls);
        EXPECT_FALSE(core->command_geocode_address("Nowhere Street", ""));
        EXPECT_EQ(capture->take(), c.lines);
        EXPECT_EQ(server->requests().size(), c.requests);
        // Compared with the position from before the loop, so a change made by any earlier case
        // would show too.
        EXPECT_EQ(where(), before);
    }
}

} // namespace
