#pragma once

#include "net/wire/request_progress.hpp"
#include "net/wire/session.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace QTX::io {

namespace detail {
// The opening a Maya client sends: command 2 with a 4-byte body holding 300.
extern const std::array<char, 12> MayaMocapMagic;
// Command and body size from the first 8 bytes; false when fewer are given.
bool parse_command_head(const std::vector<char>& bytes, unsigned& command, unsigned& size);
} // namespace detail

// The Maya mocap device protocol on the monitor port: strict request and reply, a channel
// description once, then data frames on request built from the latest frame. Every number is a
// big-endian 32-bit word, every value a big-endian float. Runs on the monitor's event-loop
// thread; no locks.
class maya_mocap : public base {
public:
    enum maya_source : std::int32_t { source_node = 0 };

    struct maya_channel_info {
        std::uint64_t key = 0;
        std::string name;
        std::string description;
        bool active = false;
        maya_source source = source_node;
        // Position x, y, z, rotation w, x, y, z, weight, two unused slots.
        std::vector<float> values;
    };

    // Largest command body accepted; the protocol's bodies are a few words.
    static constexpr unsigned kMaxCommandBody = 4096;
    static constexpr std::size_t kMaxNameSize = 32;

    maya_mocap(std::unique_ptr<session> session, const channel_map& channels, bool wide_layout);
    ~maya_mocap() override;

    // True for exactly the 12 opening bytes.
    static bool matches_magic(const std::vector<char>& bytes);

    void start() override;
    void stop() override;
    bool write_frame(const frame_map& frame) override;
    // A command begun and not finished within the limit; one idle between commands is not.
    bool request_stalled(std::chrono::steady_clock::time_point now,
                         std::chrono::steady_clock::duration limit) override;

    bool insert(const channel_info& channel, maya_source source);
    unsigned get_num_channel() const;
    // The reply to one command in `reply`; false means the session must end.
    bool process_command(int command, const std::vector<char>& body, std::vector<char>& reply);
    void set_status(int status) { status_ = status; }

private:
    // The reply is out: the next command is read only now, so a client that does not take its
    // replies has one waiting at most.
    void all_sent() override;
    void read_command_head();
    void handle_read_command_head(const boost::system::error_code& error, std::size_t size);
    void handle_read_command_body(int command, const boost::system::error_code& error,
                                  std::size_t size);
    void write_reply();
    void make_description(std::vector<char>& reply);
    void make_data_frame(std::vector<char>& reply);

    std::map<std::uint64_t, maya_channel_info> channels_;
    bool description_sent_ = false;
    std::uint64_t value_count_ = 0;
    frame_map latest_frame_;
    std::int32_t status_ = 0;
    bool wide_layout_;
    std::vector<char> body_;
    io::request_progress command_;
};

} // namespace QTX::io
