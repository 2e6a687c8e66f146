#pragma once

#include "net/wire/session.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace QTX::veltra {

class lua_state;

// One connection of the Lua console: the service description, then one framed reply for every
// framed request, each request a piece of a Lua chunk run in the manager's Lua state. A chunk
// Lua finds incomplete is kept, and the next request continues it on a new line. Runs on the
// control services' loop, the core thread, where all Lua runs; no locks.
class session_console final : public io::base {
public:
    // Longest request read; a longer one ends the connection, since the stream cannot be
    // resynchronised.
    static constexpr std::uint32_t kMaxRequestSize = 64u << 20;
    // The name Lua's messages give the chunks.
    static constexpr const char* kChunkName = "console";

    // Its chunks end when the Lua state's interrupt is asked for (a quit).
    session_console(std::unique_ptr<io::session> connection, std::shared_ptr<lua_state> lua);
    ~session_console() override;

    void start() override;

    const std::string& pending_chunk() const { return chunk_; }

private:
    void handle_write_handshake(const boost::system::error_code& error);
    void handle_read_body(const boost::system::error_code& error, std::size_t size);
    void handle_write_response(const boost::system::error_code& error);
    void read_request();
    void write_buffer(void (session_console::*handler)(const boost::system::error_code&));
    std::string run_chunk();

    std::shared_ptr<lua_state> lua_;
    std::string chunk_;
};

} // namespace QTX::veltra
