#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace QTX::io::detail {

// Largest payload of a server message: only the 7- and 16-bit length forms are used.
inline constexpr std::size_t kMaxWebSocketPayload = 65535;

enum websocket_opcode : int {
    ws_continuation = 0x0,
    ws_text = 0x1,
    ws_binary = 0x2,
    ws_close = 0x8,
    ws_ping = 0x9,
    ws_pong = 0xA,
};

// Length of the header of an unmasked server frame with this payload size (2 or 4).
std::size_t websocket_header_size(std::size_t payload_size);
// Writes that header (FIN set, the opcode, the length) at the start of `out`.
void write_websocket_header(std::size_t payload_size, int opcode, char* out);

// One unfragmented, unmasked server message in `out`; false (and `out` untouched) for an empty
// payload or one above 65535 bytes.
bool websocket_data_frame(const std::string& payload, std::vector<char>& out, bool binary);
// A control message (close, pong) of up to 125 bytes.
std::vector<char> websocket_control_frame(int opcode, std::string_view payload);

// The status a server closes with when the client broke the protocol (1002), as a close payload.
inline constexpr std::string_view kCloseProtocolError{"\x03\xea", 2};
// The status a server closes with when what the client asked for cannot be served (1008).
inline constexpr std::string_view kClosePolicyViolation{"\x03\xf0", 2};
// True for a close status a peer may send: 1000-1003, 1007-1014 and 3000-4999. The others are
// reserved for local use (1005, 1006, 1015), unassigned, or outside the range.
bool websocket_close_code_valid(unsigned code);

// The Sec-WebSocket-Accept value of a handshake key.
std::string websocket_accept(const std::string& key);

// Reads the frames a client sends: masked, possibly split across reads or several to a read.
// Data frames are skipped without being kept; each complete control frame (close, ping, pong) is
// handed over unmasked. A frame that breaks the protocol (unmasked, reserved bits, an unknown
// opcode, a fragmented or oversized control frame, a 64-bit length with its top bit set, a
// continuation with no message to continue or a new message before the last one ended, a close
// whose status is one byte or not one a peer may send) makes `feed` answer false, and the link
// is to be failed with status 1002.
class websocket_reader {
public:
    using control_handler = std::function<void(int opcode, std::string_view payload)>;

    bool feed(const char* data, std::size_t size, const control_handler& on_control);

private:
    bool parse_header();

    std::array<unsigned char, 14> header_{};
    std::size_t header_size_ = 0;
    std::size_t header_needed_ = 2;
    bool in_payload_ = false;
    std::uint64_t remaining_ = 0;
    int opcode_ = 0;
    std::array<unsigned char, 4> mask_{};
    std::size_t mask_position_ = 0;
    std::array<char, 125> control_{};
    std::size_t control_size_ = 0;
    // A text or binary message has begun and its final frame is still to come.
    bool in_message_ = false;
};

} // namespace QTX::io::detail
