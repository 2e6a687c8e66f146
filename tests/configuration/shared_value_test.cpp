#include "configuration/configuration.hpp"
#include "configuration/configuration_node.hpp"

#include <atomic>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using QTX::veltra::configuration_node;
using QTX::veltra::configuration_node_value;

// Every field a writer touches is derived from one number, so a torn node shows as fields that
// disagree.
configuration_node stamped(configuration_node node, int writer, int round) {
    const double mark = writer * 100000 + round;
    node.name = "w" + std::to_string(static_cast<long long>(mark));
    node.mass = mark;
    node.translate = {mark, mark, mark};
    node.geomagnetic.assign(6, mark);
    node.gain = 5; // out of range: the validator must have run on every stored value
    return node;
}

bool consistent(const configuration_node& n) {
    if (n.name == "n") {
        return true; // the initial value
    }
    const double mark = n.mass;
    return n.name == "w" + std::to_string(static_cast<long long>(mark)) &&
           n.translate == std::array<double, 3>{mark, mark, mark} && n.geomagnetic.size() == 6 &&
           n.geomagnetic[5] == mark && n.gain == 1;
}

TEST(ValidatedSharedValue, TwoWritersAndAReaderNeverSeeATornNode) {
    configuration_node_value slot(configuration_node("node", "n", ""));
    constexpr int rounds = 2000;
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};

    auto writer = [slot](int id) mutable {
        for (int round = 1; round <= rounds; ++round) {
            slot.set(stamped(slot.get(), id, round));
        }
    };
    std::thread reader([slot, &done, &torn] {
        while (!done.load()) {
            if (!consistent(slot.get())) {
                torn.fetch_add(1);
            }
        }
    });
    std::thread a(writer, 1);
    std::thread b(writer, 2);
    a.join();
    b.join();
    done = true;
    reader.join();

    EXPECT_EQ(torn.load(), 0);
    // The last set wins whole: the slot holds one writer's final node.
    const configuration_node last = slot.get();
    EXPECT_TRUE(last.mass == 100000 + rounds || last.mass == 200000 + rounds);
    EXPECT_TRUE(consistent(last));
}

// Two holders change different fields of one node at the same time through read-modify-write:
// no change of either is lost, and every stored value passed the validator.
TEST(ValidatedSharedValue, UpdatesFromTwoHoldersLoseNothing) {
    configuration_node_value slot(configuration_node("node", "n", ""));
    constexpr int rounds = 2000;
    auto bump = [](configuration_node_value holder, auto change) {
        for (int round = 0; round < rounds; ++round) {
            holder.update([&change](configuration_node& n) {
                change(n);
                n.gain = 7; // out of range: validated before it is stored
            });
        }
    };
    std::thread a(bump, slot, [](configuration_node& n) { n.mass += 1; });
    std::thread b(bump, slot, [](configuration_node& n) { n.translate[1] += 1; });
    a.join();
    b.join();
    const configuration_node n = slot.get();
    EXPECT_EQ(n.mass, rounds);
    EXPECT_EQ(n.translate[1], rounds);
    EXPECT_EQ(n.gain, 1);
    EXPECT_EQ(slot.read([](const configuration_node& stored) { return stored.mass; }), rounds);
}

} // namespace

namespace {

using QTX::veltra::configuration;

// Tree operations hold the configuration's mutex while they take node slot locks; holders of
// slots change nodes at the same time. With the lock order kept, all of it finishes.
TEST(ConfigurationLocking, TreeOperationsAndSlotWritersRunTogether) {
    auto c = std::make_shared<configuration>();
    configuration_node_value a, b;
    ASSERT_TRUE(c->insert("A", a, ""));
    ASSERT_TRUE(c->insert("B", b, "A"));
    constexpr int rounds = 300;

    std::thread writer([a, b]() mutable {
        for (int i = 0; i < rounds; ++i) {
            configuration_node n = a.get();
            n.mass = i;
            a.set(n);
            n = b.get();
            n.name = "b" + std::to_string(i);
            b.set(n);
        }
    });
    std::thread shaper([c] {
        for (int i = 0; i < rounds; ++i) {
            configuration_node_value extra;
            c->insert("C", extra, "B");
            c->parent("C", "A");
            c->is_ancestor("C", "A");
            c->erase("C");
        }
    });
    std::thread reader([c] {
        for (int i = 0; i < rounds; ++i) {
            std::string text;
            EXPECT_TRUE(c->write_string_json(text, i % 2 == 0, false));
            // Two snapshots of a changing configuration: only that it returns matters here.
            static_cast<void>(*c == *c);
        }
    });
    writer.join();
    shaper.join();
    reader.join();
    EXPECT_EQ(a.get().mass, rounds - 1);
    EXPECT_TRUE(c->is_ancestor("B", "A"));
}

} // namespace
