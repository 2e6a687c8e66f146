#pragma once

// Shared pieces of the source tests: a hub whose search path is the test data, the fixture take
// and a monotonic clock that moves only when slept on.

#include "configuration/configuration_log_capture.hpp"
#include "foundation/frame_rate.hpp"
#include "shared_data/hub_fixture.hpp"
#include "shared_data/shared_data.hpp"
#include "tools/fixture_take.hpp"

#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

namespace source_test {

namespace fs = std::filesystem;
using config_test::log_capture;
using QTX::veltra::shared_data;
using node_t = QTX::track::basic_data_node<double>;

inline const fs::path kDataDir = VELTRA_TEST_DATA_DIR;
// The fixture take as node addresses name it: relative to the test data folder.
inline constexpr const char* kFixtureTake = "takes/fixture/take.vTake";
inline constexpr const char* kFixturePlayback = "takes/fixture/playback.vNode";

inline std::shared_ptr<shared_data> make_hub() {
    auto hub = std::make_shared<shared_data>(std::make_shared<QTX::veltra::configuration>());
    hub->set_search_path({kDataDir});
    return hub;
}

using hub_test::wait_for;

// The pacer's clock, moved only by sleeps (and by advance), with every sleep recorded. Installed
// for the life of the object.
class fake_clock {
public:
    fake_clock() {
        now = timespec{1000, 0};
        sleeps.clear();
        saved_ = QTX::utility::detail::frame_rate_system_clock;
        QTX::utility::detail::frame_rate_system_clock = {&read, &sleep};
    }
    ~fake_clock() { QTX::utility::detail::frame_rate_system_clock = saved_; }
    fake_clock(const fake_clock&) = delete;
    fake_clock& operator=(const fake_clock&) = delete;

    static double seconds() {
        return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
    }
    static void advance(double s) {
        const long nanos = now.tv_nsec + static_cast<long>(s * 1e9);
        now.tv_sec += nanos / 1000000000L;
        now.tv_nsec = nanos % 1000000000L;
    }

    static inline timespec now{};
    static inline std::vector<double> sleeps;

private:
    static int read(clockid_t, timespec* out) {
        *out = now;
        return 0;
    }
    static int sleep(const timespec* request, timespec*) {
        const double s =
            static_cast<double>(request->tv_sec) + static_cast<double>(request->tv_nsec) * 1e-9;
        sleeps.push_back(s);
        advance(s);
        return 0;
    }

    QTX::utility::detail::frame_rate_clock saved_{};
};

// The recorded value of a sample as the take holds it: float precision.
inline bool same_recorded_values(const node_t& got, const node_t& want, int mask) {
    for (const auto& channel : QTX::track::kChannelTable) {
        if ((mask & channel.bit) == 0) {
            continue;
        }
        for (auto i = channel.first; i < channel.last; ++i) {
            if (got.values[i] != static_cast<double>(static_cast<float>(want.values[i]))) {
                return false;
            }
        }
    }
    return true;
}

} // namespace source_test
