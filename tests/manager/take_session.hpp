#pragma once

// A manager whose sources stream and record: the synthetic bus of the test source plug-in, the
// export plug-ins of the build in the data folder's plug-in folder, the fixture take, and bounded
// waits for frames and for the hub's job thread.

#include "manager_fixture.hpp"
#include "shared_data/shared_data.hpp"
#include "shared_data/take_fixture.hpp"
#include "takes/info/take_info.hpp"

#include <chrono>
#include <string>

namespace manager_test {

// A synthetic bus of two nodes under "Rig", from the test source plug-in.
inline constexpr const char* kSyntheticRig = R"({"type": "node", "id": "default", "items": [
    {"type": "node", "id": "Rig", "source": "synthetic://rig:nodes=2", "bus": true},
    {"type": "node", "id": "Left", "source": "synthetic://rig/1", "parent": "Rig"},
    {"type": "node", "id": "Right", "source": "synthetic://rig/2", "parent": "Rig"}]})";

// The information file of the take the hub holds.
inline std::string take_path(QTX::veltra::manager& core) {
    const QTX::veltra::take::info info = core.get_shared_data()->get_take_info();
    return (info.working / info.info_path).string();
}

class take_session : public manager_fixture {
protected:
    // The built export plug-ins and the synthetic source plug-in, in the data folder's plug-in
    // folder, where the registry looks.
    void install_plugins() {
        std::filesystem::create_directories(data / "plugin");
        for (const char* name : {"takeout_csv.so", "takeout_bvh.so"}) {
            const auto file = std::filesystem::path(VELTRA_PLUGIN_OUTPUT_DIR) / name;
            if (std::filesystem::exists(file)) {
                std::filesystem::copy_file(file, data / "plugin" / name);
            }
        }
        std::filesystem::copy_file(std::filesystem::path(VELTRA_TEST_PLUGIN_DIR) /
                                       "source_synthetic.so",
                                   data / "plugin" / "source_synthetic.so");
    }
    // The fixture take and its playback configuration under takes/fixture.
    void copy_fixture_take() {
        std::filesystem::create_directories(data / "takes" / "fixture");
        std::filesystem::copy(std::filesystem::path(VELTRA_TEST_DATA_DIR) / "takes" / "fixture",
                              data / "takes" / "fixture", std::filesystem::copy_options::recursive);
    }
    // The template user database, opened.
    void open_user_database() {
        std::filesystem::copy_file(VELTRA_USER_DB_TEMPLATE, data / "user.db");
        ASSERT_TRUE(core->command_open_database("user.db"));
    }
    // Plug-ins loaded, the synthetic rig configured, connected and streaming.
    void stream_rig() {
        ASSERT_EQ(run("return manager:load_plugin('')").text, "true\n");
        write("rig.json", kSyntheticRig);
        ASSERT_TRUE(core->command_load_configuration("rig.json"));
        ASSERT_TRUE(core->command_connect(""));
        ASSERT_TRUE(core->command_start(""));
        ASSERT_TRUE(frames_published(5));
    }
    // True once `count` more frames were published (each wait bounded).
    bool frames_published(int count) {
        QTX::veltra::shared_data::frame_map frame;
        for (int i = 0; i < count; ++i) {
            if (!core->get_shared_data()->get_all(frame, std::chrono::seconds(10))) {
                return false;
            }
        }
        return true;
    }
    // Records about `frames` frames and gives the take's information file, or "".
    std::string record(const std::string& name, int frames) {
        if (run("return manager:start_take('" + name + "', 'recorded by a test')").text !=
                "true\n" ||
            !frames_published(frames) || run("return manager:stop_take()").text != "true\n") {
            return {};
        }
        return take_path(*core);
    }
    void stop_rig() {
        EXPECT_TRUE(core->command_stop(""));
        EXPECT_TRUE(core->command_close(""));
    }
    // Waits (bounded) until the hub's job thread has run everything posted so far.
    bool drain_jobs() { return hub_test::drain_jobs(*core->get_shared_data()); }
};

} // namespace manager_test
