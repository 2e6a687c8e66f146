#pragma once

#include "foundation/data_configurable.hpp"
#include "net/monitor/handshake_deadline.hpp"
#include "net/monitor/websocket_frame.hpp"
#include "net/monitor/websocket_layout.hpp"
#include "net/monitor/websocket_request.hpp"
#include "net/wire/host_policy.hpp"
#include "net/wire/session.hpp"
#include "net/wire/shared_frame_messages.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace QTX::io {

namespace detail {
// The whole reply to a request that is not a WebSocket upgrade; the link closes after it.
extern const std::string HttpErrorResponse;
// The whole reply to an upgrade from a name or an origin that is not the unit's own or listed.
extern const std::string HttpForbiddenResponse;
// The whole reply to an upgrade request that passes the size bound before its blank line.
extern const std::string HttpTooLargeResponse;
} // namespace detail

// The monitor's WebSocket side: a browser's upgrade request, then either the live frame stream
// (a path beginning "/stream": the channel list as text, then float32 frames) or the one-byte
// state messages. Runs on the monitor's event-loop thread; no locks.
class web_socket : public base {
public:
    // Bytes of an upgrade request at most: a browser sends every cookie of the unit's address
    // with it, and many programs on a machine set cookies for 127.0.0.1. The request is kept
    // only as it arrives, so a connection in its handshake holds what its client sent.
    static constexpr std::size_t kMaxRequestSize = std::size_t{1} << 20;
    static constexpr std::size_t kReadSize = 4096;

    web_socket(std::unique_ptr<session> session, const std::string& channel_text);
    ~web_socket() override;

    // True when the sniffed opening bytes begin "GET /".
    static bool matches_magic(const std::vector<char>& bytes);

    void start() override;
    void stop() override;
    bool write_frame(const frame_map& frame) override;
    bool write_list(const channel_map& channels, const std::vector<char>& text) override;
    bool write_state(int code, const std::chrono::system_clock::time_point& time) override;

    // Which Host and Origin an upgrade may carry; without one only the unit's own names pass.
    // Set before start.
    void set_host_policy(std::shared_ptr<const host_policy> policy) { policy_ = std::move(policy); }

    // Replaces the complete request with the reply to send: the 101 reply and true, or the 400
    // reply (or 403 for a foreign Host or Origin) and false. A request without Origin comes from
    // a program, not a page, and needs none.
    bool make_response(std::vector<char>& request);
    std::string make_response_success(const std::string& accept,
                                      const detail::header_map& headers) const;
    // Takes the stream options from the request URI; always true.
    bool parse_uri_mode();

    // Frame messages shared with the other sessions of the same server: sessions of one layout
    // queue the same bytes. Without it every frame is a fan-out of its own.
    void share_frame_messages(std::shared_ptr<detail::shared_frame_messages> messages);

    // Time a client has to complete its upgrade request before the link is closed.
    void set_handshake_timeout(std::chrono::milliseconds timeout) { deadline_.timeout = timeout; }

    const std::string& uri() const { return uri_; }
    std::uint64_t stride() const { return stride_; }
    std::uint64_t node_filter() const { return node_filter_; }
    const QTX::track::data_configurable& selection() const { return selection_; }

private:
    void read_some(void (web_socket::*handler)(const boost::system::error_code&, std::size_t));
    void handle_read_request(const boost::system::error_code& error, std::size_t size);
    void write_response(bool accepted);
    void handle_write_response_success(const boost::system::error_code& error, std::size_t size);
    void handle_write_response_error(const boost::system::error_code& error, std::size_t size);
    void refuse_too_large();
    void handle_read_discarded(const boost::system::error_code& error, std::size_t size);
    void handle_read_message_streaming(const boost::system::error_code& error, std::size_t size);
    bool consume_client_bytes(const char* data, std::size_t size);

    bool prepare_stream(const frame_map& frame);
    // The frame's message in this stream's layout, made or found in the shared messages; null
    // when the frame's nodes are not those of the layout.
    std::shared_ptr<std::vector<char>> frame_message(const frame_map& frame);
    bool fail_stream();
    // Why the last preparation of the stream failed, as the close tells the client.
    std::string stream_fault() const;
    // Sends a close with this payload (status, then reason) and ends the link once it is out.
    void close_with(std::string_view payload);

    std::string uri_;
    bool list_sent_ = false;
    QTX::track::data_configurable selection_;
    std::vector<char> request_;
    std::string channel_list_;
    std::uint64_t stride_ = 0;
    std::uint64_t stride_count_ = 0;
    std::uint64_t node_filter_ = 0;
    // The prepared frame message; a frame whose nodes differ from it prepares it again.
    detail::websocket_layout layout_;
    std::shared_ptr<detail::shared_frame_messages> messages_ =
        std::make_shared<detail::shared_frame_messages>();
    bool own_messages_ = true;
    // Bytes the client sent after its request, read before the first streaming read.
    std::vector<char> early_bytes_;
    detail::websocket_reader reader_;
    bool closing_ = false;
    // The request passed the size bound: what the client still sends is read and dropped.
    bool too_large_ = false;
    detail::handshake_deadline deadline_;
    std::shared_ptr<const host_policy> policy_;
};

} // namespace QTX::io
