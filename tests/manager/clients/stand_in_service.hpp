#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace manager_test {

// A framed TCP service of a test's own on 127.0.0.1 (a port the system picks): it accepts one
// connection and runs the test's script on it, on a thread of its own. Every wait of the script
// is bounded, so the destructor's join ends.
class stand_in_service {
public:
    using script = std::function<void(int fd)>;

    explicit stand_in_service(script run);
    ~stand_in_service();
    stand_in_service(const stand_in_service&) = delete;
    stand_in_service& operator=(const stand_in_service&) = delete;

    std::uint16_t port() const { return port_; }
    // Waits for the script to end (it ends by itself within its bounded waits).
    void join();

    static constexpr std::chrono::seconds kWait{20};

    static std::string frame(const std::string& payload);
    static bool send_all(int fd, const std::string& bytes);
    // One framed message; none on end of stream, an error or the time limit.
    static std::optional<std::string> read_frame(int fd, std::chrono::milliseconds limit = kWait);
    // Up to `count` bytes, as many as arrive within the limit.
    static std::string read_bytes(int fd, std::size_t count,
                                  std::chrono::milliseconds limit = kWait);

private:
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// A loopback port bound but not listening: connections to it are refused while it is held.
class refusing_port {
public:
    refusing_port();
    ~refusing_port();
    refusing_port(const refusing_port&) = delete;
    refusing_port& operator=(const refusing_port&) = delete;
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// The greeting of the console service, and of a data service of the kind given.
std::string console_description();
std::string service_description(const std::string& kind);

// A console service stand-in: greets, then answers each request with what `answer` gives (the
// status byte and the text); an answer of none closes the connection. Records the requests.
stand_in_service::script
console_script(std::function<std::optional<std::string>(const std::string&)> answer,
               std::vector<std::string>* requests = nullptr);

// A reply: the status byte, then the text.
std::string reply(char status, const std::string& text);

} // namespace manager_test
