// Several reader threads, listeners, waiting callers and the core thread at once. Run under the
// thread sanitizer as well: the point is that every member is touched under its own lock only.
#include "hub_fixture.hpp"

#include <array>
#include <atomic>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace hub_test;

constexpr int kSources = 4;
constexpr int kNodesPerSource = 8;
constexpr std::size_t kSlotSequence = 49;
constexpr auto kRunTime = std::chrono::seconds(2);
// On a starved machine the readers may merge few frames in kRunTime: the run goes on until they
// merged enough to mean something, within this bound.
constexpr auto kMaxRunTime = std::chrono::seconds(60);
constexpr std::uint64_t kMinFrames = 10;

// Checks every frame it is handed: every channel present, every node of one source from the
// same call (a source's nodes are merged in one piece), and the hub's work done.
class checking_listener {
public:
    explicit checking_listener(std::size_t channels) : channels_(channels) {}

    void operator()(const frame_map& frame) {
        if (frame.empty()) {
            return; // the session reset at the end
        }
        // The core thread's extra channel may be in it.
        bool good = frame.size() == channels_ || frame.size() == channels_ + 1;
        std::array<double, kSources> sequence{};
        std::array<bool, kSources> seen{};
        for (const auto& [key, node] : frame) {
            if (!node.active) {
                continue;
            }
            good = good && (node.flags & (kGq | kLq | kEuler)) == (kGq | kLq | kEuler);
            const int source = static_cast<int>(node.values[50]);
            if (source < 0 || source >= kSources) {
                good = false;
                continue;
            }
            if (seen[source] && sequence[source] != node.values[kSlotSequence]) {
                good = false;
            }
            seen[source] = true;
            sequence[source] = node.values[kSlotSequence];
        }
        ++frames;
        if (!good) {
            ++bad;
        }
    }

    std::atomic<std::uint64_t> frames{0};
    std::atomic<std::uint64_t> bad{0};

private:
    std::size_t channels_;
};

TEST(HubStress, ReadersListenersWaitersAndTheCoreThreadTogether) {
    auto hub = make_hub();
    std::array<std::vector<std::uint64_t>, kSources> keys;
    for (int s = 0; s < kSources; ++s) {
        for (int n = 0; n < kNodesPerSource; ++n) {
            keys[s].push_back(
                hub->register_channel("S" + std::to_string(s) + "N" + std::to_string(n), true));
        }
    }
    hub->register_channel("Skeleton1", false);
    hub->register_channel("Skeleton2", false);
    const std::size_t channels = kSources * kNodesPerSource + 2;

    temp_folder takes;
    ASSERT_TRUE(QTX::veltra::shared_data_access::open_take(*hub, takes.path()));

    std::vector<std::unique_ptr<checking_listener>> listeners;
    for (int i = 0; i < 3; ++i) {
        listeners.push_back(std::make_unique<checking_listener>(channels));
        auto* l = listeners.back().get();
        hub->connect_listener([l](const frame_map& f) { (*l)(f); });
    }
    std::atomic<std::uint64_t> state_changes{0};
    hub->connect_state_listener([&](const auto&) { ++state_changes; });

    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> refused{0};
    std::vector<std::thread> threads;
    for (int s = 0; s < kSources; ++s) {
        threads.emplace_back([&, s] {
            frame_map nodes;
            for (const auto key : keys[s]) {
                nodes[key] = make_node(key);
                nodes[key].values[50] = s;
            }
            for (double sequence = 0; !stop; ++sequence) {
                for (auto& [key, node] : nodes) {
                    node.values[kSlotSequence] = sequence;
                }
                if (!hub->set_all(s, 0, nodes)) {
                    ++refused;
                }
            }
        });
    }
    std::atomic<std::uint64_t> waited{0};
    threads.emplace_back([&] {
        while (!stop) {
            frame_map out;
            if (hub->get_all(out, std::chrono::seconds(1))) {
                checking_listener check(channels);
                check(out);
                waited += check.bad == 0 ? 1 : 0;
            }
        }
    });
    // The core thread: source states, settings, the clock, a channel that comes and goes (while
    // the take records, channels cannot change: those calls are refused).
    const auto start = std::chrono::steady_clock::now();
    const auto running = [&] {
        const auto now = std::chrono::steady_clock::now();
        return now < start + kRunTime ||
               (now < start + kMaxRunTime && listeners[0]->frames.load() <= kMinFrames);
    };
    for (int i = 0; running(); ++i) {
        // A source that stops reading would stop the take: the sources stay up, and the state
        // listeners hear the timecode instead.
        hub->set_state(keys[i % kSources][0], true, true);
        hub->is_reading("S0N0");
        if (i % 50 == 0) {
            hub->set_timecode(i % 100 == 0 ? "01:00:00;00" : "", 0);
        }
        hub->write_system_value<int>("stress", i);
        int v = 0;
        hub->read_system_value<int>("stress", v);
        hub->get_connect_time();
        const auto extra = hub->register_channel("Extra", false);
        hub->get_channel_map();
        hub->destroy_channel(extra);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    stop = true;
    for (auto& t : threads) {
        t.join();
    }

    EXPECT_EQ(refused, 0u);
    const auto recorded = QTX::veltra::shared_data_access::close_take(*hub);
    EXPECT_GT(waited, 0u);
    EXPECT_GT(state_changes, 0u);
    const auto frames = listeners[0]->frames.load();
    EXPECT_GT(frames, kMinFrames);
    for (const auto& l : listeners) {
        EXPECT_EQ(l->frames, frames) << "a listener missed frames";
        EXPECT_EQ(l->bad, 0u);
    }
    EXPECT_EQ(recorded, frames) << "the take missed frames";
}

} // namespace
