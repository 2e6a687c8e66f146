#include "configuration/configuration_node.hpp"

#include <atomic>
#include <gtest/gtest.h>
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

} // namespace
