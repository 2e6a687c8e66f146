/*
 * Drives the browser with scripted answers, without a responder or a network of services. A test
 * scripts the fake's answers by instance and host name, starts the browser on the fake's call
 * table, and posts browse replies once the browse is open. It then waits for the delivered records
 * and compares them, and several tests also check that the handles given out came back exactly
 * once. Since the browser works on its own thread, each step that depends on it goes through a
 * bounded wait.
 */
#include "net/discovery/collected_services.hpp"
#include "net/discovery/discover.hpp"
#include "net/discovery/fake_dns_sd.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace QTX::zeroconf {
namespace {

using namespace std::chrono_literals;
using test::answer_mode;
using test::fake_dns_sd;
using collected = test::collected_services;

const std::string service_type = "_kavrelmocap._tcp";
const char* const reported_type = "_kavrelmocap._tcp.";
// Small enough that tests whose answers never come still finish well within the collector's 10 s
// wait. Tests that must prove something other than a time limit ended a wait use 60 s instead.
const discover_limits short_limits{300ms, 300ms, 2s};

using record = std::tuple<std::string, int, std::string, std::string, std::string, int>;

// Flattened to a tuple, a record can be compared whole, and a mismatch in any field fails the
// check.
record fields(const ip::service_info& info) {
    return {info.hostname, info.port, info.address.to_string(), info.type, info.name, info.removed};
}

std::vector<record> fields(const std::vector<ip::service_info>& infos) {
    std::vector<record> out;
    for (const auto& info : infos) {
        out.push_back(fields(info));
    }
    return out;
}

// The Add flag marks an appearance. A failed assertion here leaves only this helper, so the test
// goes on and fails at its next wait.
void post_added(fake_dns_sd& fake, const char* name, std::uint32_t interface_index = 2) {
    ASSERT_TRUE(
        fake.post_browse(kDNSServiceFlagsAdd, interface_index, 0, name, reported_type, "local."));
}

// The wait succeeds only after at least one handle was given, so this must not be used where the
// library gave none. Equal counts alone would not show a double release, which is counted as
// stray.
void expect_every_handle_released_once(fake_dns_sd& fake) {
    EXPECT_TRUE(fake.wait_for_all_released(5s));
    EXPECT_EQ(fake.handles_released(), fake.handles_given());
    EXPECT_EQ(fake.stray_releases(), 0u);
}

// Destroys the browser: it goes within about a second, having delivered nothing, and every
// handle it was given is released once.
void end_quietly(std::unique_ptr<discover>& browser, collected& got, fake_dns_sd& fake) {
    const auto start = std::chrono::steady_clock::now();
    browser.reset();
    // The limit leaves slack over the expected second for a loaded machine, yet stays far below
    // the 60 s limits some callers set.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_TRUE(got.all().empty());
    // There is no wait before these checks: the handles must be back by the time the destructor
    // returns.
    EXPECT_EQ(fake.handles_released(), fake.handles_given());
    EXPECT_EQ(fake.stray_releases(), 0u);
}

TEST(discover, resolves_an_appearance_and_reports_a_removal_as_it_is) {
    fake_dns_sd fake;
    // The port is handed over in network order, as the library does; 0x7D4C is 32076, the value
    // expected in the record below.
    fake.set_resolve("Unit 7", {answer_mode::answer, "unit-7.local.", htons(0x7D4C)});
    fake.set_query("unit-7.local", {answer_mode::answer, {10, 1, 2, 3}});
    collected got;
    {
        // The browser lives in its own scope so that it is gone before the calls and handles are
        // counted.
        discover browser(service_type, got.callback(), fake.calls(), short_limits);
        ASSERT_TRUE(fake.wait_for_browse(5s));
        post_added(fake, "Unit 7", 3);
        ASSERT_TRUE(got.wait_for(1));
        // Flags without the Add bit report a removal.
        ASSERT_TRUE(fake.post_browse(0, 3, 0, "Unit 7", reported_type, "local."));
        ASSERT_TRUE(got.wait_for(2));
    }
    EXPECT_EQ(fields(got.all()),
              (std::vector<record>{{"unit-7", 32076, "10.1.2.3", reported_type, "Unit 7", 0},
                                   {"", 0, "0.0.0.0", reported_type, "Unit 7", 1}}));
    EXPECT_EQ(fake.browsed_type(), service_type);
    // One resolve for two browse replies shows that the removal started none. The interface of the
    // reply, 3, must be carried on to both the resolve and the query.
    ASSERT_EQ(fake.resolves().size(), 1u);
    EXPECT_EQ(fake.resolves()[0].interface_index, 3u);
    EXPECT_EQ(fake.resolves()[0].name, "Unit 7");
    EXPECT_EQ(fake.resolves()[0].type, reported_type);
    EXPECT_EQ(fake.resolves()[0].domain, "local.");
    ASSERT_EQ(fake.queries().size(), 1u);
    EXPECT_EQ(fake.queries()[0].interface_index, 3u);
    EXPECT_EQ(fake.queries()[0].host, "unit-7.local");
    EXPECT_EQ(fake.queries()[0].record_type, kDNSServiceType_A);
    EXPECT_EQ(fake.queries()[0].record_class, kDNSServiceClass_IN);
    expect_every_handle_released_once(fake);
}

TEST(discover, host_names_lose_the_final_dot_and_the_local_domain) {
    // The queried name loses only its final dot, while the reported host name is also cut at the
    // first ".local". So "a.local.b.local." is queried as "a.local.b.local" and reported as "a". A
    // name that would be cut to nothing, ".local", is kept whole.
    const struct {
        const char* target;
        const char* queried;
        const char* hostname;
    } cases[] = {
        {"unit-7.local.", "unit-7.local", "unit-7"},  {".local.", ".local", ".local"},
        {"a.local.b.local.", "a.local.b.local", "a"}, {"studio.", "studio", "studio"},
        {"unit-9.local", "unit-9.local", "unit-9"},
    };
    fake_dns_sd fake;
    std::vector<std::string> names;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        names.push_back("Unit " + std::to_string(i));
        fake.set_resolve(names.back(), {answer_mode::answer, cases[i].target, htons(32076)});
        // The last byte of the address is the case's position plus one, which ties each delivered
        // record to its own query: case 2 must come back with 10.0.0.3.
        fake.set_query(cases[i].queried,
                       {answer_mode::answer, {10, 0, 0, static_cast<unsigned char>(i + 1)}});
    }
    collected got;
    discover browser(service_type, got.callback(), fake.calls(), short_limits);
    ASSERT_TRUE(fake.wait_for_browse(5s));
    for (const auto& name : names) {
        post_added(fake, name.c_str());
    }
    ASSERT_TRUE(got.wait_for(std::size(cases)));
    const auto seen = got.all();
    // Records are expected in the order the instances were posted, so position i in the list
    // belongs to case i.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(seen[i].hostname, cases[i].hostname) << cases[i].target;
        EXPECT_EQ(seen[i].address.to_string(), "10.0.0." + std::to_string(i + 1))
            << cases[i].target;
    }
}

TEST(discover, records_without_type_or_name_never_go_out) {
    fake_dns_sd fake;
    // The nameless instance has a full set of answers, so a missing record can only come from its
    // empty name, not from a failed lookup.
    fake.set_resolve("", {answer_mode::answer, "nameless.local.", htons(1)});
    fake.set_query("nameless.local", {answer_mode::answer, {10, 0, 0, 1}});
    fake.set_resolve("Named", {answer_mode::answer, "named.local.", htons(2)});
    fake.set_query("named.local", {answer_mode::answer, {10, 0, 0, 2}});
    collected got;
    discover browser(service_type, got.callback(), fake.calls(), short_limits);
    ASSERT_TRUE(fake.wait_for_browse(5s));
    post_added(fake, "");
    ASSERT_TRUE(fake.post_browse(0, 2, 0, "Typeless", "", "local."));
    // Posted last on purpose: replies are handled in order, so once this one is delivered the two
    // before it have been dealt with.
    post_added(fake, "Named");
    ASSERT_TRUE(got.wait_for(1));
    // Two queries mean the nameless instance was resolved and queried as well, and was dropped
    // only when its record was due to go out.
    ASSERT_TRUE(fake.wait_for_queries(2, 5s));
    ASSERT_EQ(got.all().size(), 1u);
    EXPECT_EQ(got.all()[0].name, "Named");
}

// Without an answered address query the system's resolver is asked for the host and port.
TEST(discover, an_address_query_that_cannot_start_falls_back_to_the_system_resolver) {
    fake_dns_sd fake;
    fake.set_resolve("Here", {answer_mode::answer, "localhost.", htons(32076)});
    // The two instances cover both ways a query can fail to start: without a handle, and with one
    // that must still be released.
    fake.set_query("localhost", {answer_mode::no_handle, {}});
    // The "invalid" domain is reserved and resolves to nothing, so this record is still delivered
    // but with the address 0.0.0.0.
    fake.set_resolve("Nowhere", {answer_mode::answer, "nowhere.invalid.", htons(32076)});
    fake.set_query("nowhere.invalid", {answer_mode::error_with_handle, {}});
    collected got;
    {
        discover browser(service_type, got.callback(), fake.calls(), short_limits);
        ASSERT_TRUE(fake.wait_for_browse(5s));
        post_added(fake, "Here");
        post_added(fake, "Nowhere");
        ASSERT_TRUE(got.wait_for(2));
    }
    const auto seen = got.all();
    EXPECT_EQ(fields(seen[0]), (record{"localhost", 32076, "127.0.0.1", reported_type, "Here", 0}));
    EXPECT_EQ(fields(seen[1]),
              (record{"nowhere.invalid", 32076, "0.0.0.0", reported_type, "Nowhere", 0}));
    expect_every_handle_released_once(fake);
}

// A reply carrying an error has its texts absent: the resolve's skips the instance, the
// query's leads to the system resolver, and the browse's ends browsing.
TEST(discover, replies_with_errors_and_absent_texts) {
    fake_dns_sd fake;
    fake.set_resolve("Broken resolve", {answer_mode::error, "", 0});
    fake.set_resolve("Broken query", {answer_mode::answer, "localhost.", htons(80)});
    fake.set_query("localhost", {answer_mode::error, {}});
    fake.set_resolve("Fine", {answer_mode::answer, "fine.local.", htons(81)});
    fake.set_query("fine.local", {answer_mode::answer, {10, 0, 0, 9}});
    collected got;
    // These limits are far longer than the 10 s the test waits for records, so an error reply that
    // did not end its wait at once would fail the test.
    discover browser(service_type, got.callback(), fake.calls(), discover_limits{60s, 60s, 60s});
    ASSERT_TRUE(fake.wait_for_browse(5s));
    post_added(fake, "Broken resolve");
    post_added(fake, "Broken query");
    post_added(fake, "Fine");
    // Three instances but two records: the one whose resolve failed is left out, and the ones
    // after it are still served.
    ASSERT_TRUE(got.wait_for(2));
    EXPECT_EQ(fields(got.all()),
              (std::vector<record>{{"localhost", 80, "127.0.0.1", reported_type, "Broken query", 0},
                                   {"fine", 81, "10.0.0.9", reported_type, "Fine", 0}}));

    // An error reply comes with null texts, so the browser has to look at the error before it
    // touches the name, type or domain.
    ASSERT_TRUE(fake.post_browse(0, 0, kDNSServiceErr_Unknown, nullptr, nullptr, nullptr));
    expect_every_handle_released_once(fake);
    // False means that no browse is open any more: the browser released it after the error, so
    // later appearances cannot reach it.
    EXPECT_FALSE(fake.post_browse(kDNSServiceFlagsAdd, 2, 0, "Fine", reported_type, "local."));
    EXPECT_EQ(got.all().size(), 2u);
}

// A resolve that never answers costs its limit and no more; a query that never answers leaves
// the address to the system resolver, which knows no such name here.
TEST(discover, answers_that_never_come_are_waited_for_only_so_long) {
    fake_dns_sd fake;
    // Placed first so that the two instances behind it are reached only after its resolve has run
    // out of time.
    fake.set_resolve("Silent", {answer_mode::never, "", 0});
    fake.set_resolve("Quiet", {answer_mode::answer, "quiet.invalid.", htons(82)});
    fake.set_query("quiet.invalid", {answer_mode::never, {}});
    fake.set_resolve("Fine", {answer_mode::answer, "fine.local.", htons(81)});
    fake.set_query("fine.local", {answer_mode::answer, {10, 0, 0, 9}});
    collected got;
    discover browser(service_type, got.callback(), fake.calls(), short_limits);
    ASSERT_TRUE(fake.wait_for_browse(5s));
    post_added(fake, "Silent");
    post_added(fake, "Quiet");
    post_added(fake, "Fine");
    ASSERT_TRUE(got.wait_for(2));
    // The silent instance gives no record at all, whereas the one with the silent query keeps its
    // host and port and lacks only the address.
    EXPECT_EQ(fields(got.all()),
              (std::vector<record>{{"quiet.invalid", 82, "0.0.0.0", reported_type, "Quiet", 0},
                                   {"fine", 81, "10.0.0.9", reported_type, "Fine", 0}}));
}

// Says at which of the two lookups the browser is stuck when its owner goes away.
struct quit_case {
    const char* name;
    answer_mode resolve;
    answer_mode query;
};

class discover_quit : public ::testing::TestWithParam<quit_case> {};

// The owner going away ends a wait on an answer within about a second; nothing more is
// delivered and every handle is released.
TEST_P(discover_quit, during_a_wait_delivers_nothing_and_returns_soon) {
    fake_dns_sd fake;
    fake.set_resolve("Waiting", {GetParam().resolve, "waiting.local.", htons(83)});
    fake.set_query("waiting.local", {GetParam().query, {10, 0, 0, 1}});
    collected got;
    // Held by pointer so that the test can choose the moment of destruction and time it. With 60 s
    // limits, a prompt return cannot be a time limit running out.
    auto browser = std::make_unique<discover>(service_type, got.callback(), fake.calls(),
                                              discover_limits{60s, 60s, 60s});
    ASSERT_TRUE(fake.wait_for_browse(5s));
    post_added(fake, "Waiting");
    // Waits until the call that will get no answer has been made, so that the destruction falls
    // into that lookup and not before it.
    ASSERT_TRUE(GetParam().resolve == answer_mode::never ? fake.wait_for_resolves(1, 5s)
                                                         : fake.wait_for_queries(1, 5s));
    end_quietly(browser, got, fake);
}

// When the resolve never answers, no query is made, so the query mode of the first case has no
// effect.
INSTANTIATE_TEST_SUITE_P(
    discover, discover_quit,
    ::testing::Values(quit_case{"in_resolve", answer_mode::never, answer_mode::never},
                      quit_case{"in_query", answer_mode::answer, answer_mode::never}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// Says which call is refused; the other one is left to answer normally.
struct refusal_case {
    const char* name;
    answer_mode browse;
    answer_mode resolve;
};

class discover_refused : public ::testing::TestWithParam<refusal_case> {};

// A browse or a resolve that the library refuses ends browsing; whatever handle it gave is
// still released, once.
TEST_P(discover_refused, ends_browsing_and_releases_what_it_was_given) {
    fake_dns_sd fake;
    fake.set_browse(GetParam().browse);
    fake.set_resolve("Refused", {GetParam().resolve, "refused.local.", htons(84)});
    fake.set_query("refused.local", {answer_mode::answer, {10, 0, 0, 1}});
    collected got;
    auto browser =
        std::make_unique<discover>(service_type, got.callback(), fake.calls(), short_limits);
    // A refused browse never counts as open, so this wait is bound to fail; its 200 ms merely give
    // the browser's thread time to make the call. Only where the browse is accepted is an instance
    // posted, to lead on to the refused resolve.
    if (fake.wait_for_browse(GetParam().browse == answer_mode::answer ? 5s : 200ms)) {
        post_added(fake, "Refused");
    }
    // With a browse refused without a handle nothing was given out, and waiting for a release
    // would run into its limit.
    if (fake.handles_given() > 0) {
        expect_every_handle_released_once(fake);
    }
    // No record may have come out in any of the cases, and destroying a browser that has already
    // stopped browsing must not release anything a second time.
    end_quietly(browser, got, fake);
}

// Each refused call appears twice, with and without a handle, because only the second kind leaves
// something to release.
INSTANTIATE_TEST_SUITE_P(
    discover, discover_refused,
    ::testing::Values(
        refusal_case{"browse_without_handle", answer_mode::no_handle, answer_mode::answer},
        refusal_case{"browse_with_handle", answer_mode::error_with_handle, answer_mode::answer},
        refusal_case{"resolve_without_handle", answer_mode::answer, answer_mode::no_handle},
        refusal_case{"resolve_with_handle", answer_mode::answer, answer_mode::error_with_handle}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

} // namespace
} // namespace QTX::zeroconf
