/*
 * Runs the command that merges a flat list of detected bus devices with a body tree, and checks
 * the configuration and log lines that result. A test first loads the flat list through
 * configure(), which also empties the log capture, then calls the merge with the bus address and a
 * tree document built from kBody. The outcome is read back as sets of ids, single nodes or the
 * whole configuration as text. Refused and failing merges compare that text before and after,
 * because they have to leave the configuration unchanged.
 */
#include "configuration/configuration.hpp"
#include "manager_fixture.hpp"
#include "shared_data/shared_data.hpp"

#include <gmock/gmock.h>
#include <set>

namespace {

using manager_test::manager_fixture;
using line = config_test::log_capture::line;
using config_test::kError;
using config_test::kInfo;
using config_test::kWarn;
using ids = std::set<std::string>;

constexpr const char* kBus = "serial://ftdi0";

// The body hierarchy a bus controller reports: every segment under the bus, each naming the bus
// as its device parent. The left forearm is known to the devices by a short name of its own.
struct segment {
    const char* id;
    // The segment this one hangs from. It becomes parent_id in the tree, while the separate parent
    // field names the bus for every segment.
    const char* parent;
};
// A segment is listed after its parent. Only Hips and Prop hang directly from the bus, so Prop
// stands outside the body chain.
constexpr segment kBody[] = {{"Hips", "Bus"},
                             {"LeftThigh", "Hips"},
                             {"LeftLeg", "LeftThigh"},
                             {"LeftFoot", "LeftLeg"},
                             {"LFP", "LeftFoot"},
                             {"RightThigh", "Hips"},
                             {"RightLeg", "RightThigh"},
                             {"RightFoot", "RightLeg"},
                             {"RFP", "RightFoot"},
                             {"SpineLow", "Hips"},
                             {"SpineMid", "SpineLow"},
                             {"Chest", "SpineMid"},
                             {"Neck", "Chest"},
                             {"Head", "Neck"},
                             {"LeftShoulder", "Chest"},
                             {"LeftArm", "LeftShoulder"},
                             {"LeftForearm", "LeftArm"},
                             {"LeftHand", "LeftForearm"},
                             {"RightShoulder", "Chest"},
                             {"RightArm", "RightShoulder"},
                             {"RightForearm", "RightArm"},
                             {"RightHand", "RightForearm"},
                             {"Prop", "Bus"}};

// Hips plus the 6 names here and the 10 in kUpper make the 17-sensor suit used below. Of the 23
// segments in kBody that leaves SpineLow, SpineMid, Neck, LFP, RFP and Prop without a sensor.
const std::vector<std::string> kLower = {"LeftThigh", "RightThigh", "LeftLeg",
                                         "RightLeg",  "LeftFoot",   "RightFoot"};
const std::vector<std::string> kUpper = {"LeftShoulder", "RightShoulder", "LeftArm",  "RightArm",
                                         "LeftForearm",  "RightForearm",  "LeftHand", "RightHand",
                                         "Chest",        "Head"};
const std::vector<std::string> kFeet = {"LFP", "RFP"};

// Text in others goes in straight after the bus item, so it has to start with a comma.
std::string tree_document(const std::string& others = "") {
    std::string items = R"({"type": "node", "id": "Bus", "name": "Bus", "bus": true})" + others;
    for (const segment& s : kBody) {
        const std::string id = s.id;
        const std::string name = id == "LeftForearm" ? "LFA" : id;
        // Only Hips gets a placement. It differs from the [5, 5, 5] that configure() gives the
        // devices, so a test can tell which side a merged value came from.
        const std::string placement = id == "Hips" ? R"(, "translate": [0, 1, 0])" : "";
        // For LeftForearm this gives id "LeftForearm", name "LFA", parent "Bus" and parent_id
        // "LeftArm".
        items += R"(, {"type": "node", "id": ")" + id + R"(", "name": ")" + name +
                 R"(", "parent": "Bus", "parent_id": ")" + s.parent + "\"" + placement + "}";
    }
    return R"({"type": "node", "items": [)" + items + "]}";
}

// The name a device's address gives its segment.
std::string device_name(const std::string& id) {
    return id == "LeftForearm" ? "LFA" : id;
}

// Concatenates the lists in the order given and keeps duplicates. The order matters because
// configure() numbers the sensors by position.
std::vector<std::string> join(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& p : parts) {
        all.insert(all.end(), p.begin(), p.end());
    }
    return all;
}

// Works on its own copy, so the shared suit lists stay intact. An id that is not in the list
// changes nothing.
std::vector<std::string> without(std::vector<std::string> list, const std::string& id) {
    std::erase(list, id);
    return list;
}

class merge_command : public manager_fixture {
protected:
    // The flat list that connecting puts into the configuration: the bus node and one node per
    // sensor below it, named for its segment, plus whatever else is configured.
    void configure(const std::vector<std::string>& sensors, const std::string& bus_id = "Bus",
                   const std::string& others = "") {
        std::string items = R"({"type": "node", "id": ")" + bus_id +
                            R"(", "name": "Bus", "bus": true, "source": ")" + kBus + "\"}";
        int n = 0;
        for (const std::string& sensor : sensors) {
            // Ids are N1, N2 and so on in list order, so N1 is Hips wherever the list starts with
            // Hips. They match no body id, which lets a test see whether a device has moved onto
            // its segment.
            const std::string id = "N" + std::to_string(++n);
            // The gain and the translation are markers: after a merge the gain must still be 0.25,
            // while the translation must have given way to the tree's.
            items += R"(, {"type": "node", "id": ")" + id + R"(", "name": ")" + sensor +
                     R"(", "source": ")" + kBus + "/" + device_name(sensor) + R"(", "parent": ")" +
                     bus_id + R"(", "parent_id": ")" + bus_id +
                     R"(", "gain": 0.25, "translate": [5, 5, 5]})";
        }
        items += others;
        // Tests that call configure() in a loop rely on this load replacing the nodes of the
        // previous case, since they compare the complete set of ids.
        ASSERT_TRUE(core->get_shared_data()->load_configuration_string(
            R"({"type": "node", "items": [)" + items + "]}", true));
        // Drops whatever loading logged, so the next take() returns only lines from the merge.
        capture->take();
    }
    // The configuration as one string, so a single comparison shows any change to what is written
    // out.
    std::string live_text() {
        std::string text;
        EXPECT_TRUE(core->get_configuration()->write_string(text, true, false));
        return text;
    }
    ids configured() {
        ids out;
        for (const auto& [id, value] : core->get_configuration()->get_list()) {
            out.insert(value.get().id);
        }
        return out;
    }
    // Ids of the nodes that have a source, which includes the bus itself and devices elsewhere. It
    // also checks that each of them is active, so calling it is an assertion too.
    ids with_device() {
        ids out;
        for (const auto& [id, value] : core->get_configuration()->get_list()) {
            const QTX::veltra::configuration_node node = value.get();
            if (!node.source.empty()) {
                EXPECT_TRUE(node.active) << node.id;
                out.insert(node.id);
            }
        }
        return out;
    }
    QTX::veltra::configuration_node node(const std::string& id) {
        QTX::veltra::configuration_node_value value;
        EXPECT_TRUE(core->get_configuration()->get_node(id, value)) << id;
        return value.get();
    }
};

TEST_F(merge_command, devices_move_onto_the_body_and_unused_parts_go) {
    const auto full = join({{"Hips"}, kLower, kUpper});
    const struct {
        const char* what;
        std::vector<std::string> sensors;
        // Body segments that must be gone after the merge because no device needs them. SpineLow
        // is never among them, not even with legs only, where SpineMid and everything above it go.
        ids removed;
        // Segments without a sensor of their own that take over the prop's device. The Prop node
        // itself then counts as removed.
        ids filled_from_prop;
    } cases[] = {
        {"full suit with pivots and prop", join({full, kFeet, {"Prop"}}), {}, {}},
        {"no pivots, no prop", full, {"LFP", "RFP", "Prop"}, {}},
        {"legs only",
         join({{"Hips"}, kLower, kFeet}),
         {"SpineMid", "Chest", "Neck", "Head", "LeftShoulder", "LeftArm", "LeftForearm", "LeftHand",
          "RightShoulder", "RightArm", "RightForearm", "RightHand", "Prop"},
         {}},
        {"arms only",
         join({{"Hips"}, kUpper}),
         {"LeftThigh", "LeftLeg", "LeftFoot", "LFP", "RightThigh", "RightLeg", "RightFoot", "RFP",
          "Prop"},
         {}},
        {"forearm missing, prop worn",
         join({without(full, "LeftForearm"), kFeet, {"Prop"}}),
         {"Prop"},
         {"LeftForearm"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // "Other" sits on a different source and must come through every merge with its device.
        configure(c.sensors, "Bus", R"(, {"type": "node", "id": "Other", "source": "usb://x"})");
        ASSERT_TRUE(core->command_merge_configuration(kBus, tree_document()));

        ids expected = {"Bus", "Other"};
        for (const segment& s : kBody) {
            if (!c.removed.contains(s.id)) {
                expected.insert(s.id);
            }
        }
        EXPECT_EQ(configured(), expected);
        ids devices = {"Bus", "Other"};
        for (const std::string& sensor : c.sensors) {
            // A worn prop that stands in for a segment is in both sensors and removed, so its own
            // id is skipped here and the segment it fills is added below.
            if (!c.removed.contains(sensor)) {
                devices.insert(sensor);
            }
        }
        devices.insert(c.filled_from_prop.begin(), c.filled_from_prop.end());
        EXPECT_EQ(with_device(), devices);
        std::vector<line> lines;
        for (const std::string& id : c.filled_from_prop) {
            EXPECT_EQ(node(id).source, std::string(kBus) + "/Prop");
            lines.push_back({kInfo, R"(replaced missing sensor ")" + id +
                                        R"(" with "Prop" on "serial://ftdi0")"});
        }
        // Where nothing was filled in, lines is empty and the merge must have logged nothing.
        EXPECT_EQ(capture->take(), lines);
    }
}

TEST_F(merge_command, a_device_keeps_its_settings_and_takes_the_body_placement) {
    configure(join({{"Hips"}, kLower, kUpper, kFeet}));
    ASSERT_TRUE(core->command_merge_configuration(kBus, tree_document()));

    const auto hips = node("Hips");
    EXPECT_EQ(hips.source, std::string(kBus) + "/Hips");
    EXPECT_DOUBLE_EQ(hips.gain, 0.25);
    // Taken from the tree. The device's own [5, 5, 5] is dropped although its gain is kept.
    EXPECT_EQ(hips.translate, (QTX::veltra::configuration_node::triple{0, 1, 0}));
    EXPECT_EQ(hips.parent_id, "Bus");
    EXPECT_EQ(node("LeftForearm").source, std::string(kBus) + "/LFA");
    EXPECT_EQ(node("LeftForearm").parent_id, "LeftArm");
    // Neither the flat list nor the tree mentions pipeline_select, yet the foot pivot must end
    // with -1 and the hips with 0.
    EXPECT_EQ(node("LFP").pipeline_select, -1);
    EXPECT_EQ(node("Hips").pipeline_select, 0);
    // A segment without a sensor stays in the body, switched off.
    EXPECT_TRUE(node("SpineMid").source.empty());
    EXPECT_FALSE(node("SpineMid").active);
    EXPECT_EQ(node("SpineMid").parent_id, "SpineLow");
}

TEST_F(merge_command, a_numbered_bus_numbers_every_body_node) {
    // The suffix of the bus id, here "_2", has to be carried over to every node that comes from
    // the tree, whose own ids have no number.
    configure(join({{"Hips"}, kLower, kUpper}), "Bus_2");
    // A segment beside the bus, with no device and no parent.
    ASSERT_TRUE(core->command_merge_configuration(
        kBus, tree_document(R"(, {"type": "node", "id": "Stand"})")));

    // The bus keeps its id and does not become "Bus_2_2". "Stand" is numbered as well and stays,
    // although it has no device.
    ids expected = {"Bus_2", "Stand_2"};
    for (const segment& s : kBody) {
        if (std::string(s.id) != "LFP" && std::string(s.id) != "RFP" &&
            std::string(s.id) != "Prop") {
            expected.insert(std::string(s.id) + "_2");
        }
    }
    EXPECT_EQ(configured(), expected);
    EXPECT_EQ(node("Hips_2").parent_id, "Bus_2");
    // Both references follow the renaming: the link in the hierarchy and the link to the bus.
    EXPECT_EQ(node("Hips_2").parent, "Bus_2");
    EXPECT_EQ(node("SpineMid_2").parent_id, "SpineLow_2");
    // An empty reference stays empty and must not turn into a bare "_2".
    EXPECT_EQ(node("Bus_2").parent_id, "");
    EXPECT_EQ(node("Stand_2").parent_id, "");
    EXPECT_EQ(node("Stand_2").parent, "");
    EXPECT_FALSE(node("Stand_2").active);
    EXPECT_EQ(capture->take(), std::vector<line>{});
}

TEST_F(merge_command, refusals_leave_the_configuration_as_it_was) {
    const auto full = join({{"Hips"}, kLower, kUpper});
    const struct {
        const char* what;
        std::vector<std::string> sensors;
        std::string source;
        std::string tree;
        // The complete log output expected. An empty list means the refusal has to be silent, as
        // it is for sources that are no bus address.
        std::vector<line> lines;
    } cases[] = {
        {"take file", full, "file://take.vTake", tree_document(), {}},
        {"source plug-in", full, "thing://x", tree_document(), {}},
        {"no address", full, "ftdi0", tree_document(), {}},
        {"tree not a document",
         full,
         kBus,
         "not a tree",
         {{kError, "failed to load configuration tree"}}},
        {"bus not configured",
         full,
         "serial://ftdi9",
         tree_document(),
         {{kError, R"(failed to find bus source "serial://ftdi9" in enumerated device list)"}}},
        {"no hips",
         without(full, "Hips"),
         kBus,
         tree_document(),
         {{kWarn, R"(no Kavrel Hips sensor detected on "serial://ftdi0")"}}},
        {"hips alone",
         {"Hips"},
         kBus,
         tree_document(),
         {{kWarn, R"(no Kavrel sensor set detected on "serial://ftdi0")"}}},
        {"no device on the body",
         {"Unknown"},
         kBus,
         R"({"type": "node", "items": [{"type": "node", "id": "Elsewhere"}]})",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        configure(c.sensors);
        // Taken after configure() and before the command, so it holds exactly what the refused
        // merge has to leave behind.
        const std::string before = live_text();
        EXPECT_FALSE(core->command_merge_configuration(c.source, c.tree));
        EXPECT_EQ(capture->take(), c.lines);
        EXPECT_EQ(live_text(), before);
    }
}

// A result that cannot be put together (here a configured node already holds the id of a body
// segment) must not cost the configuration the devices it had.
TEST_F(merge_command, a_failing_result_keeps_the_devices_configured) {
    // The flat list loads because its sensors are called N1 to N17. The clash appears only in the
    // merged result, where the body brings its own "Neck" to link Chest and Head.
    configure(join({{"Hips"}, kLower, kUpper}), "Bus",
              R"(, {"type": "node", "id": "Neck", "source": "usb://x"})");
    const std::string before = live_text();
    EXPECT_FALSE(core->command_merge_configuration(kBus, tree_document()));
    const auto lines = capture->take();
    ASSERT_FALSE(lines.empty());
    // Only the last line is fixed. Lines before it may give details of the failed load.
    EXPECT_EQ(lines.back(),
              (line{kError, "failed to load merged hierarchy and enumerated device list"}));
    EXPECT_EQ(live_text(), before);
    // N1 is the Hips device under its flat id, so finding it shows that the old list is still in
    // place.
    EXPECT_TRUE(with_device().contains("N1"));
}

TEST_F(merge_command, lua_calls_the_merge_with_source_and_tree) {
    configure(join({{"Hips"}, kLower, kUpper}));
    // The level-two long bracket lets the JSON pass into Lua unescaped, as neither its quotes nor
    // its square brackets can end the string. The output has one line per value: the merge
    // succeeded, Hips exists and N1 is gone.
    EXPECT_EQ(run("return manager:merge_configuration('serial://ftdi0', [==[" + tree_document() +
                  "]==]), manager:is_configured('Hips'), manager:is_configured('N1')")
                  .text,
              "true\ntrue\nfalse\n");
}

} // namespace
