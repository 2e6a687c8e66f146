// The length-prefixed framing of the plain TCP links, read from a peer that sends the input and
// then ends the stream: by the blocking client with its deadlines and by the asynchronous reader
// of the servers' sessions, each with the default bound on announced lengths.

#include "common/loopback_listener.hpp"
#include "net/wire/message_read.hpp"
#include "net/wire/sdk_client.hpp"

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <string>

namespace {

namespace asio = boost::asio;

const fuzz::loopback_listener& listener() {
    static const fuzz::loopback_listener l;
    return l;
}

void read_with_client(std::span<const std::uint8_t> bytes) {
    QTX::io::sdk_client client;
    client.read_timeout = std::chrono::seconds(5);
    if (!client.connect("127.0.0.1", std::to_string(listener().port()))) {
        errno = client.last_error().value();
        fuzz::harness_failure("connect to loopback");
    }
    const int peer = listener().accept();
    fuzz::loopback_listener::send_and_end(peer, bytes);
    std::string payload;
    while (client.read(payload)) {
    }
    ::close(peer);
}

// Reads message after message until the stream ends or a read is refused.
struct session_reader {
    asio::ip::tcp::socket& socket;
    std::vector<char> buffer;

    void next() {
        QTX::io::detail::async_read_message(
            socket, buffer, QTX::io::kDefaultMaxMessageSize,
            [this](const boost::system::error_code& error, std::size_t) {
                if (!error) {
                    next();
                }
            });
    }
};

void read_as_session(std::span<const std::uint8_t> bytes) {
    asio::io_context context;
    // Connected by the harness, which resumes a connect that the fuzzer's time-out alarm
    // interrupts; Asio's blocking connect would report it as a failure.
    asio::ip::tcp::socket socket(context, asio::ip::tcp::v4(), listener().connect());
    const int peer = listener().accept();
    fuzz::loopback_listener::send_and_end(peer, bytes);
    session_reader reader{socket, {}};
    reader.next();
    context.run();
    ::close(peer);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    read_with_client(bytes);
    read_as_session(bytes);
    return 0;
}
