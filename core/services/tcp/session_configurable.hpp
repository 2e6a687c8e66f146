#pragma once

#include "foundation/data_configurable.hpp"
#include "net/monitor/handshake_deadline.hpp"
#include "net/wire/session.hpp"
#include "net/wire/shared_frame_messages.hpp"
#include "services/common/service.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace QTX::veltra {

class shared_data;

// One connection of a device data stream ("device_configurable", "device_preview", "device_raw",
// "device_sensor"; N is the service type). The session greets with the service description,
// settles what its client receives (a request on the configurable stream, a fixed channel set on
// the others), joins its server's broadcast list and then sends a channel definition followed
// by binary frames, or state messages. Runs on the data services' event loop; no locks.
template <Service::Type N> class session_configurable final : public io::base {
public:
    static_assert(N == Service::configurable || N == Service::preview || N == Service::raw ||
                  N == Service::sensor);
    using frame_map = io::frame_map;
    using channel_map = io::channel_map;

    // Longest request the configurable stream reads; a longer one ends the connection.
    static constexpr std::uint32_t kMaxRequestSize = 1u << 20;

    session_configurable(std::unique_ptr<io::session> connection, std::shared_ptr<shared_data> hub);
    ~session_configurable() override;

    void start() override;
    void stop() override;
    bool write_frame(const frame_map& frame) override;
    bool write_list(const channel_map& channels, const std::vector<char>& text) override;
    bool write_state(int code, const std::chrono::system_clock::time_point& time) override;

    // Frame messages shared with the other sessions of the same server.
    void share_frame_messages(std::shared_ptr<io::detail::shared_frame_messages> messages);
    // Time the configurable stream's client has to send its request.
    void set_request_timeout(std::chrono::milliseconds timeout) { deadline_.timeout = timeout; }

    // Reads the client's request (configurable) or takes the fixed channel set, then joins.
    void make_channel_definition();
    // Applies a configurable stream request; false refuses it.
    bool parse_xml_mode(const std::string& text);
    std::size_t compute_bytes_per_frame(const frame_map& frame) const;
    // The frame message into `out` (its storage reused); false when the frame does not match
    // the channel definition last sent.
    bool make_frame(const frame_map& frame, std::vector<char>& out) const;

    const track::data_configurable& selection() const { return selector_; }
    std::uint64_t stride() const { return stride_; }

private:
    void handle_write_description(const boost::system::error_code& error);
    void handle_read_body(const boost::system::error_code& error, std::size_t size);
    void join();
    // Once joined the client has nothing more to say, but nothing may be sent to it for a long
    // time (no source streams yet): a read stays pending so that its leaving ends the session
    // at once, with its place under the connection cap and its descriptor. Bytes are dropped.
    void watch_for_close();
    bool send_channel_definition(const frame_map& frame);

    std::shared_ptr<shared_data> hub_;
    track::data_configurable selector_;
    bool channel_definition_sent_ = false;
    std::uint64_t stride_ = 0;
    std::uint64_t frame_counter_ = 0;
    // Payload size of every frame message since the last channel definition.
    std::uint32_t frame_size_ = 0;
    std::shared_ptr<io::detail::shared_frame_messages> messages_;
    // Without a server to share with, every frame is a fan-out of its own.
    bool own_messages_ = true;
    io::detail::handshake_deadline deadline_;
    // Where watch_for_close drops what the client sends; held by the pending read too.
    std::shared_ptr<std::array<char, 256>> dropped_;
};

} // namespace QTX::veltra
