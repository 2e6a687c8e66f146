#pragma once

#include "lua/chunk_interrupt.hpp"
#include "lua/lua_memory.hpp"

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

struct lua_State;

namespace QTX::veltra {

class manager;

// A Lua panic (an error raised outside any protected call) as a C++ exception.
class lua_exception : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Which chunks a load accepts. Chunks that arrive from outside (console, HTTP, JSON-RPC) load as
// text only; binary chunks are accepted only where this process compiled them itself.
enum class lua_chunk_mode { text, text_or_binary };

// Lua writer callback that appends each block to the std::string that `user` points to; a block
// of size 0 stops the dump (result 1).
int lua_chunk_writer(lua_State* L, const void* block, std::size_t size, void* user) noexcept;

// The one embedded Lua 5.4 interpreter of a running core. No lock: all use is on the core
// thread; command_line may be re-entered from a chunk it runs.
class lua_state {
public:
    // Reply status bytes (the first byte of command_line's reply).
    static constexpr char status_done = 0;
    static constexpr char status_error = 1;
    static constexpr char status_incomplete = 2;

    // Opens the standard libraries and registers the Lua interface. Throws when that fails (the
    // state is closed again).
    lua_state();
    ~lua_state();
    lua_state(const lua_state&) = delete;
    lua_state& operator=(const lua_state&) = delete;

    // Appends text to the reply of the running chunk, unchanged. Throws std::length_error when
    // the reply and what the interpreter holds would pass the memory limit.
    void print(std::string_view text);

    // True when the text starts with Lua's binary chunk signature (byte 27, "Lua").
    static bool is_bytecode_chunk(std::string_view text);
    // True when the text compiles (nothing runs).
    bool is_chunk(std::string_view text, lua_chunk_mode mode = lua_chunk_mode::text);
    // The compiled chunk with debug information, or "" when it does not compile.
    std::string compile_chunk(std::string_view text, lua_chunk_mode mode = lua_chunk_mode::text);

    // Runs one chunk and returns the reply: a status byte (done, error, incomplete) and the text
    // (on done what the chunk printed and one line per result through tostring; otherwise the
    // message and a newline). An empty text gives an empty reply. A text starting with "=" runs
    // as "return" and the rest. The chunk is named `name`, or by its text when that is empty.
    // A full garbage collection follows every chunk.
    std::string command_line(std::string_view text, const std::string& name,
                             lua_chunk_mode mode = lua_chunk_mode::text);

    // Sets the global `name` to a non-owning reference to the manager (nil for null). The
    // reference it set before reaches nothing from then on, wherever a script kept it: clear it
    // before the manager goes.
    void register_global(std::string_view name, manager* object);

    // Bytes the interpreter may hold at once (default_lua_memory_limit to start with): past
    // them an allocation fails as Lua's memory error, in the chunk that asked for it.
    void set_memory_limit(std::size_t bytes) { memory_.limit = bytes; }
    std::size_t memory_used() const { return memory_.used; }

    // The interpreter, for bindings and their tests (use only on the core thread).
    lua_State* native() const { return state_.get(); }

    // Ends the chunks from outside that run under its scope once a quit asked for it; the one
    // member any thread may use.
    detail::chunk_interrupt& interrupt() { return interrupt_; }

private:
    struct closer {
        void operator()(lua_State* L) const noexcept;
    };

    // Loads and runs one prepared chunk; the reply without the collection that follows.
    std::string run(const std::string& chunk, const std::string& name, lua_chunk_mode mode);

    // Before the interpreter, which allocates through it until it is closed.
    lua_memory memory_;
    std::unique_ptr<lua_State, closer> state_;
    std::string print_buffer_;
    // The output of the chunks a nested chunk runs inside, moved aside until it returns.
    std::size_t print_aside_ = 0;
    detail::chunk_interrupt interrupt_;
};

} // namespace QTX::veltra
