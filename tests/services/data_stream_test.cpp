/*
 * Runs the streaming TCP servers end to end. A feed publishes frames to a hub, a server on an
 * io_loop turns them into messages, and a Python client or a raw socket shows what arrived. Lines
 * printed by the Python client are parsed back and compared with records computed directly from
 * the published frames. The fixture holds one server at a time behind its size and stop callbacks,
 * so a test looping over cases stops it and clears stop before serving the next. Joining comes
 * before publishing, since the expected frames are counted from the first one published.
 */
#include "net/wire/sdk_client.hpp"
#include "service_fixture.hpp"
#include "services/common/service.hpp"
#include "services/service_tcp_configurable.hpp"
#include "services/tcp/frame_layout.hpp"

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>

namespace {

using namespace services_test;
using namespace QTX::veltra;

const std::vector<std::string> kChannels{"Hips", "Head", "LeftHand"};

// The records of one frame line ("frame K:V,V|K:V,V") as numbers.
struct record {
    // Holds the key as the wire carries it: expected_records narrows node keys to 32 bits, so
    // 0x100000001 is expected as 1.
    std::int64_t key;
    std::vector<double> values;
};
// Splits first at '|' and then at ',': "frame 1:0.5,2|3:4" gives {1, {0.5, 2}} and {3, {4}}. A
// line with another prefix, such as "closed", gives no records, so a comparison that expects some
// fails on the count.
std::vector<record> parse_frame(const std::string& line) {
    std::vector<record> out;
    if (line.rfind("frame ", 0) != 0) {
        return out;
    }
    std::istringstream records(line.substr(6));
    std::string text;
    while (std::getline(records, text, '|')) {
        record r;
        const auto colon = text.find(':');
        r.key = std::stoll(text.substr(0, colon));
        std::istringstream values(text.substr(colon + 1));
        std::string value;
        while (std::getline(values, value, ',')) {
            r.values.push_back(std::stod(value));
        }
        out.push_back(std::move(r));
    }
    return out;
}

// What a client must decode from a published frame: a record per written node, in key order,
// with the selected slots as float32 (int16 for raw).
std::vector<record> expected_records(const frame_map& frame,
                                     const std::vector<unsigned long>& slots, bool raw,
                                     bool all = false) {
    // Walks the map in its own order, which is the order the records must have on the wire. With
    // all set, the active flag is ignored and every node gives a record.
    std::vector<record> out;
    for (const auto& [key, node] : frame) {
        if (!all && !node.active) {
            continue;
        }
        record r{static_cast<std::int32_t>(key), {}};
        for (const auto slot : slots) {
            const double v = node.values[slot];
            // The narrowing must match the wire because the comparison is exact: 0.1 passes
            // through float and comes back as about 0.100000001, which differs from the double
            // 0.1.
            r.values.push_back(raw ? static_cast<double>(detail::raw_value(v))
                                   : static_cast<double>(static_cast<float>(v)));
        }
        out.push_back(std::move(r));
    }
    return out;
}

void expect_frame(const std::string& line, const std::vector<record>& expected) {
    const auto got = parse_frame(line);
    // ASSERT leaves only this helper, not the calling test. It must come before the loop, which
    // indexes expected by positions in got.
    ASSERT_EQ(got.size(), expected.size()) << line;
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].key, expected[i].key) << line;
        EXPECT_EQ(got[i].values, expected[i].values) << line;
    }
}

// Expands half-open runs into single slot numbers: {{0, 4}, {15, 18}} gives 0, 1, 2, 3, 15, 16,
// 17. The order of the runs is kept, since it is also the order of values within a record.
std::vector<unsigned long>
slots(std::initializer_list<std::pair<unsigned long, unsigned long>> runs) {
    std::vector<unsigned long> out;
    for (const auto& [first, last] : runs) {
        for (auto i = first; i < last; ++i) {
            out.push_back(i);
        }
    }
    return out;
}

class DataStream : public ::testing::Test {
protected:
    // Starts a server of the given type and returns its port. The two callbacks capture the server
    // by value, which hides its type from the tests and keeps it referenced until they are
    // reassigned.
    template <typename Server> std::string serve() {
        auto server = start_server<Server>(loop, feed.hub);
        // The count is read through loop.call, so the test thread does not touch the server's
        // state directly while the loop is running.
        size = [this, server] { return loop.call([&] { return server->size(); }); };
        stop = [this, server] { stop_server(loop, server); };
        return port_of(server);
    }
    void TearDown() override {
        // Tests that stop their own server set stop to nullptr, which keeps it from being stopped
        // a second time here.
        if (stop) {
            stop();
        }
    }
    // Starts the Python client and waits until its session has joined the server.
    std::unique_ptr<peer_process> client(const std::string& port, const std::string& kind,
                                         std::size_t values, int count,
                                         const std::string& request = {}) {
        // The tests pass as count the messages they expect after joining: 4 stands for a
        // definition and three frames.
        std::vector<std::string> argv{"/usr/bin/python3",
                                      service_data("stream_client.py"),
                                      port,
                                      kind,
                                      std::to_string(values),
                                      std::to_string(count)};
        // Without a request the argument is left out altogether, so the script gets one argument
        // fewer rather than an empty one.
        if (!request.empty()) {
            argv.push_back(request);
        }
        auto peer = std::make_unique<peer_process>(argv);
        // The client prints the service description before "joined", so the two lines have to be
        // read in this order.
        description = unescape(next_line(*peer));
        EXPECT_EQ(next_line(*peer), "joined");
        // The client prints "joined" even when its request is refused, so that line alone proves
        // nothing about the server. Only the server's own count shows that frames published from
        // now on will reach this session.
        EXPECT_TRUE(QTX::test::wait_for([&] { return size() == 1; }, 20s));
        return peer;
    }

    // Members are destroyed in reverse order: the callbacks drop their server references first,
    // then the loop goes, then the feed with its hub.
    hub_feed feed{kChannels};
    io_loop loop;
    std::function<std::size_t()> size;
    std::function<void()> stop;
    // The description line of the latest client, still with its "text " prefix.
    std::string description;
};

TEST_F(DataStream, EachStreamSendsItsDefinitionThenItsFrames) {
    const std::string configurable_request = "<configurable><Gq/><la/></configurable>";
    const struct {
        std::string kind;
        std::string name;
        std::vector<unsigned long> slots;
        std::string request;
    } cases[] = {
        {"preview", "preview", slots({{0, 4}, {8, 15}, {15, 18}}), ""},
        {"sensor", "sensor", slots({{28, 37}}), ""},
        {"raw", "raw", slots({{38, 47}}), ""},
        {"configurable", "configurable", slots({{0, 4}, {15, 18}}), configurable_request},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        std::string port;
        if (c.kind == "preview") {
            port = serve<preview_server>();
        } else if (c.kind == "sensor") {
            port = serve<sensor_server>();
        } else if (c.kind == "raw") {
            port = serve<raw_server>();
        } else {
            port = serve<configurable_server>();
        }
        // The number of values per record follows from the runs: 4 + 7 + 3 = 14 for preview, 9 for
        // sensor and raw, 4 + 3 = 7 for configurable.
        auto peer = client(port, c.kind, c.slots.size(), 4, c.request);
        // Dropping the five characters of "text " leaves the XML. Parsing it and writing it again
        // must give the same text, so nothing is lost in either direction.
        EXPECT_EQ(description,
                  "text " + Service::description::type_to_xml(
                                Service::description::xml_to_type(description.substr(5))));
        EXPECT_NE(description.find("name=\"" + c.name + "\""), std::string::npos);

        std::vector<frame_map> frames;
        // All three frames are published before any is read, so they must come out of the server
        // in publishing order.
        for (int seed = 1; seed <= 3; ++seed) {
            frames.push_back(feed.publish(seed));
        }
        const auto definition = unescape(next_line(*peer));
        EXPECT_EQ(definition.rfind("text <?xml", 0), 0u) << definition;
        for (const auto& frame : frames) {
            // Only the raw service carries int16 values; the others are compared as float32.
            expect_frame(next_line(*peer), expected_records(frame, c.slots, c.kind == "raw"));
        }
        EXPECT_EQ(peer->wait(20s), 0);
        stop();
        // Clearing the callback tells TearDown that this server is already stopped; the next case
        // assigns a new one.
        stop = nullptr;
    }
}

TEST_F(DataStream, StrideSendsTheFirstFrameThenEveryThird) {
    const auto port = serve<configurable_server>();
    // The request opens with an XML comment, so the parser has to get past it to reach the root
    // element.
    auto peer = client(port, "configurable", 4, 4,
                       "<!-- every third --><configurable stride=\"3\"><Gq/></configurable>");
    std::vector<frame_map> frames;
    // Seven is the smallest number of frames that holds three sends at stride 3: indices 0, 3 and
    // 6, published with seeds 1, 4 and 7.
    for (int seed = 1; seed <= 7; ++seed) {
        frames.push_back(feed.publish(seed));
    }
    EXPECT_EQ(next_line(*peer).rfind("text <?xml", 0), 0u);
    for (const int sent : {0, 3, 6}) {
        expect_frame(next_line(*peer), expected_records(frames[sent], slots({{0, 4}}), false));
    }
}

TEST_F(DataStream, ANodeTurningInactiveEndsTheStreamUnlessInactiveNodesAreWritten) {
    const struct {
        std::string request;
        bool ends;
    } cases[] = {
        {"<configurable><Gq/></configurable>", true},
        {"<configurable inactive=\"1\"><Gq/></configurable>", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        const auto port = serve<configurable_server>();
        auto peer = client(port, "configurable", 4, 3, c.request);
        const auto first = feed.publish(1);
        // The second argument changes which nodes are active, so this frame no longer has the
        // records the definition was sized for.
        const auto second = feed.publish(2, 0b10);
        EXPECT_EQ(next_line(*peer).rfind("text <?xml", 0), 0u);
        // When inactive nodes are written, both frames are compared with a record for every node,
        // which keeps the frame size constant whatever the flags say.
        expect_frame(next_line(*peer), expected_records(first, slots({{0, 4}}), false, !c.ends));
        if (c.ends) {
            // A frame that does not fill the defined size cannot be sent, so the connection closes
            // instead of delivering a record count the client does not expect.
            EXPECT_EQ(next_line(*peer), "closed");
            EXPECT_TRUE(QTX::test::wait_for([&] { return size() == 0; }));
        } else {
            expect_frame(next_line(*peer), expected_records(second, slots({{0, 4}}), false, true));
        }
        EXPECT_EQ(peer->wait(20s), 0);
        stop();
        stop = nullptr;
    }
}

TEST_F(DataStream, AResetBringsAFreshChannelDefinition) {
    const auto port = serve<preview_server>();
    auto peer = client(port, "preview", 14, 4);
    const auto preview = slots({{0, 4}, {8, 15}, {15, 18}});
    const auto before = feed.publish(1);
    EXPECT_EQ(next_line(*peer).rfind("text <?xml", 0), 0u);
    expect_frame(next_line(*peer), expected_records(before, preview, false));

    // The reset sends nothing; the server connects its listener again (the hub dropped it right
    // after the empty frame) and the next frame comes with a fresh definition.
    feed.reset({"Hips"});
    std::vector<frame_map> after;
    std::optional<std::string> definition;
    ASSERT_TRUE(QTX::test::wait_for([&] {
        // The moment at which the listener is connected again is unknown, so frames are published
        // until a line arrives. The argument is evaluated before the push, giving seeds 2, 3, 4
        // and so on, never the seed 1 used before the reset.
        after.push_back(feed.publish(static_cast<int>(after.size()) + 2));
        definition = peer->read_line(200ms);
        return definition.has_value();
    }));
    EXPECT_EQ(definition->rfind("text <?xml", 0), 0u) << *definition;
    const auto line = next_line(*peer);
    // Which of the published frames was the first to get through is not known, so a match with any
    // one of them is enough. The size check comes first because it guards got[0]; one record is
    // right, as a single channel remains.
    const bool one_of_them = std::any_of(after.begin(), after.end(), [&](const frame_map& f) {
        const auto expected = expected_records(f, preview, false);
        const auto got = parse_frame(line);
        return got.size() == 1 && got[0].key == expected[0].key &&
               got[0].values == expected[0].values;
    });
    EXPECT_TRUE(one_of_them) << line;
}

TEST_F(DataStream, StateRequestsChooseXmlOrBinary) {
    // 1704164645 seconds after the epoch is 2024-01-02 03:04:05 UTC, the time written in the stamp
    // below.
    const auto time = std::chrono::system_clock::time_point(std::chrono::seconds(1704164645));
    const std::string stamp = "timestamp=\"2024-01-02T03:04:05.000000000Z\"/>";
    // Only the exact mode "binary" switches the format; "binary-x" still gets XML. Code 14 shows
    // the difference between the two: XML turns it into Unknown with code 0, while binary carries
    // 14 as it is.
    const struct {
        std::string request;
        std::vector<std::string> lines;
    } cases[] = {
        {"<state/>",
         {"<sc id=\"Take\" code=\"4\" ", "<sc id=\"Unknown\" code=\"0\" ",
          "<sc id=\"Shutdown\" code=\"7\" "}},
        {"<state mode=\"binary-x\"/>",
         {"<sc id=\"Take\" code=\"4\" ", "<sc id=\"Unknown\" code=\"0\" ",
          "<sc id=\"Shutdown\" code=\"7\" "}},
        {"<state binary=\"\"/>", {"state 4", "state 14", "state 7"}},
        {"<state mode=\"binary\"/>", {"state 4", "state 14", "state 7"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        const auto port = serve<configurable_server>();
        auto peer = client(port, "state", 0, 3, c.request);
        // Code 0 sends nothing.
        for (const auto code : {state_change::Unknown, state_change::Take, state_change::Export,
                                state_change::Shutdown}) {
            state_change change(code);
            // A fixed time makes the XML predictable to the last digit, so whole lines can be
            // compared.
            change.timestamp = time;
            feed.hub->set_state_change(change);
        }
        for (const auto& expected : c.lines) {
            const auto line = next_line(*peer);
            // Expected lines starting with "state" are complete binary results; the others are the
            // start of an XML element that the stamp completes.
            if (expected.rfind("state", 0) == 0) {
                EXPECT_EQ(line, expected);
            } else {
                EXPECT_EQ(unescape(line),
                          "text <?xml version=\"1.0\" encoding=\"utf-8\"?>\n" + expected + stamp);
            }
        }
        EXPECT_EQ(peer->wait(20s), 0);
        stop();
        stop = nullptr;
    }
}

TEST_F(DataStream, RefusedRequestsCloseWithoutAReply) {
    // The texts fail for different reasons: no XML, nothing selected, only unknown components, a
    // known component with mode "x", and a different root element.
    const std::string requests[] = {
        "not xml",
        "<configurable/>",
        "<configurable><Unknown/><Other/></configurable>",
        "<configurable><Gq mode=\"x\"/></configurable>",
        "<stream><Gq/></stream>",
    };
    for (const auto& request : requests) {
        SCOPED_TRACE(request);
        const auto port = serve<configurable_server>();
        // The client() helper does not fit here, because it waits for a session count of 1 and a
        // refused request need not ever produce one.
        peer_process peer({"/usr/bin/python3", service_data("stream_client.py"), port,
                           "configurable", "4", "1", request});
        EXPECT_EQ(next_line(peer).rfind("text <?xml", 0), 0u);
        EXPECT_EQ(next_line(peer), "joined");
        EXPECT_EQ(next_line(peer), "closed");
        EXPECT_EQ(size(), 0u);
        stop();
        stop = nullptr;
    }
}

TEST_F(DataStream, RequestsAreBoundedInSizeAndTime) {
    // The server is made and started in separate steps so that the session hook is in place before
    // the first connection.
    auto server = make_server<configurable_server>(loop, feed.hub);
    server->configure_session = [](QTX::io::base& session) {
        // A cast to a reference throws if the session has another type, so a wrong assumption
        // cannot pass unnoticed.
        dynamic_cast<session_configurable<Service::configurable>&>(session).set_request_timeout(
            300ms);
    };
    start_on(loop, server);
    stop = [this, server] { stop_server(loop, server); };
    const auto port = port_of(server);

    raw_client too_long(port);
    too_long.read_message();
    // 1 MiB and one byte announced: closed before anything more is read.
    too_long.send(std::string("\x00\x10\x00\x01", 4));
    EXPECT_TRUE(too_long.closed_within(10s));

    raw_client silent(port);
    silent.read_message();
    // Announces 0x40 = 64 bytes but sends only the five of "<conf", so the rest never comes and
    // the request timeout has to close the connection. The explicit size 9 keeps the zero bytes in
    // the string.
    silent.send(std::string("\x00\x00\x00\x40<conf", 9));
    EXPECT_TRUE(silent.closed_within(10s));

    // A request of length 0 parses as an empty text, which is refused.
    raw_client empty(port);
    empty.read_message();
    empty.send(std::string(4, '\0'));
    EXPECT_TRUE(empty.closed_within(10s));
    EXPECT_EQ(loop.call([&] { return server->size(); }), 0u);
}

// Nothing may be sent for a long time (no source streams until a client starts it): a client
// that leaves meanwhile must not hold its session, its place under the connection cap and its
// descriptor until the next frame.
TEST_F(DataStream, AClientThatLeavesEndsItsSessionWhileNothingIsSent) {
    struct stream_case {
        const char* name;
        std::function<std::shared_ptr<tcp_server_base>()> start;
        std::string request;
    };
    const stream_case cases[] = {
        {"preview", [&] { return start_server<preview_server>(loop, feed.hub); }, {}},
        {"sensor", [&] { return start_server<sensor_server>(loop, feed.hub); }, {}},
        {"raw", [&] { return start_server<raw_server>(loop, feed.hub); }, {}},
        {"configurable", [&] { return start_server<configurable_server>(loop, feed.hub); },
         "<state/>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto server = c.start();
        // size() counts joined sessions and connections() open connections; both must return to
        // zero.
        const auto joined = [&] { return loop.call([&] { return server->size(); }); };
        const auto open = [&] { return loop.call([&] { return server->connections(); }); };
        {
            raw_client client(port_of(server));
            EXPECT_FALSE(client.read_message().empty());
            if (!c.request.empty()) {
                std::string framed(4, '\0');
                // Only the last length byte is set, which suits short requests: "<state/>" is
                // framed as 0, 0, 0, 8.
                framed[3] = static_cast<char>(c.request.size());
                client.send(framed + c.request);
            }
            // Without waiting for the join, the check for zero sessions below could succeed before
            // there had ever been one.
            ASSERT_TRUE(QTX::test::wait_for([&] { return joined() == 1; }, kLineWait));
        }
        EXPECT_TRUE(QTX::test::wait_for([&] { return joined() == 0 && open() == 0; }, kLineWait))
            << joined() << " joined, " << open() << " open";
        stop_server(loop, server);
    }
}

TEST(DataStreamLoad, AClientThatNeverReadsStaysBoundedAndOthersGetTheNewestFrames) {
    std::vector<std::string> names;
    // 63 nodes of a 4-byte key and 14 floats make 63 * 60 = 3780 bytes, or 3784 with the length.
    // Over 2000 frames that is about 7.5 MB.
    for (int i = 0; i < 63; ++i) {
        names.push_back("node" + std::to_string(i));
    }
    hub_feed feed(names);
    io_loop loop;
    auto server = make_server<preview_server>(loop, feed.hub);
    // It must still stand at the end however slowly a busy machine publishes.
    server->set_stall_timeout(120s);
    start_on(loop, server);
    const auto port = port_of(server);

    raw_client stalled(port);
    // A small receive buffer makes the unread data pile up on the server's side sooner.
    stalled.socket.set_option(boost::asio::socket_base::receive_buffer_size(4096));
    QTX::io::sdk_client reader;
    reader.read_timeout = 20s;
    ASSERT_TRUE(reader.connect("127.0.0.1", port));
    std::string message;
    ASSERT_TRUE(reader.read(message));
    ASSERT_TRUE(
        QTX::test::wait_for([&] { return loop.call([&] { return server->size(); }) == 2; }));

    // About 7.5 MB of frames, more than the kernel holds for the stalled client.
    constexpr int kFrames = 2000;
    std::thread publisher([&] {
        for (int seed = 1; seed <= kFrames; ++seed) {
            feed.publish(seed);
            std::this_thread::sleep_for(1ms);
        }
    });
    // A reader that falls behind for a moment (a busy machine) may skip frames, never get an
    // older one after a newer, and always gets the last.
    const float last_frame = 1000.0f + static_cast<float>(kFrames) / 8.0f;
    int frames = 0;
    float last = 0;
    bool in_order = true;
    ASSERT_TRUE(reader.read(message)); // the channel definition
    // Ends at the last frame or when a read fails, for example after the 20 s timeout; in that
    // case the check of last below fails.
    while (last < last_frame && reader.read(message)) {
        float first = 0;
        ASSERT_GE(message.size(), 8u);
        // The first four bytes are the key of the first record; its first value follows.
        std::memcpy(&first, message.data() + 4, sizeof first);
        in_order = in_order && (frames == 0 || first > last);
        last = first;
        ++frames;
    }
    publisher.join();
    EXPECT_EQ(last, last_frame);
    EXPECT_TRUE(in_order);
    // The stalled client still stands, with no more frames waiting than its frame bound: the
    // older ones gave way.
    const auto state = loop.call([&] {
        // Takes the longest queue of all sessions, inside loop.call so that the sessions are not
        // in use elsewhere meanwhile.
        std::size_t most = 0;
        for (const auto& session : server->joined()) {
            most = std::max(most, session->waiting_frames());
        }
        return std::make_pair(server->size(), most);
    });
    EXPECT_EQ(state.first, 2u);
    EXPECT_LE(state.second, QTX::io::write_limit{}.frame_messages);
    stop_server(loop, server);
}

} // namespace
