// What an HTTP server answers to the client's GET: the input is the whole reply, after which the
// server ends the stream. The same bytes are also given to the client's URL reader, as a URL
// from a setting or a script would be (only read, never fetched).

#include "common/input_reader.hpp"
#include "common/loopback_listener.hpp"
#include "net/http/http_request.hpp"

#include <mutex>
#include <sys/time.h>
#include <thread>
#include <vector>

namespace {

// A request head is never longer than this here; the server stops reading it after that.
constexpr std::size_t max_request_bytes = 64 * 1024;

// Serves one reply per connection on a thread of its own for the whole run.
class reply_server {
public:
    reply_server() {
        std::thread([this] { serve(); }).detach();
    }

    std::uint16_t port() const { return listener_.port(); }

    void set_reply(std::span<const std::uint8_t> bytes) {
        std::lock_guard lock(mutex_);
        reply_.assign(bytes.begin(), bytes.end());
    }

private:
    void serve() {
        fuzz::block_signals_in_this_thread();
        for (;;) {
            const int fd = listener_.accept();
            // A client that hangs is the client's fault, not this server's: never wait for ever.
            const timeval limit{5, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
            read_head(fd);
            std::vector<std::uint8_t> reply;
            {
                std::lock_guard lock(mutex_);
                reply = reply_;
            }
            fuzz::loopback_listener::send_and_end(fd, reply);
            fuzz::drain(fd);
            ::close(fd);
        }
    }

    static void read_head(int fd) {
        std::string head;
        char piece[1024];
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < max_request_bytes) {
            const ssize_t n = fuzz::receive(fd, piece, sizeof(piece));
            if (n <= 0) {
                return;
            }
            head.append(piece, static_cast<std::size_t>(n));
        }
    }

    fuzz::loopback_listener listener_;
    std::mutex mutex_;
    std::vector<std::uint8_t> reply_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Never destroyed: its thread serves until the process is gone.
    static reply_server& server = *new reply_server;
    QTX::veltra::detail::parse_http_url(fuzz::as_text(data, size));

    server.set_reply({data, size});
    QTX::veltra::http_request request("http://127.0.0.1:" + std::to_string(server.port()) + "/",
                                      std::chrono::seconds(5));
    std::string body;
    request.apply(body, false);
    return 0;
}
