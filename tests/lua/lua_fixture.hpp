#pragma once

#include "lua/bind/bind.hpp"
#include "lua/lua_state.hpp"
#include "lua_test_types.hpp"

#include <gtest/gtest.h>
#include <string>
#include <string_view>

namespace lua_test {

// A command_line reply taken apart: the status byte (-1 for an empty reply) and the text.
struct reply {
    int status;
    std::string text;
};

inline reply split_reply(const std::string& raw) {
    if (raw.empty()) {
        return {-1, {}};
    }
    return {static_cast<unsigned char>(raw.front()), raw.substr(1)};
}

// An interpreter with the test types bound.
class lua_fixture : public ::testing::Test {
protected:
    lua_fixture() {
        active_state = &state;
        std::string message;
        const bool bound = QTX::veltra::lua_bind::call_protected(state.native(), &bind_test_types,
                                                                 nullptr, message);
        EXPECT_TRUE(bound) << message;
    }
    ~lua_fixture() override { active_state = nullptr; }

    reply run(std::string_view chunk, const std::string& name = "console",
              QTX::veltra::lua_chunk_mode mode = QTX::veltra::lua_chunk_mode::text) {
        return split_reply(state.command_line(chunk, name, mode));
    }

    QTX::veltra::lua_state state;
};

} // namespace lua_test
