/*
 * Checks the framing of messages: a four-byte big-endian length followed by the payload. One
 * builder returns a new vector and the other fills a buffer of the caller, and load_length reads
 * the length back from the header. The cases cover byte order, reuse of a buffer and lengths that
 * do not fit the field.
 */
#include "net/wire/message.hpp"

#include <boost/iterator/counting_iterator.hpp>
#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using QTX::io::detail::copy_message;
using QTX::io::detail::make_message;

// Takes int so that 0xff can stand in the braces; as a signed char it would be a narrowing
// conversion and not compile.
std::vector<char> bytes(std::initializer_list<int> values) {
    std::vector<char> out;
    for (const int v : values) {
        out.push_back(static_cast<char>(v));
    }
    return out;
}

TEST(Framing, LengthIsFourBigEndianBytesBeforeThePayload) {
    struct framing_case {
        std::size_t size;
        std::vector<char> header;
    };
    // The sizes lie where a length moves into the next byte, as 255 to 256 does. The last, about
    // 16 MiB, has four different bytes, so any swap shows.
    const std::vector<framing_case> cases{
        {0, bytes({0, 0, 0, 0})},   {1, bytes({0, 0, 0, 1})},     {255, bytes({0, 0, 0, 0xff})},
        {256, bytes({0, 0, 1, 0})}, {65536, bytes({0, 1, 0, 0})}, {0x01020304, bytes({1, 2, 3, 4})},
    };
    for (const auto& c : cases) {
        std::string payload(c.size, '\0');
        for (std::size_t i = 0; i < payload.size(); ++i) {
            payload[i] = static_cast<char>(i * 31);
        }
        const auto message = make_message(payload.begin(), payload.end());
        // Must stop the test on failure, since the next lines read four header bytes.
        ASSERT_EQ(message.size(), c.size + 4) << c.size;
        EXPECT_EQ(std::vector<char>(message.begin(), message.begin() + 4), c.header) << c.size;
        EXPECT_TRUE(std::equal(payload.begin(), payload.end(), message.begin() + 4)) << c.size;
        EXPECT_EQ(QTX::io::detail::load_length(message.data()), c.size);
    }
    const std::string hello = "hello";
    EXPECT_EQ(make_message(hello.begin(), hello.end()),
              bytes({0, 0, 0, 5, 0x68, 0x65, 0x6c, 0x6c, 0x6f}));
}

TEST(Framing, CopyReplacesALongerEarlierMessageWhole) {
    const std::string first(100, 'x');
    const std::string second = "hello";
    std::vector<char> out;
    // Leaves 104 bytes in the buffer; the next copy must cut it to 9 and the empty payload to the
    // 4 header bytes.
    copy_message(first.begin(), first.end(), out);
    copy_message(second.begin(), second.end(), out);
    EXPECT_EQ(out, bytes({0, 0, 0, 5, 'h', 'e', 'l', 'l', 'o'}));
    const std::string empty;
    copy_message(empty.begin(), empty.end(), out);
    EXPECT_EQ(out, bytes({0, 0, 0, 0}));
}

TEST(Framing, RangeTooLongForTheLengthFieldIsNotFramed) {
    // Distance only: neither builder touches a byte of a range it refuses.
    const boost::counting_iterator<std::uint64_t> first(0), last(std::uint64_t{1} << 32);
    // 2^32 is one more than four bytes can hold. The refusal is an empty vector, distinct from the
    // four zero bytes of an empty payload, and copy_message leaves its buffer as it was.
    EXPECT_TRUE(make_message(first, last).empty());
    std::vector<char> out = bytes({9, 9});
    copy_message(first, last, out);
    EXPECT_EQ(out, bytes({9, 9}));
}

} // namespace
