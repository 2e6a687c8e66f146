#pragma once

#include "net/wire/request_progress.hpp"
#include "net/wire/session.hpp"
#include "services/common/held_back_lines.hpp"
#include "services/console/console_chunk.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace QTX::veltra {

class lua_state;

// One connection of the Lua console: the service description, then one framed reply for every
// framed request, each request a piece of a Lua chunk run in the manager's Lua state. A chunk
// Lua finds incomplete is kept, and the next request continues it on a new line; the whole chunk
// is bounded like one request. The connection is served on its socket's loop and each chunk runs
// on the Lua executor (the core thread, where all Lua runs), whose reply comes back to the
// socket's loop: a command that holds the core thread does not hold up the greeting of a client
// that connects meanwhile. The session's state is touched on its socket's loop only; no locks.
class session_console final : public io::base {
public:
    // Longest request read; a longer one ends the connection, since the stream cannot be
    // resynchronised. A chunk continued over several requests ends it too once it is longer.
    static constexpr std::uint32_t kMaxRequestSize = 64u << 20;
    // A continued chunk up to this size is parsed at every request, as Lua's own console does. A
    // longer one is parsed again only when the request could have completed it (see
    // console_chunk), so a chunk sent in many pieces costs time in proportion to its length.
    static constexpr std::size_t kAlwaysParsedSize = 64u << 10;
    // The name Lua's messages give the chunks.
    static constexpr const char* kChunkName = "console";

    // Its chunks end when the Lua state's interrupt is asked for (a quit). What a client causes
    // to be logged goes through the server's limiter.
    session_console(std::unique_ptr<io::session> connection, std::shared_ptr<lua_state> lua,
                    boost::asio::any_io_executor lua_executor,
                    std::shared_ptr<held_back_lines> log_limit);
    ~session_console() override;

    void start() override;
    // Ends the connection; a chunk of it that still waits for the Lua executor then does not run.
    void stop() override;

    // Waiting for a request of which no byte has come: a full server ends the session idle
    // longest (by idle_since: when its last request came, or it connected) to make room for a new
    // one. One whose request is on its way, or whose reply is being sent, keeps its place.
    bool idle() const;
    std::chrono::steady_clock::time_point idle_since() const { return idle_since_; }

    bool request_stalled(std::chrono::steady_clock::time_point now,
                         std::chrono::steady_clock::duration limit) override;

private:
    // The description or a reply is sent: the next request is read.
    void all_sent() override;
    void handle_read_body(const boost::system::error_code& error, std::size_t size);
    // Waits until the next request begins to come, then reads it.
    void read_request();
    void read_message();
    // Queues one framed reply; false when it cannot be framed (the session is then stopped).
    bool write_reply(const std::string& reply);
    // Queues a reply framed already; an empty message is one too long to frame.
    bool write_framed(std::vector<char> message);
    // Refuses a chunk that grew past the bound: an error reply, then the end of the connection.
    void refuse_long_chunk();
    // A reply framed where it was made, so that a large one is not copied again on the
    // connections' loop.
    struct framed_reply {
        // False: the run gave no reply.
        bool made = false;
        // Empty when made: the reply is too long for the length field.
        std::vector<char> message;
    };
    static framed_reply frame(const std::string& reply);
    // Runs the chunk on the Lua executor; its reply comes back through answer().
    void run_chunk();
    // Sends the chunk's reply, keeps or ends the chunk by its status, and reads on.
    void answer(framed_reply reply);

    std::shared_ptr<lua_state> lua_;
    boost::asio::any_io_executor lua_executor_;
    std::shared_ptr<held_back_lines> log_limit_;
    // The request being read, handed on to the chunk as it is.
    std::string incoming_;
    // Empty while the chunk runs on the Lua executor, which has it.
    console_chunk chunk_;
    // Held until the connection ends: a chunk waiting for the Lua executor runs only while it is.
    // The session itself may outlive its connection a moment on its loop (a handler of it still
    // running there), after its client already saw the end.
    std::shared_ptr<const bool> open_ = std::make_shared<const bool>(true);
    std::chrono::steady_clock::time_point idle_since_ = std::chrono::steady_clock::now();
    bool waiting_ = false;
    io::request_progress request_;
};

} // namespace QTX::veltra
