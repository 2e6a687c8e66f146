/*
 * Checks the accept value, the header writer and the streaming reader against byte strings whose
 * expected results are spelled out by hand. client_frame builds masked client bytes and feed_all
 * pushes them through a fresh websocket_reader in pieces of a chosen size, stopping at the first
 * refusal and collecting control frames on the way. Reader cases run both whole and one byte at a
 * time, so a verdict that depended on where the input was cut would show up as a failure.
 */
#include "net/monitor/websocket_frame.hpp"

#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace QTX::io::detail;

TEST(WebSocketFrames, AcceptValueOfTheSampleKey) {
    EXPECT_EQ(websocket_accept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    // A trailing space is hashed with the rest of the key, not trimmed: the result keeps its
    // length but differs. The length is fixed because a 20-byte SHA-1 digest encodes to 28 base64
    // characters.
    EXPECT_EQ(websocket_accept("dGhlIHNhbXBsZSBub25jZQ== ").size(), 28u);
    EXPECT_NE(websocket_accept("dGhlIHNhbXBsZSBub25jZQ== "), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WebSocketFrames, ServerHeaderTakesTheShortestLengthForm) {
    struct header_case {
        std::size_t size;
        bool binary;
        std::vector<unsigned char> header;
    };
    // The first byte is FIN (0x80) plus opcode 2 for binary or 1 for text. Sizes up to 125 fit in
    // the second byte; from 126 on that byte is the marker 0x7e and two big-endian bytes follow,
    // so 640 = 0x0280 gives 02 80.
    const std::vector<header_case> cases{
        {1, true, {0x82, 0x01}},
        {64, true, {0x82, 0x40}},
        {125, false, {0x81, 0x7d}},
        {126, true, {0x82, 0x7e, 0x00, 0x7e}},
        {640, true, {0x82, 0x7e, 0x02, 0x80}},
        {65535, false, {0x81, 0x7e, 0xff, 0xff}},
    };
    for (const auto& c : cases) {
        const std::string payload(c.size, 'p');
        // Old contents must be replaced, not appended to: three leftover bytes would break the
        // size check below.
        std::vector<char> out{'o', 'l', 'd'};
        ASSERT_TRUE(websocket_data_frame(payload, out, c.binary)) << c.size;
        // Stops the test here on a mismatch, since the iterator arithmetic below would run past
        // the end of a shorter buffer.
        ASSERT_EQ(out.size(), c.header.size() + c.size);
        EXPECT_EQ(std::vector<unsigned char>(out.begin(), out.begin() + c.header.size()), c.header)
            << c.size;
        EXPECT_EQ(std::string(out.begin() + c.header.size(), out.end()), payload);
    }
    // An empty payload and one that no longer fits 16 bits are both refused, and the caller's
    // buffer must then be left as it was.
    for (const std::size_t size : {std::size_t{0}, std::size_t{65536}}) {
        std::vector<char> out{'o', 'l', 'd'};
        EXPECT_FALSE(websocket_data_frame(std::string(size, 'p'), out, true)) << size;
        EXPECT_EQ(out, (std::vector<char>{'o', 'l', 'd'}));
    }
}

// A client frame: FIN and opcode, masked with a fixed key, in the length form its size needs.
std::string client_frame(int first_byte, const std::string& payload, bool masked = true) {
    std::string out(1, static_cast<char>(first_byte));
    const char mask_bit = masked ? '\x80' : '\0';
    if (payload.size() < 126) {
        out += static_cast<char>(mask_bit | static_cast<char>(payload.size()));
    } else if (payload.size() < 65536) {
        out += static_cast<char>(mask_bit | 126);
        // The casts keep the low eight bits, high byte first: 300 = 0x012c is written as 01 2c.
        out += static_cast<char>(payload.size() >> 8);
        out += static_cast<char>(payload.size());
    } else {
        out += static_cast<char>(mask_bit | 127);
        // Eight bytes, most significant first: 70000 = 0x11170 ends in 01 11 70 after five zero
        // bytes. Widening to 64 bits keeps the shift by 56 defined where size_t is narrower.
        for (int shift = 56; shift >= 0; shift -= 8) {
            out += static_cast<char>(static_cast<std::uint64_t>(payload.size()) >> shift);
        }
    }
    const char key[4] = {'\x12', '\x34', '\x56', '\x78'};
    if (masked) {
        out.append(key, 4);
    }
    // The key index restarts at 0 with each frame's payload, so a reader that carried its mask
    // position over from the previous frame would garble the next one.
    for (std::size_t i = 0; i < payload.size(); ++i) {
        out += masked ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i];
    }
    return out;
}

using control_list = std::vector<std::pair<int, std::string>>;

// Feeds the bytes in pieces of `step` and collects the control frames handed over.
bool feed_all(const std::string& bytes, std::size_t step, control_list& got) {
    websocket_reader reader;
    // The step must not be zero, or the loop would never advance. Empty input feeds nothing and
    // counts as accepted.
    for (std::size_t at = 0; at < bytes.size(); at += step) {
        const auto n = std::min(step, bytes.size() - at);
        if (!reader.feed(bytes.data() + at, n, [&](int opcode, std::string_view payload) {
                // The payload arrives as a view, so it is copied to keep the list independent of
                // the reader's storage.
                got.emplace_back(opcode, std::string(payload));
            })) {
            return false;
        }
    }
    return true;
}

TEST(WebSocketFrames, ClientFramesAreUnmaskedAcrossAnySplit) {
    // Covers all three length forms, plus a binary message begun without FIN (0x02) and ended by a
    // continuation (0x80). The close payload is status 1000 (03 e8) and a reason; its literal is
    // split because the b of "bye" would otherwise be read as another hex digit.
    const std::string bytes = client_frame(0x89, "are you there") + client_frame(0x82, "data") +
                              client_frame(0x81, std::string(300, 't')) +
                              client_frame(0x02, std::string(70000, 'b')) +
                              client_frame(0x80, "end of message") + client_frame(0x8a, "") +
                              client_frame(0x88, "\x03\xe8"
                                                 "bye");
    // Data frames leave no entry: just the ping, pong and close are handed over, unmasked and in
    // arrival order.
    const control_list expected{{0x9, "are you there"},
                                {0xa, ""},
                                {0x8, "\x03\xe8"
                                      "bye"}};
    for (const std::size_t step : {std::size_t{1}, std::size_t{3}, std::size_t{7}, bytes.size()}) {
        control_list got;
        EXPECT_TRUE(feed_all(bytes, step, got)) << step;
        EXPECT_EQ(got, expected) << step;
    }
}

TEST(WebSocketFrames, FramesThatBreakTheProtocolAreRefused) {
    // Each entry breaks one rule: 0xc2 sets a reserved bit, 0x09 is a ping without FIN, and 126
    // bytes exceed the 125 allowed in a control frame. The 64-bit length needs an explicit count
    // of 10 because the literal contains zero bytes. The last entry shows that an accepted frame
    // does not excuse the one after it.
    const std::vector<std::pair<const char*, std::string>> cases{
        {"unmasked", client_frame(0x82, "data", false)},
        {"reserved bit", client_frame(0xc2, "data")},
        {"unknown data opcode", client_frame(0x83, "data")},
        {"unknown control opcode", client_frame(0x8b, "x")},
        {"fragmented ping", client_frame(0x09, "x")},
        {"oversized ping", client_frame(0x89, std::string(126, 'x'))},
        {"64-bit length with the top bit",
         std::string("\x82\xff\x80\0\0\0\0\0\0\0", 10) + std::string(4, '\0')},
        {"good then bad", client_frame(0x89, "ok") + client_frame(0x82, "x", false)},
    };
    for (const auto& [name, bytes] : cases) {
        control_list got;
        EXPECT_FALSE(feed_all(bytes, bytes.size(), got)) << name;
        EXPECT_FALSE(feed_all(bytes, 1, got)) << name;
    }
}

std::string close_frame(unsigned status) {
    // The status goes out high byte first, 1000 as 03 e8. Braces make a string of these two
    // characters; parentheses would mean a count and a fill character.
    return client_frame(0x88,
                        std::string{static_cast<char>(status >> 8), static_cast<char>(status)});
}

TEST(WebSocketFrames, CloseStatusesAndMessageOrderFollowTheProtocol) {
    struct frame_case {
        std::string name;
        std::string bytes;
        bool valid;
    };
    // A close body is either empty or at least a two-byte status. A continuation needs an open
    // message, and a new data frame needs the last one finished, while a ping may come between
    // fragments. The final binary frame in the ping case proves that the finished message was
    // really closed.
    std::vector<frame_case> cases{
        {"close without status", client_frame(0x88, ""), true},
        {"close with a one-byte status", client_frame(0x88, "\x03"), false},
        {"continuation with nothing to continue", client_frame(0x80, "x"), false},
        {"unfinished continuation with nothing to continue", client_frame(0x00, "x"), false},
        {"continuation after a finished message", client_frame(0x82, "a") + client_frame(0x80, "b"),
         false},
        {"new message before the last ended", client_frame(0x02, "a") + client_frame(0x81, "b"),
         false},
        {"ping inside a message",
         client_frame(0x01, "a") + client_frame(0x89, "p") + client_frame(0x00, "b") +
             client_frame(0x80, "c") + client_frame(0x82, "d"),
         true},
    };
    for (const unsigned status :
         {1000u, 1001u, 1002u, 1003u, 1007u, 1010u, 1011u, 1014u, 3000u, 4000u, 4999u}) {
        cases.push_back({"close status " + std::to_string(status), close_frame(status), true});
    }
    // 999, 2999 and 5000 sit just outside accepted values, and 1004, 1005, 1006 and 1015 are
    // reserved codes that must not be sent in a frame.
    for (const unsigned status :
         {0u, 999u, 1004u, 1005u, 1006u, 1015u, 1016u, 2000u, 2999u, 5000u, 65535u}) {
        cases.push_back({"close status " + std::to_string(status), close_frame(status), false});
    }
    for (const auto& c : cases) {
        // The whole-input step is never zero, since even an empty payload yields two header bytes
        // and a four-byte key.
        for (const std::size_t step : {std::size_t{1}, c.bytes.size()}) {
            control_list got;
            EXPECT_EQ(feed_all(c.bytes, step, got), c.valid) << c.name << ", step " << step;
        }
    }
}

} // namespace
