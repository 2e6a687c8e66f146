/*
 * Builds the frames a server sends and decodes the frames a client sends. The outgoing functions
 * share one header writer, which needs a buffer already sized with room for the header. Incoming
 * bytes go through feed, which keeps its place in members between calls: it collects header bytes,
 * lets parse_header judge them, works through the payload, then starts on the next frame. One
 * reader therefore serves one connection, and must get its bytes in the order they arrived.
 */
#include "net/monitor/websocket_frame.hpp"

#include "foundation/base64.hpp"

#include <algorithm>
#include <openssl/evp.h>

namespace QTX::io::detail {

std::size_t websocket_header_size(std::size_t payload_size) {
    // In the 7-bit length field 126 and 127 are markers, so 125 is the largest length written
    // directly; a payload of 126 bytes already needs the 4-byte header.
    return payload_size < 126 ? 2 : 4;
}

void write_websocket_header(std::size_t payload_size, int opcode, char* out) {
    out[0] = static_cast<char>(0x80 | opcode);
    if (payload_size < 126) {
        out[1] = static_cast<char>(payload_size);
        return;
    }
    out[1] = 126;
    // High byte first: a payload of 300 bytes is written as 1, 44. Just 16 bits are kept, so the
    // caller must hold the size to 65535.
    out[2] = static_cast<char>(payload_size >> 8);
    out[3] = static_cast<char>(payload_size);
}

bool websocket_data_frame(const std::string& payload, std::vector<char>& out, bool binary) {
    if (payload.empty() || payload.size() > kMaxWebSocketPayload) {
        return false;
    }
    const auto header = websocket_header_size(payload.size());
    out.resize(header + payload.size());
    write_websocket_header(payload.size(), binary ? ws_binary : ws_text, out.data());
    std::copy(payload.begin(), payload.end(), out.begin() + static_cast<std::ptrdiff_t>(header));
    return true;
}

std::vector<char> websocket_control_frame(int opcode, std::string_view payload) {
    // The fixed offset of 2 relies on the 125-byte limit; a longer payload would get a 4-byte
    // header and overwrite part of it.
    std::vector<char> out(2 + payload.size());
    write_websocket_header(payload.size(), opcode, out.data());
    std::copy(payload.begin(), payload.end(), out.begin() + 2);
    return out;
}

std::string websocket_accept(const std::string& key) {
    static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    const auto text = key + std::string(kGuid);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // The accept value is the base64 of the raw 20-byte SHA-1 digest, not of its hex text. A
    // failed digest gives an empty string.
    if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha1(), nullptr) != 1) {
        return {};
    }
    auto accept =
        QTX::utility::base64::encode(std::string(reinterpret_cast<const char*>(digest), size));
    // Whitespace around the encoded text would end up in the reply's header line, so it is
    // trimmed. The npos test comes before substr, which throws for such a start.
    const auto first = accept.find_first_not_of(" \t\r\n");
    const auto last = accept.find_last_not_of(" \t\r\n");
    return first == std::string::npos ? std::string() : accept.substr(first, last - first + 1);
}

namespace {

bool is_control(int opcode) {
    return (opcode & 0x8) != 0;
}

bool is_known(int opcode) {
    return opcode == ws_continuation || opcode == ws_text || opcode == ws_binary ||
           opcode == ws_close || opcode == ws_ping || opcode == ws_pong;
}

// Data frames come in messages: a text or binary frame begins one, continuations follow it
// until one has FIN set. Control frames may come between them.
bool fits_message(int opcode, bool in_message) {
    // After a text frame without FIN, a continuation or a ping fits, but another text or binary
    // frame does not.
    if (opcode == ws_continuation) {
        return in_message;
    }
    return is_control(opcode) || !in_message;
}

// An empty close payload carries no status; otherwise it begins with two bytes of status.
bool close_payload_valid(std::string_view payload) {
    if (payload.empty()) {
        return true;
    }
    if (payload.size() < 2) {
        return false;
    }
    // The status is big-endian: bytes 03 E8 give 1000. Without the unsigned casts, E8 would turn
    // negative where char is signed.
    const auto code = (static_cast<unsigned>(static_cast<unsigned char>(payload[0])) << 8) |
                      static_cast<unsigned char>(payload[1]);
    return websocket_close_code_valid(code);
}

} // namespace

bool websocket_close_code_valid(unsigned code) {
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
           (code >= 3000 && code <= 4999);
}

// Checks the first two bytes and works out the whole header's length; once that many bytes are
// in, takes the payload length and the mask.
bool websocket_reader::parse_header() {
    // Runs twice for an accepted header. With two bytes in, it can refuse at once or set the full
    // length, which is at least 6; with the rest in, the same checks pass again and the fields are
    // taken.
    const int opcode = header_[0] & 0x0f;
    const bool fin = (header_[0] & 0x80) != 0;
    const bool masked = (header_[1] & 0x80) != 0;
    const unsigned length7 = header_[1] & 0x7f;
    // The 125 limit on control frames also keeps the writes in feed inside control_.
    if ((header_[0] & 0x70) != 0 || !masked || !is_known(opcode) ||
        (is_control(opcode) && (!fin || length7 > 125)) || !fits_message(opcode, in_message_)) {
        return false;
    }
    const std::size_t extended = length7 == 126 ? 2 : length7 == 127 ? 8 : 0;
    // Gives 6, 8 or 14 bytes, the last being the whole of header_.
    header_needed_ = 2 + extended + 4;
    if (header_size_ < header_needed_) {
        return true;
    }
    std::uint64_t length = length7;
    if (extended != 0) {
        length = 0;
        for (std::size_t i = 0; i < extended; ++i) {
            length = (length << 8) | header_[2 + i];
        }
        if ((length >> 63) != 0) {
            return false;
        }
    }
    std::copy_n(header_.begin() + static_cast<std::ptrdiff_t>(2 + extended), 4, mask_.begin());
    // Changed only once the header is complete, since the second run repeats the fits_message
    // check. Control frames leave it alone, so a ping between fragments does not end the message.
    if (!is_control(opcode)) {
        in_message_ = !fin;
    }
    opcode_ = opcode;
    remaining_ = length;
    mask_position_ = 0;
    control_size_ = 0;
    in_payload_ = true;
    return true;
}

bool websocket_reader::feed(const char* data, std::size_t size, const control_handler& on_control) {
    while (true) {
        if (!in_payload_) {
            while (size > 0 && header_size_ < header_needed_) {
                header_[header_size_++] = static_cast<unsigned char>(*data++);
                --size;
            }
            // The input ended inside a header; the bytes so far stay in header_ for the next call.
            if (header_size_ < header_needed_) {
                return true;
            }
            if (!parse_header()) {
                return false;
            }
            if (!in_payload_) {
                continue; // the extended length and mask are still to come
            }
        }
        // Compared in 64 bits, so a huge frame length is not cut down where size_t is narrower. An
        // empty payload takes 0 bytes and completes in this same pass.
        const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, size));
        if (is_control(opcode_)) {
            for (std::size_t i = 0; i < take; ++i) {
                // The mask position carries over between reads: a 5-byte payload arriving as 3 and
                // 2 bytes uses mask bytes 0, 1, 2 and then 3, 0.
                control_[control_size_++] = static_cast<char>(static_cast<unsigned char>(data[i]) ^
                                                              mask_[mask_position_++ % 4]);
            }
        }
        data += take;
        size -= take;
        remaining_ -= take;
        if (remaining_ > 0) {
            return true;
        }
        in_payload_ = false;
        header_size_ = 0;
        header_needed_ = 2;
        if (is_control(opcode_)) {
            // This view points into control_, which the next control frame overwrites, so a
            // handler must copy what it wants to keep.
            const std::string_view payload(control_.data(), control_size_);
            if (opcode_ == ws_close && !close_payload_valid(payload)) {
                return false;
            }
            on_control(opcode_, payload);
        }
        if (size == 0) {
            return true;
        }
    }
}

} // namespace QTX::io::detail
