/*
 * Tests the maya_mocap protocol, in which commands and replies are big-endian 32-bit words: a
 * number, the body length in bytes, then the body. Tests of single replies call the protocol
 * object directly through offline, while the connection tests talk to a monitor_stand_in over TCP,
 * the last one with a Python client. Command 4 returns the description and must come before
 * command 5, which returns the latest frame in the order the description set. The helpers at the
 * top build the words to send and read the replies back.
 */
#include "net/common/peer_process.hpp"
#include "net/monitor/monitor_stand_in.hpp"

#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace {

using QTX::io::channel_info;
using QTX::io::channel_map;
using QTX::io::frame_map;
using QTX::io::maya_mocap;
using QTX::test::closed_by_server;
using QTX::test::connect_client;
using QTX::test::monitor_stand_in;
using QTX::test::receive_bytes;
using QTX::test::send_bytes;
using namespace std::chrono_literals;

// Writes the most significant byte first whatever the host's order, so 300 becomes 00 00 01 2c and
// three values make 12 bytes.
std::string words(std::initializer_list<std::uint32_t> values) {
    std::string out;
    for (const auto v : values) {
        const char bytes[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                               static_cast<char>(v >> 8), static_cast<char>(v)};
        out.append(bytes, 4);
    }
    return out;
}

// The inverse of words for one value. The caller must make sure that four bytes exist at offset,
// as nothing is checked here.
std::uint32_t word_at(const std::vector<char>& bytes, std::size_t offset) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        // Without the cast a byte of 0x80 or more would be sign-extended where char is signed, and
        // would overwrite the higher bytes.
        v = (v << 8) | static_cast<unsigned char>(bytes[offset + i]);
    }
    return v;
}

// Reinterprets the word's bits as a float. memcpy does this without breaking the aliasing rules.
float real_at(const std::vector<char>& bytes, std::size_t offset) {
    const auto bits = word_at(bytes, offset);
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// Keys count up from 1 in the order of names, so {"a", "b"} gets keys 1 and 2. The frames built
// below use these keys to reach their channels.
channel_map channels_named(const std::vector<std::string>& names) {
    channel_map map;
    std::uint64_t key = 1;
    for (const auto& name : names) {
        map[key] = channel_info{key, name, "", true};
        ++key;
    }
    return map;
}

// A protocol object over an unconnected socket, for the replies alone.
struct offline {
    explicit offline(const channel_map& channels, bool wide = true)
        : session(std::make_shared<maya_mocap>(
              std::make_unique<QTX::io::session>(boost::asio::ip::tcp::socket(loop.context),
                                                 nullptr, nullptr),
              channels, wide)) {}
    // The buffer starts with a stray byte, so a command that appends to it, or is refused without
    // clearing it, shows up in the comparison. ok holds the result of the latest call only.
    std::vector<char> reply(int command) {
        std::vector<char> out{'x'};
        ok = session->process_command(command, {}, out);
        return out;
    }
    // Declared before session, whose socket is built on this loop's context, so the loop is
    // constructed first and destroyed last.
    QTX::test::io_loop loop;
    std::shared_ptr<maya_mocap> session;
    bool ok = false;
};

TEST(MayaMocap, OpeningIsRecognisedOnlyWhole) {
    const std::string magic = words({2, 4, 300});
    // Around the one good opening: a byte short, a NUL too many, a wrong last word, the start of
    // an HTTP request, and nothing.
    const std::vector<std::pair<std::string, bool>> cases{
        {magic, true},           {magic.substr(0, 11), false},
        {magic + '\0', false},   {words({2, 4, 301}), false},
        {"GET /stream?", false}, {"", false}};
    for (const auto& [bytes, expected] : cases) {
        EXPECT_EQ(maya_mocap::matches_magic(std::vector<char>(bytes.begin(), bytes.end())),
                  expected);
    }
}

TEST(MayaMocap, CommandsAnswerOrEndTheSession) {
    offline maya(channels_named({"a"}));
    const auto as_text = [](const std::vector<char>& bytes) {
        return std::string(bytes.begin(), bytes.end());
    };
    EXPECT_EQ(as_text(maya.reply(1)), words({1, 4, 1}));
    EXPECT_TRUE(maya.ok);
    EXPECT_EQ(as_text(maya.reply(2)), words({2, 8, 300, 0}));
    // Command 5 is among the refused ones because no description has been given yet. The object
    // itself survives a refusal, so command 4 still works afterwards, but only once.
    for (const int command : {0, 3, 5, 6, -1}) {
        EXPECT_TRUE(maya.reply(command).empty()) << command;
        EXPECT_FALSE(maya.ok) << command;
    }
    EXPECT_FALSE(maya.reply(4).empty());
    EXPECT_TRUE(maya.ok);
    EXPECT_TRUE(maya.reply(4).empty());
    EXPECT_FALSE(maya.ok);
    // With no channels there is nothing to describe, and command 4 is refused.
    offline empty(channel_map{});
    empty.reply(4);
    EXPECT_FALSE(empty.ok);
}

struct record {
    std::uint32_t number, next, kind, count;
    std::string name;
};

// Cuts a description into records of size bytes after the header. Fields sit at the same offsets
// in both layouts: number at 0, next at 12, a 32-byte name at 16, kind at 48 and count at 56. Only
// the stride differs, 96 or 84, and a tail shorter than a record is ignored.
std::vector<record> records_of(const std::vector<char>& reply, std::size_t header,
                               std::size_t size) {
    std::vector<record> out;
    for (std::size_t at = header; at + size <= reply.size(); at += size) {
        std::string name(reply.begin() + at + 16, reply.begin() + at + 48);
        // Strips the NUL padding. For a name of nothing but NULs the search gives npos, and npos +
        // 1 is 0, so the whole string is erased.
        name.erase(name.find_last_not_of('\0') + 1);
        out.push_back({word_at(reply, at), word_at(reply, at + 12), word_at(reply, at + 48),
                       word_at(reply, at + 56), name});
    }
    return out;
}

TEST(MayaMocap, DescriptionLaysOutBothLayouts) {
    // One row per layout. fixed holds the header words particular to that layout as pairs of
    // offset and value, and the words common to both are added in the loop.
    struct layout_case {
        bool wide;
        std::size_t header, record, count_offset;
        std::vector<std::pair<std::size_t, std::uint32_t>> fixed;
    };
    const std::vector<layout_case> cases{
        {true,
         144,
         96,
         96,
         {{32, 524288}, {36, 1}, {52, 0xffffffff}, {56, 1}, {60, 0xffffffff}, {100, 200}}},
        {false,
         128,
         84,
         92,
         {{28, 9999}, {36, 1}, {48, 0xffffffff}, {52, 1}, {56, 0xffffffff}, {96, 200}}},
    };
    const std::uint32_t none = 0xffffffff;
    // Columns are number, next, kind, count and name. Two channels give two items of seven values,
    // then two weights of one value, then the time stamp and the status. next leads from record 1
    // to 5, and the last two records have none.
    const std::vector<
        std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::string>>
        expected{{1, 2, 21, 7, "a"},   {2, 3, 21, 7, "b"},           {3, 4, 17, 1, "a.W"},
                 {4, 5, 17, 1, "b.W"}, {5, none, 0, 1, "Timestamp"}, {6, none, 0, 1, "Status"}};
    for (const auto& c : cases) {
        offline maya(channels_named({"a", "b"}), c.wide);
        const auto reply = maya.reply(4);
        ASSERT_EQ(reply.size(), c.header + 6 * c.record) << c.wide;
        // Every other header word is zero.
        auto fixed = c.fixed;
        // The second word is the length after the first eight bytes: 144 + 6 * 96 = 720 gives 712
        // in the wide layout, and 128 + 6 * 84 = 632 gives 624 in the other.
        fixed.insert(fixed.end(), {{0, 4},
                                   {4, static_cast<std::uint32_t>(reply.size() - 8)},
                                   {40, 7},
                                   {c.count_offset, 7}});
        for (std::size_t offset = 0; offset < c.header; offset += 4) {
            const auto found = std::find_if(fixed.begin(), fixed.end(),
                                            [&](const auto& f) { return f.first == offset; });
            EXPECT_EQ(word_at(reply, offset), found == fixed.end() ? 0u : found->second)
                << c.wide << " " << offset;
        }
        const auto records = records_of(reply, c.header, c.record);
        ASSERT_EQ(records.size(), expected.size());
        for (std::size_t i = 0; i < records.size(); ++i) {
            const auto& [number, next, kind, count, name] = expected[i];
            EXPECT_EQ(records[i].number, number);
            EXPECT_EQ(records[i].next, next);
            EXPECT_EQ(records[i].kind, kind);
            EXPECT_EQ(records[i].count, count);
            EXPECT_EQ(records[i].name, name);
        }
        // The frame is the same size in both layouts: 8 bytes of header, two items of 36 and four
        // of 12 make 128, of which 120 are body.
        const auto frame = maya.reply(5);
        EXPECT_EQ(frame.size(), 128u);
        EXPECT_EQ(word_at(frame, 4), 120u);
    }
}

TEST(MayaMocap, NamesFillTheirFieldOrAreLeftOut) {
    const std::string full(32, 'n');
    // Tries the 32-byte name field at its limit. A name of exactly 32 bytes fits without a
    // terminator, one of 33 drops its channel, and ".W" needs two more bytes than the full name
    // leaves.
    offline maya(channels_named({full, std::string(33, 'x'), "short"}));
    const auto reply = maya.reply(4);
    const auto records = records_of(reply, 144, 96);
    ASSERT_EQ(records.size(), 6u); // two node channels: the 33-byte name has none
    EXPECT_EQ(records[0].name, full);
    EXPECT_EQ(records[2].name, full); // ".W" does not fit
    EXPECT_EQ(records[3].name, "short.W");
    // Each of the two channels kept takes 36 + 12 = 48 bytes, and the header with the time stamp
    // and status takes 8 + 12 + 12 = 32. The weight whose suffix did not fit is still sent.
    EXPECT_EQ(maya.reply(5).size(), 48u * 2 + 32);
}

TEST(MayaMocap, DataFrameCarriesTheLatestFrame) {
    offline maya(channels_named({"a", "b"}));
    // Command 5 is refused until a description has been given.
    maya.reply(4);
    auto zeros = maya.reply(5);
    for (std::size_t at = 8; at < zeros.size(); at += 4) {
        // Item numbers go up to 6 and counts up to 7, while an ordinary nonzero float has a far
        // larger bit pattern: 1.0 is 0x3f800000.
        EXPECT_LE(word_at(zeros, at), 7u) << at; // numbers and counts; every value is 0.0
    }
    frame_map frame;
    // Key 9 has no channel in the description, so its node must leave the reply at 128 bytes.
    for (std::uint64_t key : {1u, 2u, 9u}) {
        auto& node = frame[key];
        node.key = key;
        for (std::size_t i = 0; i < node.values.size(); ++i) {
            // Each value tells where it came from: 1025 is value 25 of node 1, and 2024 is value
            // 24 of node 2.
            node.values[i] = static_cast<double>(key) * 1000 + static_cast<double>(i);
        }
    }
    frame[1].values[49] = -5; // not positive: the next node's time stamp wins
    frame[1].flags = 0x20000;
    frame[2].flags = 0x20000;
    maya.session->write_frame(frame);
    maya.session->write_frame({}); // ignored
    const auto reply = maya.reply(5);
    ASSERT_EQ(reply.size(), 128u);
    // Item 1: node 1's c x, y, z then Lq w, x, y, z.
    EXPECT_EQ(word_at(reply, 8), 1u);
    EXPECT_EQ(word_at(reply, 12), 7u);
    const std::vector<float> first{1025, 1026, 1027, 1008, 1009, 1010, 1011};
    for (std::size_t i = 0; i < first.size(); ++i) {
        EXPECT_EQ(real_at(reply, 16 + 4 * i), first[i]);
    }
    // Items 3 and 4: the weights (c w); 5: the time stamp; 6: the status.
    const std::size_t weights = 8 + 2 * (8 + 28);
    EXPECT_EQ(word_at(reply, weights), 3u);
    EXPECT_EQ(real_at(reply, weights + 8), 1024.0f);
    EXPECT_EQ(real_at(reply, weights + 12 + 8), 2024.0f);
    EXPECT_EQ(word_at(reply, weights + 24), 5u);
    EXPECT_EQ(real_at(reply, weights + 24 + 8), 2049.0f);
    EXPECT_EQ(real_at(reply, weights + 36 + 8), 0.0f);
    // The status shows in the next reply without a new frame being written.
    maya.session->set_status(1);
    EXPECT_EQ(real_at(maya.reply(5), weights + 36 + 8), 1.0f);
}

TEST(MayaMocap, ConnectionAnswersTheOpeningAndClosesOnRefusedCommands) {
    monitor_stand_in server({}, channels_named({"a"}));
    // Each case gets a connection of its own, because a refusal ends the session. The oversized
    // command announces 5000 bytes and sends none, so the server has to close on the length alone.
    const std::vector<std::pair<const char*, std::string>> refused{
        {"data before description", words({5, 0})},
        {"unknown command", words({3, 0})},
        {"body over the bound", words({1, 5000})},
        {"second description", words({4, 0, 4, 0})},
    };
    for (const auto& [name, commands] : refused) {
        auto client = connect_client(server.port());
        ASSERT_TRUE(client);
        ASSERT_TRUE(send_bytes(*client, words({2, 4, 300})));
        EXPECT_EQ(receive_bytes(*client, 16), words({2, 8, 300, 0})) << name;
        ASSERT_TRUE(send_bytes(*client, words({1, 0}))); // no body to read
        EXPECT_EQ(receive_bytes(*client, 12), words({1, 4, 1})) << name;
        ASSERT_TRUE(send_bytes(*client, commands));
        if (std::string(name) == "second description") {
            // The first of the two descriptions is still answered and must be read before the
            // close can be seen. One channel makes four records: the node, its weight, the time
            // stamp and the status.
            EXPECT_TRUE(receive_bytes(*client, 144 + 4 * 96)) << name;
        }
        EXPECT_TRUE(closed_by_server(*client)) << name;
    }
    EXPECT_TRUE(QTX::test::wait_for([&] { return server.session_count() == 0; }));
}

// The opening is the whole handshake: a client quiet after it, and one that only polls with
// command 1, is answered whenever it asks, the description included.
TEST(MayaMocap, ClientQuietAfterItsOpeningKeepsItsSession) {
    monitor_stand_in server({}, channels_named({"a"}));
    // A WebSocket's time for its upgrade request, which a Maya session has no part in.
    server.handshake_timeout = 200ms;
    auto client = connect_client(server.port());
    ASSERT_TRUE(client);
    ASSERT_TRUE(send_bytes(*client, words({2, 4, 300})));
    EXPECT_EQ(receive_bytes(*client, 16), words({2, 8, 300, 0}));
    for (int i = 0; i < 3; ++i) {
        // Each pause is longer than the 200 ms set above, so a session still held to that limit
        // would be gone before its first command.
        std::this_thread::sleep_for(300ms);
        ASSERT_TRUE(send_bytes(*client, words({1, 0})));
        EXPECT_EQ(receive_bytes(*client, 12), words({1, 4, 1})) << i;
    }
    ASSERT_TRUE(send_bytes(*client, words({4, 0})));
    EXPECT_TRUE(receive_bytes(*client, 144 + 4 * 96));
    EXPECT_EQ(server.session_count(), 1u);
}

// A client that sends many commands at once gets every reply, whole and in the order asked, as a
// client that waits for each would.
TEST(MayaMocap, PipelinedCommandsAreAnsweredInOrder) {
    const auto channels = channels_named({"hips", "spine"});
    monitor_stand_in server({}, channels);
    frame_map frame;
    for (std::uint64_t key : {1u, 2u}) {
        auto& node = frame[key];
        node.key = key;
        node.values[25] = key * 10.0; // c x
    }
    // Works out the expected bytes by running the same commands through a protocol object without
    // a network. The test thus compares order and completeness, and leaves the contents to the
    // tests above.
    offline expected(channels);
    std::string asked;
    std::string replies;
    const auto ask = [&](int command) {
        asked += words({static_cast<std::uint32_t>(command), 0});
        const auto reply = expected.reply(command);
        replies.append(reply.begin(), reply.end());
    };
    ask(1);
    ask(4);
    // Written after the description and before the first command 5, so each data reply expected
    // below carries this frame.
    expected.session->write_frame(frame);
    for (int i = 0; i < 200; ++i) {
        // Mixes short and long replies: 67 of 12 bytes and 133 of 128 bytes. With the first two
        // replies, 12 and 720 bytes, the client has 18560 bytes to receive for 1616 sent.
        ask(i % 3 == 0 ? 1 : 5);
    }
    auto client = connect_client(server.port());
    ASSERT_TRUE(client);
    // The session takes frames once it has answered the opening.
    ASSERT_TRUE(send_bytes(*client, words({2, 4, 300})));
    EXPECT_EQ(receive_bytes(*client, 16), words({2, 8, 300, 0}));
    ASSERT_TRUE(QTX::test::wait_for([&] { return server.session_count() == 1; }));
    // Handed over before the commands are sent, as the expected replies leave no room for a frame
    // of zeros.
    server.frame(frame);
    ASSERT_TRUE(send_bytes(*client, asked));
    EXPECT_EQ(receive_bytes(*client, replies.size()), replies);
    EXPECT_EQ(server.session_count(), 1u);
}

TEST(MayaMocap, PythonClientReadsTheDescriptionAndPollsFrames) {
    monitor_stand_in server({}, channels_named({"hips", "spine"}));
    QTX::test::peer_process peer(
        {"/usr/bin/python3", QTX::test::net_data("maya_client.py"), server.port()});
    frame_map frame;
    for (std::uint64_t key : {1u, 2u}) {
        auto& node = frame[key];
        node.key = key;
        node.flags = 0x20000;
        node.values[8] = 1;           // Lq w
        node.values[24] = 0.5;        // c w
        node.values[25] = key * 10.0; // c x
        node.values[49] = 12.5;       // time stamp
    }
    std::atomic<bool> done{false};
    // The test cannot see when the Python client connects or polls, so the same frame is offered
    // every 5 ms. The loop stops when done is set, or after 2000 rounds, about ten seconds.
    std::thread feeder([&] {
        for (int i = 0; i < 2000 && !done; ++i) {
            server.frame(frame);
            std::this_thread::sleep_for(5ms);
        }
    });
    const auto status = peer.wait(60s);
    done = true;
    // Joined before the assertion, because ASSERT_EQ returns on failure and destroying a thread
    // that is still joinable would terminate the program.
    feeder.join();
    ASSERT_EQ(status, 0) << peer.output();
    // 4294967295 is 0xffffffff, the mark for no next record. Items 1 and 2 list c x, y, z and then
    // Lq w, x, y, z, so hips gives 10 0 0 and 1 0 0 0.
    EXPECT_EQ(peer.output(), "record 1 2 21 7 hips\n"
                             "record 2 3 21 7 spine\n"
                             "record 3 4 17 1 hips.W\n"
                             "record 4 5 17 1 spine.W\n"
                             "record 5 4294967295 0 1 Timestamp\n"
                             "record 6 4294967295 0 1 Status\n"
                             "item 1 10 0 0 1 0 0 0\n"
                             "item 2 20 0 0 1 0 0 0\n"
                             "item 3 0.5\n"
                             "item 4 0.5\n"
                             "item 5 12.5\n"
                             "item 6 0\n"
                             "closed\n");
}

} // namespace
