/*
 * Exchanges messages with a service over one TCP socket, each framed as a four-byte length, high
 * byte first, and its payload. Constructing a client with a host connects it and reads the
 * service's first message, so a connected client is ready for writeData and readData. Both
 * directions share buffer as scratch space, and bytes received beyond one message wait in pending
 * for the next read. A framing error or an incomplete transfer goes through fail, which closes the
 * socket but leaves the error text readable; later reads and writes are then refused.
 */
#include "manager/sdk/sdk_client.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace Veltra::SDK {

namespace {

const std::string DefaultAddress = "127.0.0.1";
const std::string XMLMagic = "<?xml";

constexpr std::size_t kHeaderSize = 4;
// The limit holds for both directions and leaves out the header.
constexpr std::size_t kMaxPayload = 65535;
constexpr std::size_t kInitialBuffer = 1024;
constexpr int kSocketBufferSize = 65536;
constexpr std::uint64_t kDescriptionTimeout = 5;
constexpr std::int32_t kWaitTimeout = 5;
constexpr std::int32_t kExchangeTimeout = 1;
// A peer that neither accepts nor refuses must not hold the caller for the kernel's minutes.
constexpr int kConnectTimeoutMs = 5000;

bool begins_with_xml(const std::vector<std::uint8_t>& data) {
    // The size is tested first because the comparison reads as many bytes from data as the magic
    // has.
    return data.size() >= XMLMagic.size() &&
           std::equal(XMLMagic.begin(), XMLMagic.end(), data.begin(),
                      [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

// connect(2) with a bound: non-blocking for the attempt, blocking again afterwards. The errno of a
// failure is left for the caller.
bool connect_bounded(int handle, const sockaddr_in& address) {
    const int flags = ::fcntl(handle, F_GETFL, 0);
    // If the socket cannot be made non-blocking, the attempt is still made, but without the bound.
    if (flags < 0 || ::fcntl(handle, F_SETFL, flags | O_NONBLOCK) < 0) {
        return ::connect(handle, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    bool connected =
        ::connect(handle, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    // EINPROGRESS is the normal answer of a non-blocking connect; the socket turns writable once
    // the attempt has ended.
    if (!connected && errno == EINPROGRESS) {
        pollfd p{handle, POLLOUT, 0};
        int ready = 0;
        do {
            ready = ::poll(&p, 1, kConnectTimeoutMs);
        } while (ready < 0 && errno == EINTR);
        if (ready == 0) {
            // A poll that times out sets no errno, so the caller is given one.
            errno = ETIMEDOUT;
        } else if (ready > 0) {
            int result = 0;
            socklen_t length = sizeof result;
            // Writable means finished, not connected: SO_ERROR holds the outcome, with 0 for
            // success.
            if (::getsockopt(handle, SOL_SOCKET, SO_ERROR, &result, &length) == 0) {
                connected = result == 0;
                errno = result;
            }
        }
    }
    // Restoring the flags may change errno, which connectTo needs to tell a refusal from other
    // failures.
    const int saved = errno;
    ::fcntl(handle, F_SETFL, flags);
    errno = saved;
    return connected;
}

} // namespace

Client::Client() : buffer(kInitialBuffer, 0) {
    socketInitialize();
}

Client::Client(const std::string& host_text, std::uint32_t port_number) : Client() {
    // Either failure leaves the handle at -1 and the reason in error, so callers check
    // isConnected() after construction.
    if (socket_handle < 0 || !connectTo(host_text, port_number)) {
        return;
    }
    host = host_text;
    port = port_number;
    const int size = kSocketBufferSize;
    ::setsockopt(socket_handle, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    ::setsockopt(socket_handle, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    setReceiveTimeout(kDescriptionTimeout);
    // The service's description: it says who answers, and nothing of it is handed out.
    std::vector<std::uint8_t> description;
    // If this read fails, readMessage closes the socket, so a peer that accepts but sends no
    // description leaves the client unconnected.
    readMessage(description);
}

Client::~Client() {
    // A descriptor of 0 is a socket too (a process started with standard input closed).
    if (socket_handle >= 0) {
        socketClose();
    }
}

bool Client::socketInitialize() {
    socket_handle = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket_handle < 0) {
        socket_handle = -1;
        error = "failed to create socket";
        return false;
    }
    return true;
}

bool Client::connectTo(const std::string& host_text, std::uint32_t port_number) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port_number));
    const std::string& name = host_text.empty() ? DefaultAddress : host_text;
    const char* failure = nullptr;
    // Only a dotted IPv4 address is accepted; a name such as "localhost" is not looked up and
    // fails here.
    if (::inet_pton(AF_INET, name.c_str(), &address.sin_addr) != 1) {
        failure = "failed conversion from host string to address structure";
    } else if (!connect_bounded(socket_handle, address)) {
        failure = errno == ECONNREFUSED ? "connection refused by remote host"
                                        : "failed to connect to remote host";
    }
    if (failure == nullptr) {
        return true;
    }
    ::close(socket_handle);
    // Reset so that the destructor does not close the same descriptor again.
    socket_handle = -1;
    error = failure;
    return false;
}

void Client::socketClose() {
    const int handle = socket_handle;
    // Cleared before the system calls, so the client counts as unconnected even if one of them
    // fails.
    socket_handle = -1;
    host.clear();
    port = 0;
    xml.clear();
    std::fill(buffer.begin(), buffer.end(), std::uint8_t{0});
    // Left-over bytes belong to the old stream and must not be read as the start of a header.
    pending.clear();
    if (::shutdown(handle, SHUT_RDWR) != 0) {
        error = "failed to shutdown socket communication";
    }
    if (::close(handle) != 0) {
        error = "failed to close socket handle";
    }
}

void Client::close() {
    if (!isConnected()) {
        error = "failed to close client, not connected";
        return;
    }
    socketClose();
}

bool Client::isConnected() const {
    return socket_handle >= 0;
}

bool Client::getXMLString(std::string& text) const {
    text = xml;
    return !text.empty();
}

bool Client::getErrorString(std::string& text) const {
    text = error;
    return !text.empty();
}

std::int64_t Client::socketSend(const std::uint8_t* data, std::uint64_t length, bool& timed_out) {
    // At most INT_MAX bytes go out in one call, and the kernel may take fewer; writeMessage loops
    // over the rest.
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(length, INT_MAX));
    while (true) {
        // With MSG_NOSIGNAL a peer that has gone away gives an error instead of a SIGPIPE, which
        // would end the process by default.
        const auto sent = ::send(socket_handle, data, count, MSG_NOSIGNAL);
        if (sent >= 0) {
            return sent;
        }
        if (errno == EINTR) {
            continue;
        }
        // An expired SO_SNDTIMEO shows up as EAGAIN. It is returned as 0 with timed_out set, apart
        // from the -1 of a real error.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ETIMEDOUT) {
            timed_out = true;
            return 0;
        }
        error = "failed to write data to socket";
        return -1;
    }
}

std::int64_t Client::socketReceive(std::uint8_t* data, std::uint64_t length, bool& timed_out) {
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(length, INT_MAX));
    while (true) {
        const auto received = ::recv(socket_handle, data, count, MSG_NOSIGNAL);
        // Zero with timed_out still false means the peer has closed its side.
        if (received >= 0) {
            return received;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ETIMEDOUT) {
            timed_out = true;
            return 0;
        }
        error = "failed to read data from socket";
        return -1;
    }
}

bool Client::setReceiveTimeout(std::uint64_t seconds) {
    // A value of zero means no limit to the socket, so the call would then wait as long as it
    // takes.
    timeval value{static_cast<time_t>(seconds), 0};
    if (::setsockopt(socket_handle, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) != 0) {
        error = "failed to set client receive time out";
        return false;
    }
    // Remembered only once the socket has accepted it, because selectReceiveTimeout skips the call
    // when the values match.
    receive_timeout = seconds;
    return true;
}

bool Client::setSendTimeout(std::uint64_t seconds) {
    timeval value{static_cast<time_t>(seconds), 0};
    if (::setsockopt(socket_handle, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value) != 0) {
        error = "failed to set client send time out";
        return false;
    }
    send_timeout = seconds;
    return true;
}

void Client::selectReceiveTimeout(std::int32_t seconds, std::int32_t fallback) {
    // After the constructor's 5 seconds, a readData with -1 wants 1 and sets it; the next one
    // finds 1 in force and changes nothing.
    const std::int32_t wanted = seconds < 0 ? fallback : seconds;
    if (wanted != static_cast<std::int32_t>(receive_timeout)) {
        setReceiveTimeout(static_cast<std::uint64_t>(wanted));
    }
}

void Client::selectSendTimeout(std::int32_t seconds, std::int32_t fallback) {
    const std::int32_t wanted = seconds < 0 ? fallback : seconds;
    if (wanted != static_cast<std::int32_t>(send_timeout)) {
        setSendTimeout(static_cast<std::uint64_t>(wanted));
    }
}

void Client::fail(const char* text) {
    // Closed first, so that the protocol error is the one the caller reads.
    close();
    error = text;
}

bool Client::receiveAtLeast(std::vector<std::uint8_t>& at_hand, std::size_t size) {
    while (at_hand.size() < size) {
        bool timed_out = false;
        const auto received = socketReceive(buffer.data(), buffer.size(), timed_out);
        // A timeout, a closed peer and an error all end the wait alike.
        if (received <= 0) {
            return false;
        }
        // One receive may bring more than was asked for; the surplus stays in at_hand for
        // readMessage to sort out.
        at_hand.insert(at_hand.end(), buffer.begin(), buffer.begin() + received);
    }
    return true;
}

bool Client::readMessage(std::vector<std::uint8_t>& data) {
    data.clear();
    // Bytes left from the previous read come first in the stream, so they start this message.
    std::vector<std::uint8_t> at_hand = std::move(pending);
    pending.clear();
    if (!receiveAtLeast(at_hand, kHeaderSize)) {
        fail("communication protocol error, failed to read full message header");
        return false;
    }
    // Widened before shifting, so a high byte of 128 or more does not reach an int's sign bit. The
    // bytes 0, 0, 1, 2 give 258.
    const std::size_t length = (std::size_t{at_hand[0]} << 24) | (std::size_t{at_hand[1]} << 16) |
                               (std::size_t{at_hand[2]} << 8) | std::size_t{at_hand[3]};
    // Tested before the payload is awaited, so a bad header cannot make the client collect up to 4
    // GiB.
    if (length == 0 || length > kMaxPayload) {
        fail("communication protocol error, message header specifies invalid length");
        return false;
    }
    if (!receiveAtLeast(at_hand, kHeaderSize + length)) {
        fail("communication protocol error, failed to read full message payload");
        return false;
    }
    // With a length of 3 and 12 bytes at hand, the payload is bytes 4 to 6 and the last five go to
    // pending.
    const auto end = at_hand.begin() + static_cast<std::ptrdiff_t>(kHeaderSize + length);
    data.assign(at_hand.begin() + kHeaderSize, end);
    pending.assign(end, at_hand.end());
    return true;
}

bool Client::writeMessage(const std::vector<std::uint8_t>& data) {
    // A length of 0 is invalid in this protocol, as readMessage shows, so an empty message is
    // never sent. Trying to send one closes the connection.
    if (data.empty()) {
        fail("communication protocol error, message is empty");
        return false;
    }
    if (data.size() > kMaxPayload) {
        fail("communication protocol error, message too long to send");
        return false;
    }
    const std::size_t frame = data.size() + kHeaderSize;
    // The buffer grows to 65539 bytes at most and keeps its size, so later receives can take
    // larger pieces too.
    if (buffer.size() < frame) {
        buffer.resize(frame);
    }
    // High byte first, to match readMessage: 300 bytes are announced as 0, 0, 1, 44.
    buffer[0] = static_cast<std::uint8_t>(data.size() >> 24);
    buffer[1] = static_cast<std::uint8_t>(data.size() >> 16);
    buffer[2] = static_cast<std::uint8_t>(data.size() >> 8);
    buffer[3] = static_cast<std::uint8_t>(data.size());
    std::copy(data.begin(), data.end(), buffer.begin() + kHeaderSize);
    std::size_t sent = 0;
    while (sent < frame) {
        bool timed_out = false;
        const auto n = socketSend(buffer.data() + sent, frame - sent, timed_out);
        if (n <= 0) {
            break;
        }
        sent += static_cast<std::size_t>(n);
    }
    // After part of a frame the peer would take the next header for payload, so the connection
    // cannot be kept.
    if (sent < frame) {
        fail("communication protocol error, failed to write complete message");
        return false;
    }
    return true;
}

bool Client::waitForData(const std::int32_t& seconds) {
    if (!isConnected()) {
        error = "failed to wait for incoming data, client is not connected";
        return false;
    }
    selectReceiveTimeout(seconds, kWaitTimeout);
    std::vector<std::uint8_t> message;
    if (!readMessage(message)) {
        return false;
    }
    // A message that is not XML is dropped, and the wait still succeeds.
    if (begins_with_xml(message)) {
        xml.assign(message.begin(), message.end());
    }
    return true;
}

bool Client::readData(std::vector<std::uint8_t>& data, const std::int32_t& seconds) {
    data.clear();
    if (!isConnected()) {
        error = "failed to read data, client is not connected";
        return false;
    }
    selectReceiveTimeout(seconds, kExchangeTimeout);
    if (!readMessage(data)) {
        return false;
    }
    // XML ahead of the reply is kept for getXMLString and not handed out as data. Only one such
    // message is skipped: the next is returned whatever it holds.
    if (!begins_with_xml(data)) {
        return true;
    }
    xml.assign(data.begin(), data.end());
    return readMessage(data);
}

bool Client::writeData(const std::vector<std::uint8_t>& data, const std::int32_t& seconds) {
    if (!isConnected()) {
        error = "failed to write data, client is not connected";
        return false;
    }
    // Set before the frame goes out, since the limit applies to each send.
    selectSendTimeout(seconds, kExchangeTimeout);
    return writeMessage(data);
}

} // namespace Veltra::SDK
