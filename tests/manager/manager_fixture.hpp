#pragma once

#include "configuration/configuration_log_capture.hpp"
#include "foundation/log.hpp"
#include "lua/lua_state.hpp"
#include "manager/manager.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <ostream>
#include <string>
#include <unistd.h>

namespace manager_test {

// A manager on a data folder of its own, with its log lines captured.
class manager_fixture : public ::testing::Test {
protected:
    void SetUp() override {
        root = std::filesystem::temp_directory_path() /
               ("veltra-manager-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root);
        root = std::filesystem::canonical(root);
        data = root / "data";
        capture = std::make_unique<config_test::log_capture>();
        core = std::make_unique<QTX::veltra::manager>(data.string());
        // Names resolve in the data folder alone, never in the folder the tests run in.
        core->command_set_search_path("");
        capture->take();
    }
    void TearDown() override {
        core.reset();
        QTX::log::log::system_log().close();
        capture.reset();
        std::filesystem::remove_all(root);
    }

    // The reply of one chunk: its status byte and its text.
    struct reply {
        int status = -1;
        std::string text;
    };
    reply run(const std::string& chunk) {
        const std::string r = core->get_lua()->command_line(chunk, "test");
        if (r.empty()) {
            return {};
        }
        return {r.front(), r.substr(1)};
    }
    // A file below the data folder.
    void write(const std::string& name, const std::string& text) {
        std::filesystem::create_directories((data / name).parent_path());
        std::ofstream(data / name, std::ios::binary) << text;
    }
    std::string read(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::filesystem::path root;
    std::filesystem::path data;
    std::unique_ptr<config_test::log_capture> capture;
    std::unique_ptr<QTX::veltra::manager> core;
};

// One row of a command's refusal table: the state it runs in, the chunk that calls it and the
// warning it must log. Test names and failures show the chunk.
template <typename State> struct refusal_case {
    State in;
    const char* chunk;
    const char* line;
};

template <typename State> void PrintTo(const refusal_case<State>& r, std::ostream* out) {
    *out << r.chunk;
}

} // namespace manager_test
