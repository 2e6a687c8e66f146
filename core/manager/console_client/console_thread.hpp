#pragma once

#include <istream>
#include <ostream>
#include <string>
#include <string_view>

namespace QTX::io {
class sdk_client;
}

namespace QTX::veltra {

inline constexpr std::string_view Prompt = "console> ";
// As wide as Prompt, so continued lines stay aligned.
inline constexpr std::string_view PromptContinue = "       > ";

// One client session of the Lua console service: each input line (or, when the input is no
// terminal, the whole input) goes out as one request, and each reply's text goes to the output
// stream (done) or the error stream (error). While Lua reports the chunk incomplete, the service
// keeps its lines and the session shows the continuation prompt.
class console_thread {
public:
    console_thread(const std::string& host, const std::string& port, bool interactive,
                   std::istream& input, std::ostream& output, std::ostream& error);

    // False when the connection, the greeting or the service check failed (said on the error
    // stream), and when a reply could not be written (the output closed or full: its cause is
    // said on the error stream, and the session ends). A session that is no terminal's
    // (one request, the whole input) is false too unless its reply is done: an error (status 1
    // or one unknown), an incomplete chunk or no reply at all (the connection ended first, said
    // on the error stream) is a failed request. At a terminal each reply was shown as it came,
    // and a session that connected is true unless a reply could not be written.
    bool operator()();

    // Runs a session on the process's standard streams for "host:port" (either part may be empty
    // or missing).
    static bool run_standalone_thread(const std::string& address, bool verbose);

    // The host and port of an address text; what it leaves out is the default (127.0.0.1,
    // 32075). A text with more than one colon names neither.
    static void split_address(const std::string& address, std::string& host, std::string& port);

private:
    // Sends the requests and shows the replies; false when the last one failed (see above).
    bool converse(io::sdk_client& client);
    // Writes a reply's text to its stream; false when it could not be written, which is said.
    bool show(std::ostream& target, std::string_view text);

    std::string host;
    std::string port;
    bool interactive;
    std::istream* input;
    std::ostream* output;
    std::ostream* error;
    bool unwritten = false;
};

} // namespace QTX::veltra
