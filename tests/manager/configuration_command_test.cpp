/*
 * Drives the manager's configuration commands two ways, as calls on core and as Lua chunks through
 * run(), and checks each outcome by its return value, by the stored nodes or channels and by the
 * log. The log is shared state that capture->take() hands over and empties, so tests drain it
 * after their setup and before the command whose exact lines they compare. Nodes hang together by
 * two separate links, the parent_id that insertion sets and the parent field written into a node.
 * Several tests build the same shape through one link or the other to show how walking, erasing
 * and depth limits treat each.
 */
#include "configuration/configuration.hpp"
#include "configuration/tree_depth.hpp"
#include "manager_fixture.hpp"
#include "shared_data/shared_data.hpp"

#include <functional>
#include <gmock/gmock.h>
#include <limits>

namespace {

using manager_test::manager_fixture;
using line = config_test::log_capture::line;
using config_test::kError;
using config_test::kWarn;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The helpers shared by the tests below. Their assertions report into the running test, but a
// fatal one inside tree() ends just the helper, and the test body goes on after it.
class configuration_commands : public manager_fixture {
protected:
    // Inserts each id under its parent (empty: the root), as a non-bus node.
    void tree(std::initializer_list<std::pair<const char*, const char*>> nodes) {
        // Nodes are inserted in the order given, and the callers list a parent ahead of its
        // children.
        for (const auto& [id, parent] : nodes) {
            ASSERT_NE(core->command_insert(id, false, parent, ""), nullptr) << id;
        }
        // Drops whatever the insertions logged, so that a later comparison with an exact list of
        // lines sees the tested command alone.
        capture->take();
    }
    // Returns a copy taken at the time of the call, so a test has to ask again after a command to
    // see its effect. For an id that is not configured the expectation fails and the copy comes
    // from a value that get_node did not fill.
    QTX::veltra::configuration_node node(const std::string& id) {
        QTX::veltra::configuration_node_value value;
        EXPECT_TRUE(core->get_configuration()->get_node(id, value)) << id;
        return value.get();
    }
};

// A free id comes back unchanged. A taken one has its trailing digits read as a number and counted
// on past the configured ids with the same stem: with Node, Node1 and Node2 present, asking for
// Node1 gives Node3, not Node2. Leading zeros are lost on the way, so Node007 leads to Node8. The
// empty answer stands for no possible id, be it a malformed request or a number that does not fit;
// 18446744073709551615 is the largest 64-bit value, so the number before it still has one
// successor.
TEST_F(configuration_commands, unique_id_counts_past_configured_ids) {
    const struct {
        std::vector<const char*> configured;
        const char* asked;
        const char* answer;
    } cases[] = {
        {{}, "Node", "Node"},
        {{"Node"}, "Node", "Node1"},
        {{"Node", "Node1", "Node2"}, "Node", "Node3"},
        {{"Node", "Node1", "Node2"}, "Node1", "Node3"},
        {{"Node9"}, "Node9", "Node10"},
        {{"Node007"}, "Node007", "Node8"},
        {{}, "9x", ""},
        {{}, "", ""},
        // A digit run too long for 64 bits, or one that would pass its largest value.
        {{"Node99999999999999999999"}, "Node99999999999999999999", ""},
        {{"Node18446744073709551615"}, "Node18446744073709551615", ""},
        {{"Node18446744073709551614"}, "Node18446744073709551614", "Node18446744073709551615"},
    };
    for (const auto& c : cases) {
        // An empty id erases the whole configuration, which keeps the ids of one case out of the
        // next. In the first round nothing is configured yet, so the result is left unchecked.
        core->command_erase("");
        for (const char* id : c.configured) {
            ASSERT_NE(core->command_insert(id, false, "", ""), nullptr) << id;
        }
        EXPECT_EQ(core->command_unique_id(c.asked), c.answer) << c.asked;
    }
    // From Lua the over-long run is an empty answer, not an error.
    const reply r = run("manager:insert('Node99999999999999999999', false, '', '') "
                        "return manager:unique_id('Node99999999999999999999')");
    // Status 0 means the chunk ran to its end. Each returned value is printed with a newline after
    // it, so an empty string shows as a bare newline.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.text, "\n");
}

TEST_F(configuration_commands, insert_completes_the_node_and_refuses_what_is_there) {
    // With an empty id is_configured asks about the configuration as a whole, which is false, and
    // its handle nil, until a first node is there.
    EXPECT_EQ(run("return manager:is_configured(''), manager:configuration()").text,
              "false\nnil\n");
    const reply added = run("local n = manager:insert('Hips', false, '', 'not-a-uuid') "
                            "return n.id, n.name, n.bus, n.uuid, n.parent, n.parent_id");
    // The six values in order: the name is filled in from the id, the bus flag is false, and the
    // malformed uuid is stored as empty rather than making the insertion fail.
    EXPECT_EQ(added.text, "Hips\nHips\nfalse\n\n\n\n");
    // A well-formed uuid is kept. The parent argument lands in parent_id, while the parent field
    // stays empty, which is why the last printed line is blank.
    EXPECT_EQ(run("local n = manager:insert('Arm', true, 'Hips', "
                  "'0f1c2b7e-3d4a-4c8e-9b1f-2a5d7e9c0b13') "
                  "return n.bus, n.uuid, n.parent_id, n.parent")
                  .text,
              "true\n0f1c2b7e-3d4a-4c8e-9b1f-2a5d7e9c0b13\nHips\n\n");
    // The items form one flat list: Arm counts beside Hips although it hangs below it.
    EXPECT_EQ(run("return manager:is_configured(''), manager:is_configured('Hips'), "
                  "manager:is_configured('Leg'), #manager:configuration().items")
                  .text,
              "true\ntrue\nfalse\n2\n");
    // Every node has a channel of its own.
    auto& hub = *core->get_shared_data();
    EXPECT_NE(hub.get_channel_key("Hips", false), 0u);
    EXPECT_NE(hub.get_channel_key("Arm", false), 0u);
    // The handle shares the configured node: a write through it is the configuration's.
    EXPECT_EQ(run("manager:configuration().items[2].gain = 0.25 return 1").text, "1\n");
    // The write went to items[2], yet it is Hips, the first node inserted, that changed. The list
    // therefore does not follow the order of insertion.
    EXPECT_DOUBLE_EQ(node("Hips").gain, 0.25);
    capture->take();
    EXPECT_EQ(run("return manager:insert('Hips', false, '', '')").text, "nil\n");
    // The refused call is logged with the bus flag as 0 and with three of the four arguments
    // given.
    EXPECT_EQ(capture->take(),
              (std::vector<line>{{kWarn, R"(insert("Hips", 0, ""), failed precondition )"
                                         R"("is_configured("Hips") == false")"}}));
}

// A missing argument and an explicit nil count alike: the flag is false and the texts are empty.
// The cases use different ids because they share one configuration, where a repeated id would be
// refused.
TEST_F(configuration_commands, arguments_left_out_are_not_given) {
    const struct {
        const char* chunk;
        const char* answer;
    } cases[] = {
        {"local n = manager:insert('A') return n.bus, n.parent_id, n.uuid", "false\n\n\n"},
        {"return manager:insert('B', nil).bus", "false\n"},
        {"return manager:insert('C', true).bus", "true\n"},
        {"return manager:insert('D', false).bus", "false\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run(c.chunk).text, c.answer) << c.chunk;
    }
    capture->take();
    // Without its refresh flag, an insert of nothing is refused, not taken as a refresh.
    EXPECT_EQ(run("return manager:insert_node(nil)").text, "nil\n");
    // The left-out refresh flag appears as 0 in the logged call, the same as an explicit false.
    EXPECT_EQ(
        capture->take(),
        (std::vector<line>{{kWarn, R"(insert_node(obj, 0), failed precondition "obj != nil")"}}));
    // Called with a dot instead of a colon, the method gets no manager as its first argument, and
    // the binding answers with an ordinary Lua argument error.
    EXPECT_THAT(run("return manager.insert()").text,
                HasSubstr("bad argument #1 (manager expected, got no value)"));
}

// The chunks store l and items as Lua globals because later run() calls use them again; locals
// would end with their chunk.
TEST_F(configuration_commands, a_finalized_list_leaves_no_way_to_its_items) {
    tree({{"Hips", ""}, {"Arm", "Hips"}});
    // A chunk cannot reach the finalizer of an object it holds.
    EXPECT_EQ(
        run("l = manager:configuration() items = l.items "
            "return (pcall(function() getmetatable(l).__gc(l) end)), #items, items[2].id ~= ''")
            .text,
        "false\n2\ntrue\n");
    // The debug library can: the list is gone, and its items answer an error, not freed memory.
    ASSERT_EQ(run("debug.getmetatable(l).__gc(l)").status, 0);
    // Reading the length and adding elements are separate ways into the list, so both are tried.
    // Each has to end with status 1 and an argument error, as items no longer passes for a
    // container.
    for (const char* chunk :
         {"return #items", "for i = 1, 200 do items:add(manager:get_node_default()) end"}) {
        const reply r = run(chunk);
        EXPECT_EQ(r.status, 1) << chunk;
        EXPECT_THAT(r.text, HasSubstr("bad argument #1 (container expected, got userdata)"))
            << chunk;
    }
    // The finalizer took the handle's list, not the nodes: a newly fetched list still holds both
    // Hips and Arm.
    EXPECT_EQ(run("return #manager:configuration().items").text, "2\n");
}

// The handle from get_node_default refers to the template itself, so a write from Lua is seen
// through the shared data without any call to store it.
TEST_F(configuration_commands, default_node_handle_changes_the_template) {
    EXPECT_EQ(run("local d = manager:get_node_default() d.gain = 0.125 return d.gain").text,
              "0.125\n");
    EXPECT_DOUBLE_EQ(core->get_shared_data()->get_default_node().get().gain, 0.125);
    // Later insertions start from the template.
    tree({{"Hips", ""}});
    // The insertion gave no gain, so 0.125 can come from the changed template alone.
    EXPECT_DOUBLE_EQ(node("Hips").gain, 0.125);
}

// With the refresh flag set, insert_node adds a copy whose id is counted on from the object's,
// while the name stays: Hips becomes id Hips1 with the name Hips. An object without a usable id is
// refused and gives nil.
TEST_F(configuration_commands, insert_node_copies_the_object_under_a_free_id) {
    tree({{"Hips", ""}});
    // A private node, named like a configured one, added as a copy under the next free id.
    const reply r = run("local n = copy_usertype(nil) n.name = '' "
                        "local h = manager:insert_node(n, true) return h == nil");
    EXPECT_EQ(r.text, "true\n");
    EXPECT_THAT(
        capture->take(),
        Contains(line{kWarn, R"(insert_node(obj), failed precondition "is_id("") == true")"}));

    // The added node is the configured copy, not the object passed in: it has a new id and already
    // a nonzero channel key.
    EXPECT_EQ(run("local h = manager:insert_node(manager:configuration().items[1], true) "
                  "return h.id, h.name, h.key ~= 0")
                  .text,
              "Hips1\nHips\ntrue\n");
    // The same object again takes the next free id.
    EXPECT_EQ(run("local n = manager:configuration().items[1] "
                  "return manager:insert_node(n, true).id")
                  .text,
              "Hips2\n");
    // A nil object together with the refresh flag is a valid request, so it returns nil without a
    // log line. With the flag false the same nil is a failed precondition and is logged, which is
    // why the log is checked between the two calls.
    EXPECT_EQ(run("return manager:insert_node(nil, true)").text, "nil\n");
    EXPECT_THAT(capture->take(), IsEmpty());
    EXPECT_EQ(run("return manager:insert_node(nil, false)").text, "nil\n");
    EXPECT_EQ(
        capture->take(),
        (std::vector<line>{{kWarn, R"(insert_node(obj, 0), failed precondition "obj != nil")"}}));
}

TEST_F(configuration_commands, enumerated_devices_hang_under_their_bus_node) {
    auto& nodes = *core->get_configuration();
    ASSERT_NE(core->command_insert("Suit", true, "", ""), nullptr);
    QTX::veltra::configuration_node_value suit;
    ASSERT_TRUE(nodes.get_node("Suit", suit));
    // The value filled by get_node shares the configured node, so update() changes the
    // configuration itself. The source has to be in place before the device is inserted.
    suit.update([](QTX::veltra::configuration_node& n) { n.source = "serial://SIM1"; });
    capture->take();

    // A device found on the bus, inactive, named after its controller as the device reports it.
    QTX::veltra::configuration_node device("Node", "", "serial://SIM1/3");
    device.parent = "Bus";
    device.bus = true;
    device.active = false;
    // The handle holds a value made from the local device, which is not part of the configuration
    // until command_insert_node adds it.
    const QTX::veltra::lua_configuration_node handle{QTX::veltra::configuration_node_value(device)};
    const auto added = core->command_insert_node(&handle, true);
    ASSERT_NE(added, nullptr);
    // Both links are set to the bus node here, unlike a plain insertion, which fills parent_id
    // alone.
    EXPECT_EQ(added->get_parent(), "Suit");
    EXPECT_EQ(added->get_parent_id(), "Suit");
    // The inactive flag does not refuse the device: it is configured as active, and the correction
    // is reported as a warning.
    EXPECT_TRUE(added->get_active());
    EXPECT_EQ(added->get_name(), "Node");
    EXPECT_EQ(capture->take(),
              (std::vector<line>{{kWarn, "enumerated bus node should also be marked as active"}}));
    EXPECT_EQ(core->command_get_node_ancestor("Node"), std::vector<std::string>{"Suit"});
}

TEST_F(configuration_commands, walk_order_and_ancestors_follow_the_tree) {
    tree({{"Hips", ""}, {"Spine", "Hips"}, {"Chest", "Spine"}, {"LeftLeg", "Hips"}});
    // The walk is depth first: Chest, two levels down, comes before LeftLeg, the second child of
    // Hips.
    EXPECT_THAT(core->command_get_node_visit_order(),
                ElementsAre("Hips", "Spine", "Chest", "LeftLeg"));
    // Ancestors are listed from the root down and leave out the node asked about, so a top node
    // has an empty list.
    EXPECT_THAT(core->command_get_node_ancestor("Chest"), ElementsAre("Hips", "Spine"));
    EXPECT_THAT(core->command_get_node_ancestor("Hips"), IsEmpty());
    EXPECT_EQ(run("local l = manager:get_node_visit_order() return #l, l[1]").text, "4\nHips\n");

    // Re-parenting moves the subtree.
    EXPECT_TRUE(core->command_parent("Chest", "LeftLeg"));
    EXPECT_THAT(core->command_get_node_ancestor("Chest"), ElementsAre("Hips", "LeftLeg"));
}

// All of Hand, Finger and Leg are inserted at the root. Only the parent fields written afterwards
// make Hand a child of Arm and Finger a child of Hand, so erasing Arm has to follow those fields
// over two steps.
TEST_F(configuration_commands, erase_takes_the_children_named_by_parent_fields) {
    tree({{"Hips", ""}, {"Arm", "Hips"}, {"Hand", ""}, {"Finger", ""}, {"Leg", ""}});
    auto& nodes = *core->get_configuration();
    for (const char* child : {"Hand", "Finger"}) {
        QTX::veltra::configuration_node_value value;
        ASSERT_TRUE(nodes.get_node(child, value));
        value.update([&](QTX::veltra::configuration_node& n) {
            n.parent = std::string(child) == "Hand" ? "Arm" : "Hand";
        });
    }
    auto& hub = *core->get_shared_data();
    // The key is looked up before the erasure, since afterwards there is no node left to find it
    // by.
    const auto arm_key = hub.get_channel_key("Arm", false);
    ASSERT_NE(arm_key, 0u);

    EXPECT_TRUE(core->command_erase("Arm"));
    EXPECT_THAT(core->command_get_node_visit_order(), ElementsAre("Hips", "Leg"));
    EXPECT_EQ(hub.get_channel_map().count(arm_key), 0u);
    // The channels of the children go with their nodes: of five channels those of Hips and Leg
    // remain.
    EXPECT_EQ(hub.get_channel_map().size(), 2u);
    EXPECT_THAT(capture->take(), IsEmpty());

    EXPECT_TRUE(core->command_erase(""));
    EXPECT_FALSE(core->command_is_configured(""));
    // Erasing everything a second time finds nothing configured, which is a refusal with a warning
    // and not a silent success.
    EXPECT_FALSE(core->command_erase(""));
    EXPECT_EQ(capture->take(),
              (std::vector<line>{
                  {kWarn, R"(erase(""), failed precondition "is_configured("") == true")"}}));
}

TEST_F(configuration_commands, placement_commands_change_one_node) {
    tree({{"Hips", ""}});
    // An unknown id answers false without a log line, in contrast to the refusals elsewhere that
    // name a failed precondition.
    EXPECT_FALSE(core->command_set_node_rotate("Unknown", 0, 0, 90));
    EXPECT_THAT(capture->take(), IsEmpty());

    EXPECT_TRUE(core->command_set_node_rotate("Hips", 0, 0, 0));
    // No rotation gives the identity quaternion, whose first component is w.
    EXPECT_EQ(node("Hips").get_orient(), (QTX::math::quaternion<double>{1, 0, 0, 0}));
    EXPECT_TRUE(core->command_set_node_rotate("Hips", 0, 0, 90));
    EXPECT_EQ(node("Hips").get_rotate(), (std::array<double, 3>{0, 0, 90}));
    // The angles are in degrees: for a turn of 90 about one axis w is cos(45°), which is the
    // square root of 0.5, about 0.7071. The tolerance allows for rounding in the trigonometry.
    EXPECT_NEAR(node("Hips").get_orient().w, std::sqrt(0.5), 1e-12);

    EXPECT_TRUE(core->command_set_node_pose("Hips", 10, 0, 0));
    EXPECT_EQ(node("Hips").get_pose(), (std::array<double, 3>{10, 0, 0}));
    EXPECT_TRUE(core->command_set_node_translate("Hips", 1, 2, 3));
    EXPECT_EQ(node("Hips").translate, (std::array<double, 3>{1, 2, 3}));

    EXPECT_TRUE(core->command_set_node_marker("Hips", 0, 0, 0, 1, 2, 3));
    // Six arguments become seven stored numbers: the three angles turn into a quaternion, here the
    // identity 1, 0, 0, 0, followed by the translation 1, 2, 3.
    EXPECT_EQ(node("Hips").marker, (std::array<double, 7>{1, 0, 0, 0, 1, 2, 3}));
    // The marker's orientation leaves the node's own rotation alone.
    EXPECT_EQ(node("Hips").get_rotate(), (std::array<double, 3>{0, 0, 90}));

    auto& hub = *core->get_shared_data();
    // Modes outside 0 to 5 are moved to the nearer end instead of being refused, so 9 is stored as
    // 5 and -2 as 0, each as text. The first element spells out std::pair so that the type of the
    // braced ones can be deduced.
    for (const auto& [mode, stored] : {std::pair{9, "5"}, {-2, "0"}, {3, "3"}}) {
        EXPECT_TRUE(core->command_set_local_mode(mode));
        std::string value;
        ASSERT_TRUE(hub.read_system_nvp("local_mode", value));
        EXPECT_EQ(value, stored) << mode;
    }
}

TEST_F(configuration_commands, save_and_load_round_trip) {
    tree({{"Hips", ""}, {"Spine", "Hips"}});
    ASSERT_TRUE(core->command_set_node_translate("Spine", 0, 10, 0));
    ASSERT_TRUE(core->command_save_configuration("rig.json"));
    // Without a converter script any extension gets the JSON document.
    ASSERT_TRUE(core->command_save_configuration("rig.xml"));
    const std::string saved = read(data / "rig.json");
    EXPECT_THAT(saved, HasSubstr("\"Spine\""));
    EXPECT_EQ(read(data / "rig.xml"), saved);

    // A converter script prints the document instead.
    write("api/node_to_txt.lua", "manager:print('nodes: ' .. #manager:configuration().items)");
    // The extension picks the script: rig.txt runs api/node_to_txt.lua, and what it prints becomes
    // the whole content of the file, with no newline added.
    ASSERT_TRUE(core->command_save_configuration("rig.txt"));
    EXPECT_EQ(read(data / "rig.txt"), "nodes: 2");
    write("api/node_to_bad.lua", "error('no')");
    // A script that raises an error makes the save fail and leaves no file behind, not even an
    // empty one.
    EXPECT_FALSE(core->command_save_configuration("rig.bad"));
    EXPECT_FALSE(std::filesystem::exists(data / "rig.bad"));

    // The nodes are erased first so that those found after the load can come from the file alone.
    ASSERT_TRUE(core->command_erase(""));
    capture->take();
    ASSERT_TRUE(core->command_load_configuration("rig.json"));
    EXPECT_THAT(core->command_get_node_visit_order(), ElementsAre("Hips", "Spine"));
    EXPECT_EQ(node("Spine").translate, (std::array<double, 3>{0, 10, 0}));
    // Loading gives the nodes their channels as well, as inserting does.
    EXPECT_NE(core->get_shared_data()->get_channel_key("Spine", false), 0u);

    // A file that holds only the default node's fields configures nothing.
    write("empty.json", R"({"type": "node", "id": "default", "items": []})");
    EXPECT_FALSE(core->command_load_configuration("empty.json"));
    EXPECT_FALSE(core->command_is_configured(""));
}

// Nodes <stem>0..<stem><count-1> as a document, each naming the one before it in `field`.
std::string chain_document(std::size_t count, const char* stem, const char* field) {
    // With count 2, stem P and field parent, the items are P0 without the field and P1 with
    // "parent": "P0". Each node gets a source that names a missing file, so the source commands
    // have something to try and fail on.
    std::string list;
    for (std::size_t i = 0; i < count; ++i) {
        list += i == 0 ? "" : ",";
        list += std::string(R"({"type": "node", "id": ")") + stem + std::to_string(i) +
                R"(", "source": "file://missing.vTake")";
        if (i > 0) {
            list += std::string(R"(, ")") + field + R"(": ")" + stem + std::to_string(i - 1) + "\"";
        }
        list += "}";
    }
    return R"({"type": "node", "id": "default", "items": [)" + list + "]}";
}

std::string parent_field_chain(std::size_t count) {
    return chain_document(count, "P", "parent");
}

// The deepest chain a configuration may hold: asking about it and erasing it pass each node a
// bounded number of times, with no recursion.
TEST_F(configuration_commands, a_chain_of_parent_fields_as_deep_as_the_tree_is_walked_once) {
    // The longest chain that still loads has one node fewer than max_tree_depth.
    constexpr std::size_t kDeepest = QTX::veltra::max_tree_depth - 1;
    write("chain.json", parent_field_chain(kDeepest));
    ASSERT_TRUE(core->command_load_configuration("chain.json"));
    capture->take();
    // Ids count from 0, so P998 is the deepest node when kDeepest is 999. The id is written out in
    // the chunk and does not follow the constant.
    const reply r = run("return manager:is_connected('P998'), manager:is_reading('P998'), "
                        "manager:is_connected(''), manager:connected(), manager:close('P998')");
    EXPECT_EQ(r.status, 0) << r.text;
    EXPECT_EQ(r.text, "false\nfalse\nfalse\nnil\nfalse\n");

    // Each node names the one before it, so erasing P0 takes the whole chain and leaves nothing
    // configured.
    EXPECT_TRUE(core->command_erase("P0"));
    EXPECT_FALSE(core->command_is_configured(""));
    EXPECT_TRUE(core->get_shared_data()->get_channel_map().empty());
    EXPECT_THAT(capture->take(), IsEmpty());
}

// No command builds a tree deeper than the reader takes: insert and insert_node refuse, and the
// parent field written through a handle stays as it was.
TEST_F(configuration_commands, commands_build_no_tree_that_would_not_load) {
    // The limit is tried from both sides on chains of full length: one level below the last node
    // is refused, while a sibling of the last node is accepted.
    constexpr std::size_t kDeepest = QTX::veltra::max_tree_depth - 1;
    write("deep.json", chain_document(kDeepest, "D", "parent_id"));
    ASSERT_TRUE(core->command_load_configuration("deep.json"));
    capture->take();
    const std::string deepest = "D" + std::to_string(kDeepest - 1);
    EXPECT_EQ(core->command_insert("Below", false, deepest, ""), nullptr);
    EXPECT_FALSE(core->command_is_configured("Below"));
    EXPECT_EQ(capture->take(),
              (std::vector<line>{{kError, "configuration tree too deep, \"Below\""}}));
    ASSERT_NE(core->command_insert("Beside", false, "D" + std::to_string(kDeepest - 2), ""),
              nullptr);
    ASSERT_TRUE(core->command_save_configuration("deep.vNode"));
    ASSERT_TRUE(core->command_erase(""));
    ASSERT_TRUE(core->command_load_configuration("deep.vNode"));
    // Beside hangs under the last node but one, so its ancestors are D0 to D(kDeepest - 2), which
    // makes kDeepest - 1 of them. Finding them after a save, an erase and a load shows that a tree
    // at the limit can be read back.
    EXPECT_EQ(core->command_get_node_ancestor("Beside").size(), kDeepest - 1);

    write("chain.json", parent_field_chain(kDeepest));
    ASSERT_TRUE(core->command_erase(""));
    ASSERT_TRUE(core->command_load_configuration("chain.json"));
    auto handle = core->command_insert("New", false, "", "");
    ASSERT_NE(handle, nullptr);
    capture->take();
    // set_parent gives no result to check, so the refusal shows in the unchanged field and in the
    // error line.
    handle->set_parent("P" + std::to_string(kDeepest - 1));
    EXPECT_EQ(node("New").parent, "");
    EXPECT_EQ(capture->take(),
              (std::vector<line>{{kError, "configuration tree too deep, \"New\""}}));
    handle->set_parent("P" + std::to_string(kDeepest - 2));
    EXPECT_EQ(node("New").parent, "P" + std::to_string(kDeepest - 2));

    // New now sits as deep as the last node of the chain, so a device naming it as parent would go
    // one level too far.
    QTX::veltra::lua_configuration_node device;
    device.node.update([&](QTX::veltra::configuration_node& n) {
        n.id = "Device";
        n.parent = "New";
    });
    EXPECT_EQ(core->command_insert_node(&device, true), nullptr);
    EXPECT_FALSE(core->command_is_configured("Device"));
    EXPECT_EQ(capture->take(),
              (std::vector<line>{{kError, "configuration tree too deep, \"Device\""}}));
    ASSERT_TRUE(core->command_save_configuration("chain.vNode"));
    ASSERT_TRUE(core->command_load_configuration("chain.vNode"));
}

// A placement that is not finite is refused whole, as the validator would store 0 for it.
TEST_F(configuration_commands, placements_that_are_not_finite_are_refused) {
    tree({{"Hips", ""}});
    // Every placement starts out with nonzero values, so a refused command that stored 0 after all
    // would show in the comparison below.
    ASSERT_TRUE(core->command_set_node_translate("Hips", 1, 2, 3));
    ASSERT_TRUE(core->command_set_node_rotate("Hips", 0, 0, 90));
    ASSERT_TRUE(core->command_set_node_pose("Hips", 4, 5, 6));
    ASSERT_TRUE(core->command_set_node_marker("Hips", 0, 0, 0, 1, 2, 3));
    // A full copy of the node, compared as a whole after each refusal, so that a change to any
    // compared field counts and not just one to the field the command names.
    const QTX::veltra::configuration_node before = node("Hips");
    capture->take();
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        const char* name;
        // The call is wrapped in a function because it has to run inside the loop, after the log
        // is drained for its own case.
        std::function<bool()> command;
    } cases[] = {
        {"set_node_translate",
         [&] { return core->command_set_node_translate("Hips", inf, -inf, nan); }},
        {"set_node_translate", [&] { return core->command_set_node_translate("Hips", 0, 0, nan); }},
        {"set_node_rotate", [&] { return core->command_set_node_rotate("Hips", 0, inf, 0); }},
        {"set_node_pose", [&] { return core->command_set_node_pose("Hips", -inf, 0, 0); }},
        {"set_node_marker",
         [&] { return core->command_set_node_marker("Hips", 0, 0, 0, 0, 0, nan); }},
        {"set_node_marker",
         [&] { return core->command_set_node_marker("Hips", inf, 0, 0, 0, 0, 0); }},
    };
    // One bad number among good ones is enough for a refusal, and each refusal logs exactly one
    // warning.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(c.command());
        EXPECT_EQ(node("Hips"), before);
        const auto lines = capture->take();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].severity, kWarn);
        // Just the start of the call is compared, which leaves open how infinity and NaN are
        // written in the line.
        EXPECT_TRUE(lines[0].text.starts_with(std::string(c.name) + "(\"Hips\", "))
            << lines[0].text;
        EXPECT_THAT(lines[0].text, HasSubstr("failed precondition \"-inf < values < inf\""));
    }
    // In Lua 1/0 is infinity and 0/0 is NaN, so the check holds for values that come through the
    // binding too.
    const reply r = run("return manager:set_node_translate('Hips', 1/0, -1/0, 0/0)");
    EXPECT_EQ(r.text, "false\n");
    EXPECT_EQ(node("Hips"), before);
}

TEST_F(configuration_commands, source_commands_on_a_cycle_of_parents_end) {
    // A loaded configuration whose parent fields name each other.
    write("cycle.json", R"({"type": "node", "id": "default", "items": [
        {"type": "node", "id": "A", "source": "file://missing.vTake", "parent": "B"},
        {"type": "node", "id": "B", "source": "file://missing.vTake", "parent": "A"},
        {"type": "node", "id": "C", "source": "file://missing.vTake", "parent": "D"},
        {"type": "node", "id": "D", "source": "file://missing.vTake", "parent": "C"}]})");
    // The reader accepts parent fields that form a cycle, so the commands have to cope with one
    // themselves. No node here lacks a parent, and a walk upwards would go round A and B without
    // reaching a top.
    ASSERT_TRUE(core->command_load_configuration("cycle.json"));
    ASSERT_EQ(node("A").parent, "B");
    ASSERT_EQ(node("B").parent, "A");
    capture->take();
    const reply r = run("return manager:is_connected('A'), manager:is_reading('B'), "
                        "manager:is_connected(''), manager:connected(), manager:connect('A'), "
                        "manager:connect(''), manager:start('A'), manager:close('B')");
    EXPECT_EQ(r.status, 0) << r.text;
    // The eight answers in the order of the calls. The empty id covers the whole configuration and
    // thus both cycles; the nil is connected(), which has nothing to name.
    EXPECT_EQ(r.text, "false\nfalse\nfalse\nnil\nfalse\nfalse\nfalse\nfalse\n");
    EXPECT_THAT(
        capture->take(),
        Contains(line{kWarn, R"(start("A"), failed precondition "is_connected("A") == true")"}));
}

} // namespace

namespace {

TEST_F(configuration_commands, a_loaded_take_is_checked_and_then_dropped_by_a_load) {
    // The fixture take as it was recorded, with the configuration it was recorded with: every
    // configured node has its channel in the take, the controller's own included.
    std::filesystem::copy(std::filesystem::path(VELTRA_TEST_DATA_DIR) / "takes" / "fixture",
                          data / "recorded", std::filesystem::copy_options::recursive);
    auto& hub = *core->get_shared_data();
    // No configuration is loaded by the test itself: loading the take brings the nodes along,
    // which is why Head can be erased further down.
    ASSERT_TRUE(hub.load_take("recorded/take.vTake"));
    ASSERT_TRUE(hub.is_inactive_take());
    std::vector<std::string> channels;
    for (const auto& channel : hub.get_take_info().items) {
        channels.push_back(channel.id);
    }
    EXPECT_EQ(channels, (std::vector<std::string>{"Hips", "Chest", "Head", "Suit"}));
    EXPECT_TRUE(core->command_configuration_matches_take());
    // Warnings are tolerated here; an error line would mean that the take or its match with the
    // configuration had a problem.
    for (const auto& l : capture->take()) {
        EXPECT_NE(l.severity, kError) << l.text;
    }
    ASSERT_TRUE(core->command_erase("Head"));
    capture->take();
    // The match requires each channel of the take to have a configured node, and the log names the
    // id that lacks one. The take itself stays loaded after the erasure.
    EXPECT_FALSE(core->command_configuration_matches_take());
    EXPECT_EQ(capture->take(),
              (std::vector<line>{{kError, R"(take channel id "Head" not in configuration)"}}));

    write("rig.json",
          R"({"type": "node", "id": "default", "items": [{"type": "node", "id": "A"}]})");
    // Loading another configuration succeeds and ends the loaded take, whose channels do not
    // include the new node A.
    EXPECT_TRUE(core->command_load_configuration("rig.json"));
    EXPECT_FALSE(hub.is_inactive_take());
}

} // namespace
