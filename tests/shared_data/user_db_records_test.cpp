// Node records, filter settings, the default node, locations and actors in the user database.
#include "shared_data/db/node_record.hpp"
#include "user_db_fixture.hpp"

#include <gtest/gtest.h>

namespace {

using namespace hub_test;
using QTX::veltra::configuration_node;
using QTX::veltra::shared_data_access;

constexpr const char* kUuidA = "5f0c4c7e-2f4b-4a53-9d2a-0b7f1a2c3d4e";
constexpr const char* kUuidB = "9a1d7e2c-6b3f-4c8d-8e9f-1a2b3c4d5e6f";

// An empty uuid leaves the source as the only thing to find a record by. With a uuid set the
// source no longer decides, as the KnownByUuid and OtherUuidSameAddress cases show.
configuration_node make_node(const std::string& source, const std::string& uuid = "",
                             bool active = true) {
    configuration_node node("n", "", source);
    node.uuid = uuid;
    node.active = active;
    return node;
}

using NodeRecords = OpenUserDatabase;

struct record_case {
    const char* label;
    const char* source;
    const char* uuid;
    bool active;
    bool registered;
    // The node table afterwards, as "uri|source|uuid|type key" rows in key order.
    std::vector<std::string> table;
};

class NodeRecordCases : public NodeRecords, public ::testing::WithParamInterface<record_case> {};

// Every case starts from one record of a serial node without uuid and one with kUuidA.
TEST_P(NodeRecordCases, RegisterFindsOrMakesTheRecord) {
    exec("INSERT INTO node (key,node_type_key,uri,source,uuid) VALUES "
         "(1,4,'Bus/Node01','serial://Bus/Node01',''),"
         "(2,5,'/dev/ttyUSB0','usb:///dev/ttyUSB0','" +
         std::string(kUuidA) + "');");
    const auto& c = GetParam();
    const auto node = make_node(c.source, c.uuid, c.active);
    log_capture log;
    EXPECT_EQ(hub->register_node_source(node), c.registered);
    EXPECT_TRUE(log.take().empty());
    EXPECT_EQ(rows("SELECT uri||'|'||source||'|'||uuid||'|'||node_type_key FROM node "
                   "ORDER BY key;"),
              c.table);
    // What is registered is found again without adding anything.
    if (c.registered) {
        // Matters most for rows just made: a second call that failed to match its own insert would
        // add a duplicate and raise the count, for example from 3 to 4.
        EXPECT_TRUE(hub->register_node_source(node));
        EXPECT_EQ(rows("SELECT count(*) FROM node;"),
                  std::vector<std::string>{std::to_string(c.table.size())});
    }
}

// Must mirror the INSERT at the top of RegisterFindsOrMakesTheRecord. The serial node has an empty
// uuid, hence the two bars side by side; a NULL there would make SQLite's || yield NULL for the
// whole row.
const std::vector<std::string> kStart = {"Bus/Node01|serial://Bus/Node01||4",
                                         std::string("/dev/ttyUSB0|usb:///dev/ttyUSB0|") + kUuidA +
                                             "|5"};

// The extra row goes last because the query sorts by key and a new record gets a key above the 2
// used by the start rows.
std::vector<std::string> start_and(const std::string& row) {
    auto out = kStart;
    out.push_back(row);
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Records, NodeRecordCases,
    ::testing::Values(
        record_case{"KnownBySource", "serial://Bus/Node01", "", true, true, kStart},
        record_case{"KnownByUuid", "usb:///dev/ttyUSB1", kUuidA, true, true, kStart},
        record_case{"NewSource", "serial://Bus/Node02:port=1", "", true, true,
                    start_and("Bus/Node02|serial://Bus/Node02:port=1||4")},
        // The uuid decides alone: the same device address under another uuid is another node.
        record_case{"OtherUuidSameAddress", "usb:///dev/ttyUSB0", kUuidB, true, true,
                    start_and(std::string("/dev/ttyUSB0|usb:///dev/ttyUSB0|") + kUuidB + "|5")},
        record_case{"TypeWithoutRow", "someplugin://thing", "", true, false, kStart},
        record_case{"NotAnAddress", "not an address", "", true, false, kStart},
        record_case{"EmptySource", "", "", true, false, kStart},
        record_case{"Inactive", "serial://Bus/Node09", "", false, false, kStart}),
    [](const auto& p) { return std::string(p.param.label); });

// With the database closed each call must answer false and leave its arguments alone: the -1
// placeholders stay, with no reference values filled in. The final count still works after
// close_database, so the fixture's query helper does not depend on the hub's open database.
TEST_F(NodeRecords, NothingHappensWithoutADatabase) {
    ASSERT_TRUE(hub->close_database());
    const auto node = make_node("serial://Bus/Node01");
    EXPECT_FALSE(hub->register_node_source(node));
    EXPECT_FALSE(hub->save_default_node());
    EXPECT_FALSE(hub->load_default_node());
    std::vector<double> dimensions{-1, -1, -1};
    EXPECT_FALSE(hub->register_ractor("Ann", dimensions));
    EXPECT_EQ(dimensions, (std::vector<double>{-1, -1, -1}));
    EXPECT_FALSE(hub->register_location(47, 8, 400, "", "Home"));
    EXPECT_EQ(one("SELECT count(*) FROM node;"), "0");
}

TEST_F(NodeRecords, AConflictEndsTheTransactionAndIsReported) {
    // Refuses a record the way a conflict clause does: the whole transaction is undone.
    exec("CREATE TRIGGER refuse BEFORE INSERT ON node BEGIN "
         "SELECT RAISE(ROLLBACK, 'node refused by the test'); END;");
    log_capture log;
    // The trigger's ROLLBACK ends the transaction inside SQLite, so the caller may find none left
    // to commit or roll back. Exactly one logged line shows that this adds no second error after
    // the first.
    EXPECT_FALSE(hub->register_node_source(make_node("serial://Bus/Node01")));
    const auto lines = log.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].severity, config_test::kError);
    EXPECT_EQ(lines[0].text,
              "user database \"" + path.string() + "\" failed, node refused by the test");
    EXPECT_EQ(one("SELECT count(*) FROM node;"), "0");

    // The connection is not left inside a transaction: the next write lands.
    EXPECT_TRUE(hub->write_system_nvp("after", "conflict"));
    EXPECT_EQ(one("SELECT value FROM system WHERE name='after';"), "conflict");

    // A location whose insert conflicts leaves no half of its work behind.
    exec("CREATE UNIQUE INDEX location_name ON location (name);"
         "INSERT INTO location (name,latitude,longitude,active) VALUES ('Home',10,10,0);");
    // The given position is far from the stored 10,10, so the call has to insert, and the unique
    // index rejects the name. The stored row must stay inactive; Home|1 would mean that part of
    // the work was kept.
    EXPECT_FALSE(hub->register_location(47, 8, 400, "Street 1", "Home"));
    ASSERT_EQ(log.take().size(), 1u);
    EXPECT_EQ(rows("SELECT name,active FROM location;"), std::vector<std::string>{"Home|0"});
}

// These functions take the database handle directly and, unlike the hub's register call above,
// report failure by their return value alone. Dropping the table turns lookup and creation into
// SQL errors, and even those must not be logged.
TEST_F(NodeRecords, FreeFunctionsAnswerQuietly) {
    auto& db = shared_data_access::db(*hub);
    unsigned long key = 99;
    const auto node = make_node("serial://Bus/Node05");
    log_capture log;
    EXPECT_FALSE(QTX::veltra::sqlite_get_node_key(db, node, key));
    EXPECT_TRUE(QTX::veltra::sqlite_create_node_key(db, node, key));
    EXPECT_EQ(std::to_string(key), one("SELECT key FROM node WHERE uri='Bus/Node05';"));
    unsigned long again = 0;
    EXPECT_TRUE(QTX::veltra::sqlite_get_node_key(db, node, again));
    EXPECT_EQ(again, key);
    exec("DROP TABLE node;");
    EXPECT_FALSE(QTX::veltra::sqlite_get_node_key(db, node, again));
    EXPECT_FALSE(QTX::veltra::sqlite_create_node_key(db, node, again));
    EXPECT_TRUE(log.take().empty());
}

TEST_F(NodeRecords, FilterSettingsComeFromTheNodeThenItsVersionThenTheDefault) {
    exec("INSERT INTO node_settings (key,name,gselect,time_step,gain,gain_sensor,"
         "track_gyroscope_bias,pipeline_select) VALUES "
         "(5,'own',16,0.005,0.1,2,0,3),(6,'v13',4,0.02,0.2,3,0.5,1);"
         "INSERT INTO node (key,node_type_key,uri,source,uuid,node_settings_key) VALUES "
         "(1,4,'Bus/Node01','serial://Bus/Node01','',5),"
         "(2,4,'Bus/Node02','serial://Bus/Node02','',NULL);"
         "INSERT INTO node_version (version,node_settings_key) VALUES (13,6);");
    auto defaults = shared_data_access::default_node(*hub);
    // 0.75 differs from both settings rows and from the 0.9 planted in the nodes, so a gain of
    // 0.75 can only have come from the default node.
    defaults.gain = 0.75;
    shared_data_access::set_default_node(*hub, defaults);

    struct settings_case {
        const char* source;
        double version;
        bool found;
        std::vector<double> values;
    };
    const std::vector<double> own = {16, 0.005, 0.1, 2, 0, 3};
    const std::vector<double> v13 = {4, 0.02, 0.2, 3, 0.5, 1};
    const std::vector<double> fallback = {2, 0.01, 0.75, 1, 1, 0};
    // The version is cut to its whole part, not rounded: 13.7 finds the row of 13, while 12.9
    // becomes 12, which has no row, and falls back. NaN falls back too. An answer of false still
    // overwrites the node's settings, with those of the default node.
    const settings_case cases[] = {
        {"serial://Bus/Node01", 13, true, own},   // its own row wins over its version's
        {"serial://Bus/Node02", 13.7, true, v13}, // a record without a row: version 13
        {"serial://Bus/Node03", 13, true, v13},   // no record at all
        {"serial://Bus/Node03", 12.9, false, fallback},
        {"serial://Bus/Node03", std::nan(""), false, fallback},
    };
    for (const auto& c : cases) {
        auto node = make_node(c.source);
        node.gselect = 8;
        node.gain = 0.9;
        node.node_version = c.version;
        EXPECT_EQ(hub->get_node_settings(node), c.found) << c.source << " " << c.version;
        const std::vector<double> got = {node.gselect,
                                         node.time_step,
                                         node.gain,
                                         node.gain_sensor,
                                         node.track_gyroscope_bias,
                                         node.pipeline_select};
        EXPECT_EQ(got, c.values) << c.source << " " << c.version;
    }

    // Closed: the default node's values and false.
    ASSERT_TRUE(hub->close_database());
    auto node = make_node("serial://Bus/Node01");
    node.gain = 0.9;
    EXPECT_FALSE(hub->get_node_settings(node));
    EXPECT_EQ(node.gain, 0.75);
}

// Saving is an update of row 0: with that row deleted it still answers true, yet the table stays
// empty. Loading needs the row and answers false without it, leaving the default node's gselect at
// 16.
TEST_F(NodeRecords, DefaultNodeRowIsUpdatedButNeverMade) {
    exec("DELETE FROM node_settings WHERE key=0;");
    auto defaults = shared_data_access::default_node(*hub);
    defaults.gselect = 16;
    shared_data_access::set_default_node(*hub, defaults);
    EXPECT_TRUE(hub->save_default_node());
    EXPECT_EQ(one("SELECT count(*) FROM node_settings;"), "0");
    EXPECT_FALSE(hub->load_default_node());
    EXPECT_EQ(shared_data_access::default_node(*hub).gselect, 16);

    // A stored value out of range reaches the default node corrected.
    exec("INSERT INTO node_settings (key,name,gselect,time_step,gain,gain_sensor,"
         "track_gyroscope_bias,pipeline_select) VALUES (0,'default',5,0.01,0.5,1,1,0);");
    EXPECT_TRUE(hub->load_default_node());
    EXPECT_EQ(shared_data_access::default_node(*hub).gselect, 6);
}

TEST_F(NodeRecords, ANearbyLocationKeepsItsNameAndBecomesActive) {
    EXPECT_TRUE(hub->register_location(47.3769, 8.5417, 408, "Main Street 1", "Office"));
    EXPECT_EQ(rows("SELECT name,canonical_address,active FROM location;"),
              std::vector<std::string>{"Office|Main Street 1|1"});

    exec("UPDATE location SET active=0;");
    // About 500 m north: the same place.
    EXPECT_TRUE(hub->register_location(47.3814, 8.5417, 410, "Other Road 2", "Lab"));
    EXPECT_EQ(rows("SELECT name,canonical_address,active,elevation FROM location;"),
              std::vector<std::string>{"Office|Main Street 1|1|408.0"});

    // Far away: a second place; both stay active.
    EXPECT_TRUE(hub->register_location(46.2044, 6.1432, 375, "Quai 3", "Lake"));
    EXPECT_EQ(rows("SELECT name,active FROM location ORDER BY key;"),
              (std::vector<std::string>{"Office|1", "Lake|1"}));
}

TEST_F(NodeRecords, SettingTheLocationStoresItOnRequest) {
    bool changed = false;
    ASSERT_TRUE(hub->set_location(47.3769, 8.5417, 408, "Main Street 1", "Office", false, changed));
    EXPECT_EQ(one("SELECT count(*) FROM location;"), "0");
    // The same values as before, so the row must follow from the store flag and not from the
    // position having changed.
    ASSERT_TRUE(hub->set_location(47.3769, 8.5417, 408, "Main Street 1", "Office", true, changed));
    EXPECT_EQ(one("SELECT name,active FROM location;"), "Office|1");
}

TEST_F(NodeRecords, MissingActorDimensionsComeFromTheStoredOrReferenceActor) {
    // A -1 marks a dimension to fill in. With no row for this name the gaps take fixed reference
    // values, 178 and 89, not values scaled to the height of 180.
    std::vector<double> dimensions{180, -1, -1};
    EXPECT_TRUE(hub->register_ractor("Ann", dimensions));
    EXPECT_EQ(dimensions, (std::vector<double>{180, 178, 89}));
    EXPECT_EQ(one("SELECT height,arm,leg,active FROM ractor WHERE name='Ann';"),
              "180.0|178.0|89.0|1");

    // An arm of 170 differs from the reference 178, so the 170 returned next must come from the
    // stored record. The given leg of 92 wins over the stored 89, and the merged result is written
    // back.
    exec("UPDATE ractor SET arm=170,active=0;");
    dimensions = {-1, -1, 92};
    EXPECT_TRUE(hub->register_ractor("Ann", dimensions));
    EXPECT_EQ(dimensions, (std::vector<double>{180, 170, 92}));
    EXPECT_EQ(one("SELECT height,arm,leg,active FROM ractor WHERE name='Ann';"),
              "180.0|170.0|92.0|1");
    EXPECT_EQ(one("SELECT count(*) FROM ractor;"), "1");

    // Through the hub: the actor it keeps and the row agree.
    EXPECT_TRUE(hub->set_ractor("Bob", {190}));
    // Here the gaps follow from the height: arm equals 190 and leg is half of it, 95. They are
    // settled before the record is written, or the row would hold the reference 178 and 89.
    EXPECT_EQ(hub->get_ractor(), (std::vector<double>{190, 190, 95}));
    EXPECT_EQ(one("SELECT height,arm,leg FROM ractor WHERE name='Bob';"), "190.0|190.0|95.0");
}

} // namespace
