// Chunks from outside (console, HTTP, JSON-RPC) through command_line in text-only mode: the "="
// form, naming by text, refusal of binary chunks, the incomplete-chunk status and the reply of
// results. What a chunk then runs is bounded (common/bounded_lua.hpp) so that the run stays
// about loading and replies.

#include "common/bounded_lua.hpp"
#include "common/input_reader.hpp"
#include "lua/lua_state.hpp"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A fresh interpreter per input: nothing one chunk leaves behind steers the next.
    QTX::veltra::lua_state lua;
    fuzz::bound(lua);
    const std::string text = fuzz::as_text(data, size);
    const std::string reply = lua.command_line(text, "", QTX::veltra::lua_chunk_mode::text);
    // Every chunk is answered with at least its status byte.
    if (!text.empty() && reply.empty()) {
        std::abort();
    }
    return 0;
}
