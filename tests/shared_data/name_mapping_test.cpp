// Display names of the generic node names.
#include "user_db_fixture.hpp"

#include <gtest/gtest.h>
#include <utility>

namespace {

using namespace hub_test;

using name_pairs = std::vector<std::pair<std::string, std::string>>;

// The looked-up name goes into the failure message, because all pairs share this one check.
void expect_names(shared_data& hub, const name_pairs& expected) {
    for (const auto& [name, display] : expected) {
        EXPECT_EQ(hub.name_mapping(name), display) << name;
    }
}

TEST_F(UserDatabase, NamesAreUnmappedUntilADatabaseOpens) {
    // The flag alone maps nothing. It is kept through the opening of the database, and only then
    // does Node01 become Hips.
    ASSERT_TRUE(hub->write_system_nvp("_kavrel", "1"));
    expect_names(*hub, {{"Node01", "Node01"}, {"Bus", "Bus"}, {"", ""}});
    ASSERT_TRUE(hub->open_database(path));
    expect_names(*hub, {{"Node01", "Hips"}, {"Bus", "Body"}, {"Node20", "Prop"}});
}

// Without the "_kavrel" setting only the stored rows apply, so Node01 and Bus are given back
// unchanged.
TEST_F(UserDatabase, StoredNamesWithoutTheSuitsOwn) {
    exec("INSERT INTO name_map (name,value) VALUES ('Sensor A','Left Wrist');");
    ASSERT_TRUE(hub->open_database(path));
    expect_names(*hub, {{"Sensor A", "Left Wrist"}, {"Node01", "Node01"}, {"Bus", "Bus"}});
}

TEST_F(UserDatabase, StoredNamesReplaceTheSuitsOwn) {
    // Stored "kavrel" becomes the run-time "_kavrel" at open.
    exec("INSERT INTO system (name,value) VALUES ('kavrel','1');"
         "INSERT INTO name_map (name,value) VALUES ('Node01','Pelvis'),('Node21','Extra');");
    ASSERT_TRUE(hub->open_database(path));
    // A stored row wins over the suit's own name (Pelvis over Hips) and may add a new one
    // (Node21). The match is exact: "node01" and "Node1" come back as they are.
    expect_names(*hub, {
                           {"Node01", "Pelvis"},
                           {"Node02", "LeftThigh"},
                           {"Node08", "LFP"},
                           {"Node19", "Head"},
                           {"Node21", "Extra"},
                           {"Bus", "Body"},
                           {"node01", "node01"},
                           {"Node1", "Node1"},
                           {"Node22", "Node22"},
                       });

    // A table that cannot be read leaves the suit's names.
    exec("DROP TABLE name_map;");
    log_capture log;
    // The load reports success even though the read fails, and logs one line. It also drops the
    // rows loaded earlier, so Node01 returns to Hips and Node21 to itself.
    EXPECT_TRUE(hub->load_name_mapping());
    EXPECT_EQ(log.take().size(), 1u);
    expect_names(*hub, {{"Node01", "Hips"}, {"Node21", "Node21"}});
}

} // namespace
