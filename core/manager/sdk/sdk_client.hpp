#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The blocking client of the system's SDK: plain POSIX sockets, no event loop, no threads. A
// program connects it to a running service's IPv4 address and port and exchanges length-prefixed
// messages (payloads of 1 to 65535 bytes), each call bounded by a time-out in seconds.
namespace Veltra::SDK {

class Client {
public:
    // Creates the socket only; it counts as connected until closed.
    Client();
    // Connects and reads the service's description, which is consumed. Never throws for a network
    // failure: ask isConnected afterwards.
    Client(const std::string& host, std::uint32_t port);
    virtual ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    virtual void close();
    virtual bool isConnected() const;
    // Waits for one message (negative seconds: 5); an XML document becomes the XML text, anything
    // else is dropped. True when a message arrived.
    virtual bool waitForData(const std::int32_t& seconds);
    // One message (negative seconds: 1); one XML document ahead of it is kept as the XML text and
    // skipped.
    virtual bool readData(std::vector<std::uint8_t>& data, const std::int32_t& seconds);
    // One message (negative seconds: 1); true when it went out whole.
    virtual bool writeData(const std::vector<std::uint8_t>& data, const std::int32_t& seconds);
    virtual bool getXMLString(std::string& text) const;
    virtual bool getErrorString(std::string& text) const;

    bool readMessage(std::vector<std::uint8_t>& data);
    bool writeMessage(const std::vector<std::uint8_t>& data);
    bool setReceiveTimeout(std::uint64_t seconds);
    bool setSendTimeout(std::uint64_t seconds);

protected:
    bool socketInitialize();
    void socketClose();
    // One send or receive; 0 with the flag set when the socket's time-out ended it, -1 on an error.
    std::int64_t socketSend(const std::uint8_t* data, std::uint64_t length, bool& timed_out);
    std::int64_t socketReceive(std::uint8_t* data, std::uint64_t length, bool& timed_out);

private:
    bool connectTo(const std::string& host, std::uint32_t port);
    // Sets the time-out when it differs from the one in force; a failure keeps the old one.
    void selectReceiveTimeout(std::int32_t seconds, std::int32_t fallback);
    void selectSendTimeout(std::int32_t seconds, std::int32_t fallback);
    // Receives into `at_hand` until it holds `size` bytes.
    bool receiveAtLeast(std::vector<std::uint8_t>& at_hand, std::size_t size);
    void fail(const char* text);

    std::int32_t socket_handle = -1;
    std::string host;
    std::uint32_t port = 0;
    std::string xml;
    std::string error;
    std::vector<std::uint8_t> buffer;
    std::vector<std::uint8_t> pending;
    std::uint64_t receive_timeout = 0;
    std::uint64_t send_timeout = 0;
};

} // namespace Veltra::SDK
