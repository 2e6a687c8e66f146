/*
 * Checks the bytes of stream messages without a socket, by comparing built buffers with expected
 * ones. A message is a 4-byte big-endian length followed by little-endian fields. bytes_per_frame
 * fixes the size a definition promises, and make_frame_message then accepts only frames that fill
 * exactly that size. The remaining tests cover the int16 conversion, both forms of state messages,
 * and the store that lets sessions with the same layout share one buffer per frame.
 */
#include "net/wire/shared_frame_messages.hpp"
#include "services/tcp/frame_layout.hpp"
#include "services/tcp/state_message.hpp"

#include <chrono>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace QTX::veltra;
using QTX::io::frame_map;
using QTX::track::data_configurable;

// Two nodes, keys 0x100000001 and 2: slot i holds i + key's low word / 4; node 2 is inactive.
frame_map two_nodes() {
    frame_map frame;
    for (const std::uint64_t key : {0x100000001ull, 2ull}) {
        auto& node = frame[key];
        node.key = key;
        node.active = key != 2;
        for (std::size_t i = 0; i < node.values.size(); ++i) {
            // Key 1 in the low word adds 0.25 and key 2 adds 0.5, so slot 12 holds 12.25 or 12.5
            // and a value shows which node it came from. Quarters are exact in float32 too.
            node.values[i] = static_cast<double>(i) + static_cast<double>(key & 0xffff) / 4.0;
        }
    }
    return frame;
}

// Little-endian fields as the streams carry them, joined.
struct field {
    field(std::int32_t v) : bytes(4) { std::memcpy(bytes.data(), &v, 4); }
    field(double v) : bytes(4) {
        const float f = static_cast<float>(v);
        std::memcpy(bytes.data(), &f, 4);
    }
    field(std::int16_t v) : bytes(2) { std::memcpy(bytes.data(), &v, 2); }
    std::vector<char> bytes;
};
std::vector<char> fields(std::initializer_list<field> list) {
    std::vector<char> out;
    for (const auto& f : list) {
        out.insert(out.end(), f.bytes.begin(), f.bytes.end());
    }
    return out;
}

TEST(FrameLayout, RecordsFollowTheServiceType) {
    const auto frame = two_nodes();
    data_configurable two_slots;
    // The slots are deliberately out of numeric order: 12 must stay ahead of 3 in every payload.
    ASSERT_TRUE(two_slots.set_enabled(std::vector<unsigned long>{12, 3}));
    // Only configurable records carry the number of values, here 2, after the key. One record
    // therefore takes 4 + 4 + 8 = 16 bytes there, 12 for preview, and 4 + 2 + 2 = 8 for raw.
    const struct {
        Service::Type type;
        bool all;
        std::vector<char> payload;
    } cases[] = {
        // Only the active node; the key's low 32 bits.
        {Service::configurable, false, fields({1, 2, 12.25, 3.25})},
        {Service::preview, false, fields({1, 12.25, 3.25})},
        // Keys in ascending order: 2 comes before 0x100000001.
        {Service::sensor, true, fields({2, 12.5, 3.5, 1, 12.25, 3.25})},
        {Service::raw, false, fields({1, std::int16_t{12}, std::int16_t{3}})},
    };
    for (const auto& c : cases) {
        // Each case works on its own copy, so set_all does not carry over to the next.
        auto selection = two_slots;
        selection.set_all(c.all);
        const auto size = detail::bytes_per_frame(c.type, frame, selection);
        EXPECT_EQ(size, c.payload.size()) << c.type;
        std::vector<char> message;
        ASSERT_TRUE(detail::make_frame_message(c.type, frame, selection,
                                               static_cast<std::uint32_t>(size), message))
            << c.type;
        // The largest payload is two sensor records, 24 bytes, so the length fits in the last
        // byte.
        std::vector<char> expected{0, 0, 0, static_cast<char>(c.payload.size())};
        expected.insert(expected.end(), c.payload.begin(), c.payload.end());
        EXPECT_EQ(message, expected) << c.type;
    }
}

TEST(FrameLayout, AFrameThatDoesNotFillTheDefinedSizeIsRefused) {
    auto frame = two_nodes();
    data_configurable selection;
    ASSERT_TRUE(selection.set_enabled(0x1D));
    // The size is taken while one node is active and stays fixed, as a definition already sent
    // would.
    const auto size =
        static_cast<std::uint32_t>(detail::bytes_per_frame(Service::preview, frame, selection));
    std::vector<char> message;
    EXPECT_TRUE(detail::make_frame_message(Service::preview, frame, selection, size, message));
    frame[2].active = true; // one record more than defined
    EXPECT_FALSE(detail::make_frame_message(Service::preview, frame, selection, size, message));
    frame[2].active = false;
    frame[0x100000001ull].active = false; // one record fewer
    EXPECT_FALSE(detail::make_frame_message(Service::preview, frame, selection, size, message));

    // With every node inactive and inactive nodes left out, the message is its length alone.
    EXPECT_EQ(detail::bytes_per_frame(Service::preview, frame, selection), 0u);
    EXPECT_TRUE(detail::make_frame_message(Service::preview, frame, selection, 0, message));
    EXPECT_EQ(message, (std::vector<char>{0, 0, 0, 0}));
}

TEST(FrameLayout, RawValuesAreTruncatedClampedAndCut) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    // The value is cut to an int32, clamped, and reduced to its low 16 bits: 32768 is 0x8000 and
    // reads as -32768, and 70000 wraps to 4464. Infinities give 0 and are not clamped like 1e12.
    const struct {
        double value;
        std::int16_t raw;
    } cases[] = {
        {0.0, 0},
        {1.9, 1},
        {-1.9, -1},
        {32767.0, 32767},
        {32768.0, -32768},
        {70000.0, 70000 - 65536},
        {-70000.0, -70000 + 65536},
        {1e12, -1}, // clamped to 2^31 - 1: low 16 bits 0xffff
        {-1e12, 0}, // clamped to -2^31: low 16 bits 0
        {std::nan(""), 0},
        {inf, 0},
        {-inf, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(detail::raw_value(c.value), c.raw) << c.value;
    }
}

TEST(StateMessage, XmlNamesCodesUpToThirteen) {
    const auto time = std::chrono::system_clock::time_point(std::chrono::seconds(1704164645));
    const std::string head = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
    // Codes outside the named range lose their number as well: 14 and -3 both come out as Unknown
    // with code 0.
    const struct {
        int code;
        std::string element;
    } cases[] = {
        {4, "<sc id=\"Take\" code=\"4\" timestamp=\"2024-01-02T03:04:05.000000000Z\"/>"},
        {13, "<sc id=\"SetPoseMarker\" code=\"13\" timestamp=\"2024-01-02T03:04:05.000000000Z\"/>"},
        {14, "<sc id=\"Unknown\" code=\"0\" timestamp=\"2024-01-02T03:04:05.000000000Z\"/>"},
        {-3, "<sc id=\"Unknown\" code=\"0\" timestamp=\"2024-01-02T03:04:05.000000000Z\"/>"},
    };
    for (const auto& c : cases) {
        std::string text;
        EXPECT_TRUE(detail::make_xml_state(c.code, time, text));
        EXPECT_EQ(text, head + c.element);
    }
}

TEST(StateMessage, BinaryIsTheFramedLittleEndianCode) {
    EXPECT_EQ(detail::make_binary_state(4), (std::vector<char>{0, 0, 0, 4, 4, 0, 0, 0}));
    // Four different bytes make the order visible: the code is reversed to 4, 3, 2, 1, while the
    // length before it stays big-endian.
    EXPECT_EQ(detail::make_binary_state(0x01020304), (std::vector<char>{0, 0, 0, 4, 4, 3, 2, 1}));
}

TEST(SharedFrameMessages, OneMessagePerLayoutAndFrame) {
    QTX::io::detail::shared_frame_messages share;
    const std::vector<unsigned long> gq{0, 1, 2, 3};
    const std::vector<unsigned long> la{15, 16, 17};
    share.next_frame();
    // A null result means nobody has built this layout for the current frame yet, so the caller
    // builds it and hands it to keep.
    EXPECT_EQ(share.find(gq, false, 40), nullptr);
    auto first = share.buffer();
    first->assign(8, 'a');
    share.keep(gq, false, 40, first);
    EXPECT_EQ(share.find(gq, false, 40), first);
    // Any difference in the layout is another message.
    EXPECT_EQ(share.find(gq, true, 40), nullptr);
    EXPECT_EQ(share.find(gq, false, 44), nullptr);
    EXPECT_EQ(share.find(la, false, 40), nullptr);
    // A queue still holds the first message: the next buffer is another one.
    auto second = share.buffer();
    EXPECT_NE(second, first);

    share.next_frame();
    // first is still held here, so the message is gone because a new frame began, not because its
    // buffer was released.
    EXPECT_EQ(share.find(gq, false, 40), nullptr);
    // Once no queue holds a buffer any more, it is used again.
    const auto* storage = first.get();
    first.reset();
    second.reset();
    EXPECT_EQ(share.buffer().get(), storage);
}

} // namespace
