#include "lua/lua_state.hpp"

#include "foundation/log_line.hpp"
#include "lua/bind/bind.hpp"
#include "lua/lua_types.hpp"

#include <lua.hpp>
#include <new>
#include <utility>

namespace QTX::veltra {

namespace {

// A chunk run without a name is named by its text, cut after this many bytes and marked "...".
constexpr std::size_t chunk_name_length = 508;
constexpr std::string_view bytecode_signature = LUA_SIGNATURE;

const char* mode_text(lua_chunk_mode mode) {
    return mode == lua_chunk_mode::text ? "t" : "bt";
}

// Nothing here raises outside a protected call; should anything do so all the same, it surfaces
// as an exception instead of ending the process.
int panic(lua_State* L) {
    throw lua_exception(lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1)
                                                       : "unprotected error in Lua");
}

int open_interface(lua_State* L) {
    luaL_openlibs(L);
    detail::chunk_interrupt::prepare(L);
    int outcome = 0;
    try {
        lua_types::bind(L);
    } catch (const std::exception& e) {
        outcome = lua_bind::stash_error(e.what());
    } catch (...) {
        outcome = lua_bind::stash_error_literal(lua_bind::texts::unknown_exception);
    }
    return lua_bind::finish(L, outcome);
}

// The text of one chunk result, called as tostring(value) under a protected call: a string
// (numbers converted), or "" for any other kind of answer.
int result_text(lua_State* L) {
    lua_getglobal(L, "tostring");
    lua_insert(L, 1);
    lua_call(L, 1, 1);
    const int type = lua_type(L, -1);
    if (type == LUA_TNUMBER) {
        lua_tolstring(L, -1, nullptr);
    } else if (type != LUA_TSTRING) {
        lua_pushliteral(L, "");
    }
    return 1;
}

struct global_entry {
    std::string_view name;
    void* object;
};

// Registry key of the table that holds, by name, the reference each global was last set to.
const char kGlobalReferencesKey = 0;

void push_global_references(lua_State* L) {
    if (lua_rawgetp(L, LUA_REGISTRYINDEX, &kGlobalReferencesKey) == LUA_TTABLE) {
        return;
    }
    lua_pop(L, 1);
    lua_newtable(L);
    lua_pushvalue(L, -1);
    lua_rawsetp(L, LUA_REGISTRYINDEX, &kGlobalReferencesKey);
}

int set_global_entry(lua_State* L) {
    const auto* entry = static_cast<const global_entry*>(lua_touserdata(L, 1));
    push_global_references(L);
    const int references = lua_gettop(L);
    lua_pushlstring(L, entry->name.data(), entry->name.size());
    const int name = lua_gettop(L);
    // Scripts may have kept copies of the reference this replaces (in tables, upvalues, objects
    // whose finalizers run when Lua closes, after the object is gone): none of them may reach it.
    lua_pushvalue(L, name);
    lua_rawget(L, references);
    lua_bind::release_borrowed(L, -1);
    lua_pop(L, 1);
    if (entry->object != nullptr) {
        lua_bind::push_borrowed(L, entry->object, lua_bind::key_of<manager>());
    } else {
        lua_pushnil(L);
    }
    const int value = lua_gettop(L);
    lua_pushvalue(L, name);
    lua_pushvalue(L, value);
    lua_rawset(L, references);
    lua_pushglobaltable(L);
    lua_pushvalue(L, name);
    lua_pushvalue(L, value);
    lua_settable(L, -3);
    return 0;
}

// Moves the print buffer aside for one chunk and puts it back on every way out, so a nested
// chunk's output goes only into its own reply. What is aside is counted in `aside` meanwhile: the
// outer chunk's output still takes memory while a nested one prints.
class print_scope {
public:
    print_scope(std::string& buffer, std::size_t& aside)
        : buffer_(buffer), aside_(aside), saved_(std::move(buffer)) {
        buffer_.clear();
        aside_ += saved_.size();
    }
    ~print_scope() {
        aside_ -= saved_.size();
        buffer_ = std::move(saved_);
    }
    print_scope(const print_scope&) = delete;
    print_scope& operator=(const print_scope&) = delete;

private:
    std::string& buffer_;
    std::size_t& aside_;
    std::string saved_;
};

// Puts the Lua stack back to where a call found it.
class stack_scope {
public:
    explicit stack_scope(lua_State* L) : L_(L), top_(lua_gettop(L)) {}
    ~stack_scope() { lua_settop(L_, top_); }
    stack_scope(const stack_scope&) = delete;
    stack_scope& operator=(const stack_scope&) = delete;

private:
    lua_State* L_;
    int top_;
};

std::string error_reply(char status, std::string_view message) {
    std::string reply;
    reply.reserve(message.size() + 2);
    reply.push_back(status);
    reply.append(message);
    reply.push_back('\n');
    return reply;
}

std::string name_from_text(const std::string& chunk) {
    if (chunk.size() <= chunk_name_length) {
        return chunk;
    }
    std::string name = chunk.substr(0, chunk_name_length);
    name += "...";
    return name;
}

} // namespace

int lua_chunk_writer(lua_State*, const void* block, std::size_t size, void* user) noexcept {
    if (size == 0) {
        return 1;
    }
    try {
        static_cast<std::string*>(user)->append(static_cast<const char*>(block), size);
        return 0;
    } catch (...) {
        return 1;
    }
}

void lua_state::closer::operator()(lua_State* L) const noexcept {
    lua_close(L);
}

lua_state::lua_state() : state_(luaL_newstate()) {
    if (!state_) {
        throw std::bad_alloc();
    }
    // Made by the auxiliary library's allocator (realloc and free, as this one), so that its
    // warning function is set; counted from here on.
    memory_.used = static_cast<std::size_t>(lua_gc(native(), LUA_GCCOUNT)) * 1024 +
                   static_cast<std::size_t>(lua_gc(native(), LUA_GCCOUNTB));
    memory_.limit = default_lua_memory_limit();
    lua_setallocf(native(), &lua_memory_allocate, &memory_);
    lua_atpanic(native(), &panic);
    print_buffer_.clear();
    std::string message;
    if (!lua_bind::call_protected(native(), &open_interface, nullptr, message)) {
        throw lua_exception(message);
    }
}

lua_state::~lua_state() {
    // Finalizers may still print: close Lua while the buffer exists.
    state_.reset();
}

void lua_state::print(std::string_view text) {
    // The output is the chunk's memory as much as what Lua holds, and bounded with it.
    const std::size_t held = memory_.used + print_aside_ + print_buffer_.size();
    if (held > memory_.limit || text.size() > memory_.limit - held) {
        throw std::length_error("not enough memory for the output of the chunk");
    }
    print_buffer_.append(text);
}

bool lua_state::is_bytecode_chunk(std::string_view text) {
    return text.starts_with(bytecode_signature);
}

bool lua_state::is_chunk(std::string_view text, lua_chunk_mode mode) {
    if (text.empty()) {
        return false;
    }
    lua_State* L = native();
    const stack_scope stack(L);
    return luaL_loadbufferx(L, text.data(), text.size(), "=console", mode_text(mode)) == LUA_OK;
}

std::string lua_state::compile_chunk(std::string_view text, lua_chunk_mode mode) {
    if (text.empty()) {
        return {};
    }
    lua_State* L = native();
    const stack_scope stack(L);
    if (luaL_loadbufferx(L, text.data(), text.size(), "=compile", mode_text(mode)) != LUA_OK) {
        return {};
    }
    std::string compiled;
    if (lua_dump(L, &lua_chunk_writer, &compiled, 0) != 0) {
        return {};
    }
    return compiled;
}

std::string lua_state::command_line(std::string_view text, const std::string& name,
                                    lua_chunk_mode mode) {
    if (text.empty()) {
        return {};
    }
    std::string chunk;
    if (!is_bytecode_chunk(text) && text.front() == '=') {
        chunk.reserve(text.size() + 6);
        chunk = "return ";
        chunk.append(text.substr(1));
    } else {
        chunk.assign(text);
    }
    const std::string chunk_name = name.empty() ? name_from_text(chunk) : name;

    std::string reply;
    {
        const print_scope output(print_buffer_, print_aside_);
        const stack_scope stack(native());
        try {
            reply = run(chunk, chunk_name, mode);
        } catch (const lua_exception& e) {
            QTX::log::log_error(e.what());
            reply = error_reply(status_error, e.what());
        }
    }
    lua_gc(native(), LUA_GCCOLLECT);
    return reply;
}

std::string lua_state::run(const std::string& chunk, const std::string& name, lua_chunk_mode mode) {
    lua_State* L = native();
    if (lua_checkstack(L, 4) == 0) {
        return error_reply(status_error, "stack overflow");
    }
    lua_pushcfunction(L, &lua_bind::traceback_handler);
    const int handler = lua_gettop(L);

    const int loaded =
        luaL_loadbufferx(L, chunk.data(), chunk.size(), name.c_str(), mode_text(mode));
    if (loaded != LUA_OK) {
        const std::string message = lua_bind::error_text(L, -1);
        const bool incomplete = loaded == LUA_ERRSYNTAX && message.ends_with("<eof>");
        return error_reply(incomplete ? status_incomplete : status_error, message);
    }
    if (lua_pcall(L, 0, LUA_MULTRET, handler) != LUA_OK) {
        return error_reply(status_error, lua_bind::error_text(L, -1));
    }

    const int last = lua_gettop(L);
    if (lua_checkstack(L, 3) == 0) {
        return error_reply(status_error, "stack overflow");
    }
    for (int i = handler + 1; i <= last; ++i) {
        lua_pushcfunction(L, &result_text);
        lua_pushvalue(L, i);
        if (lua_pcall(L, 1, 1, handler) != LUA_OK) {
            return error_reply(status_error, lua_bind::error_text(L, -1));
        }
        std::size_t size = 0;
        const char* line = lua_tolstring(L, -1, &size);
        print_buffer_.append(line, size).push_back('\n');
        lua_pop(L, 1);
    }
    std::string reply(1, status_done);
    reply += print_buffer_;
    return reply;
}

void lua_state::register_global(std::string_view name, manager* object) {
    global_entry entry{name, object};
    std::string message;
    if (!lua_bind::call_protected(native(), &set_global_entry, &entry, message)) {
        throw lua_exception(message);
    }
}

} // namespace QTX::veltra
