/*
 * Drives a tcp_server over real loopback connections, with a scripted session type standing in for
 * a protocol, and checks which hub events reach which session. A test publishes on the hub feed,
 * the server fans the event out on the loop, and each session logs the call and answers whether it
 * accepts it. The log, the options for the next session and the list of made sessions are touched
 * by the loop, so the test thread reads and writes them through loop.call. Because fan-outs are
 * asynchronous, tests wait for a number of calls before they compare logs.
 */
#include "service_fixture.hpp"
#include "services/tcp/tcp_server.hpp"

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <gtest/gtest.h>

namespace {

using namespace services_test;
using namespace QTX::veltra;
using QTX::io::base;

// A protocol that joins at once with the mode the test gives it, accepts or refuses what the
// server calls, and writes down every call.
class recording_session : public base {
public:
    recording_session(std::unique_ptr<QTX::io::session> s, std::shared_ptr<shared_data>)
        : base(std::move(s)) {}

    // Without join the session exists on the server but is never started, which is how a client
    // stuck in its handshake is imitated.
    void start() override {
        if (join) {
            session_->start(shared_from_this());
        }
    }
    // The call is logged before the answer is given, so a refused frame still shows up in calls.
    // An empty frame map is how a reset arrives.
    bool write_frame(const frame_map& frame) override {
        calls.push_back(frame.empty() ? "reset" : "frame");
        return accept_frames;
    }
    // The kind is told from the text alone: empty is a notice, a leading '<' is xml, anything else
    // is json. Only this method fills texts, so its indices count list calls and do not line up
    // with those of calls.
    bool write_list(const QTX::io::channel_map&, const std::vector<char>& text) override {
        calls.push_back(text.empty() ? "notice" : text.front() == '<' ? "xml" : "json");
        texts.push_back(text);
        return true;
    }
    bool write_state(int code, const std::chrono::system_clock::time_point&) override {
        calls.push_back("state " + std::to_string(code));
        return accept_states;
    }
    void set_mode(int mode) { mode_ = mode; }
    bool is_stopped() const { return session_->is_stopped(); }

    bool join = true;
    bool accept_frames = true;
    bool accept_states = true;
    std::vector<std::string> calls;
    std::vector<std::vector<char>> texts;
};

using recording_server = tcp_server<recording_session>;

class TcpServer : public ::testing::Test {
protected:
    void SetUp() override {
        server = make_server<recording_server>(loop, feed.hub);
        // Must be set before the server starts, so that no session is made without it. It runs
        // before the session's start(), which reads join. Keeping a shared_ptr in made lets a test
        // inspect a session after the server has dropped it.
        server->configure_session = [this](base& s) {
            auto& session = dynamic_cast<recording_session&>(s);
            session.set_mode(next.mode);
            session.join = next.join;
            session.accept_frames = next.accept_frames;
            session.accept_states = next.accept_states;
            made.push_back(std::static_pointer_cast<recording_session>(session.shared_from_this()));
        };
        start_on(loop, server);
    }
    // Also runs after a test that has already stopped the server, so stopping twice has to work.
    void TearDown() override { stop_server(loop, server); }

    // The defaults describe a session that joins, wants frames and states and accepts both; a test
    // names only what differs, as in {.join = false}.
    struct options {
        int mode = base::mode_frame | base::mode_state;
        bool join = true;
        bool accept_frames = true;
        bool accept_states = true;
    };
    // Connects a client and waits until the server made its session (and it joined, if asked).
    std::shared_ptr<recording_session> connect(options o) {
        // Set on the loop, where configure_session reads it, and before connecting, so the new
        // session cannot pick up the options of the previous one.
        loop.call([&] {
            next = o;
            return 0;
        });
        // Counted before the connect: the client's connect can return before the server has made
        // its session, and only growth past this number proves that it has.
        const auto before = loop.call([&] { return made.size(); });
        clients.emplace_back(client_context);
        clients.back().connect(server->local_endpoint());
        EXPECT_TRUE(
            QTX::test::wait_for([&] { return loop.call([&] { return made.size(); }) > before; }));
        // The newest entry is this client's session only because clients are connected one at a
        // time.
        return loop.call([&] { return made.back(); });
    }
    std::vector<std::string> calls(const std::shared_ptr<recording_session>& s) {
        return loop.call([&] { return s->calls; });
    }
    // Waits until the session has seen `count` calls (fan-outs run on the loop).
    bool seen(const std::shared_ptr<recording_session>& s, std::size_t count) {
        // Passes on more calls than asked for too, so tests compare the whole log afterwards where
        // extra calls matter.
        return QTX::test::wait_for([&] { return calls(s).size() >= count; });
    }
    std::size_t size() {
        return loop.call([&] { return server->size(); });
    }
    bool frame_listener() {
        return loop.call([&] { return server->has_frame_listener(); });
    }
    bool state_listener() {
        return loop.call([&] { return server->has_state_listener(); });
    }

    // Members are destroyed in reverse order: the sockets go before client_context, and the
    // sessions and the server before the loop and the feed.
    hub_feed feed{{"Hips", "Head"}};
    io_loop loop;
    std::shared_ptr<recording_server> server;
    options next;
    std::vector<std::shared_ptr<recording_session>> made;
    boost::asio::io_context client_context;
    std::vector<boost::asio::ip::tcp::socket> clients;
};

TEST_F(TcpServer, ListenersFollowTheModesOfJoinedSessions) {
    EXPECT_FALSE(frame_listener());
    EXPECT_FALSE(state_listener());
    // A client that never completes its handshake holds no place.
    connect({.join = false});
    // connect() has already waited for the session to be made, so zero means it is not counted,
    // not that it is still to come.
    EXPECT_EQ(size(), 0u);
    EXPECT_FALSE(state_listener());

    auto states_only = connect({.mode = base::mode_state});
    EXPECT_EQ(size(), 1u);
    EXPECT_FALSE(frame_listener());
    EXPECT_TRUE(state_listener());
    auto frames = connect({});
    EXPECT_TRUE(frame_listener());

    feed.publish(1);
    feed.hub->set_state_change(state_change(state_change::Take));
    EXPECT_TRUE(seen(frames, 2));
    EXPECT_TRUE(seen(states_only, 1));
    EXPECT_EQ(calls(frames), (std::vector<std::string>{"frame", "state 4"}));
    // The frame was published before the state change, so a frame sent here by mistake would stand
    // ahead of "state 4".
    EXPECT_EQ(calls(states_only), (std::vector<std::string>{"state 4"}));
}

TEST_F(TcpServer, AChannelChangeIsAnnouncedBeforeTheFramesInBitOrder) {
    const int lists = base::mode_list | base::mode_list_xml | base::mode_list_json;
    auto all = connect({.mode = base::mode_frame | lists});
    auto xml = connect({.mode = base::mode_frame | base::mode_list_xml});
    // Joined with the channels as they are: the first frame brings no notice.
    feed.publish(1);
    ASSERT_TRUE(seen(all, 1));

    feed.hub->register_channel("LeftHand", false);
    feed.keys.push_back(feed.hub->get_channel_key("LeftHand", false));
    // A state change of codes 0 to 3 has the next frame compare the channels again.
    feed.hub->set_state_change(state_change(state_change::Configure));
    feed.publish(2);
    // Five calls are the first frame, three list calls and the second frame; the xml-only session
    // gets one list call, hence three.
    ASSERT_TRUE(seen(all, 5));
    ASSERT_TRUE(seen(xml, 3));
    EXPECT_EQ(calls(all), (std::vector<std::string>{"frame", "notice", "xml", "json", "frame"}));
    EXPECT_EQ(calls(xml), (std::vector<std::string>{"frame", "xml", "frame"}));
    // texts[0] of the first session is the empty notice, so its xml is at index 1, while the other
    // session's only list text is at index 0. Both must be the same document.
    const auto xml_texts = loop.call([&] { return std::make_pair(all->texts[1], xml->texts[0]); });
    EXPECT_EQ(xml_texts.first, xml_texts.second);
    EXPECT_NE(std::string(xml_texts.first.begin(), xml_texts.first.end()).find("LeftHand"),
              std::string::npos);
}

TEST_F(TcpServer, AChannelChangeWhileFramesFlowWaitsForATrigger) {
    auto session = connect({.mode = base::mode_frame | base::mode_list});
    feed.publish(1);
    ASSERT_TRUE(seen(session, 1));
    feed.hub->register_channel("LeftHand", false);
    feed.keys.push_back(feed.hub->get_channel_key("LeftHand", false));
    // Taken before publishing, so the time measured below covers the whole delivery. On a slow
    // machine the delay could itself count as a pause, and the strict comparison is then skipped.
    const auto sent = std::chrono::steady_clock::now();
    feed.publish(2);
    ASSERT_TRUE(seen(session, 2));
    // Frames less than the gap apart: the change is not compared yet.
    if (std::chrono::steady_clock::now() - sent < tcp_server_base::kFrameGap / 2) {
        EXPECT_EQ(calls(session), (std::vector<std::string>{"frame", "frame"}));
    }
    // A pause longer than the gap is a trigger.
    std::this_thread::sleep_for(tcp_server_base::kFrameGap + 300ms);
    feed.publish(3);
    // Four calls: two plain frames, then the notice and the frame that triggered it.
    ASSERT_TRUE(seen(session, 4));
    EXPECT_EQ(calls(session).back(), "frame");
    EXPECT_EQ(calls(session)[calls(session).size() - 2], "notice");
}

TEST_F(TcpServer, AResetReachesEverySessionAndKeepsTheListeners) {
    auto keeps = connect({});
    auto refuses = connect({.accept_frames = false});
    feed.publish(1);
    // The refusing session leaves the list just after its call, so the size is polled until it
    // falls from 2 to 1.
    ASSERT_TRUE(seen(keeps, 1));
    // The refusing session was dropped from the list, not stopped.
    EXPECT_TRUE(QTX::test::wait_for([&] { return size() == 1; }));
    EXPECT_FALSE(loop.call([&] { return refuses->is_stopped(); }));

    feed.reset({"Hips", "Head"});
    // A hub reset brings two calls, the empty frame and then "state 0", on top of the first frame.
    ASSERT_TRUE(seen(keeps, 3));
    EXPECT_EQ(calls(keeps), (std::vector<std::string>{"frame", "reset", "state 0"}));
    // The listeners outlived the reset.
    EXPECT_TRUE(frame_listener() && state_listener());
    feed.publish(2);
    EXPECT_TRUE(seen(keeps, 4));
}

TEST_F(TcpServer, TheLastSessionDroppedTakesTheListenersWithIt) {
    const struct {
        options o;
        bool by_state;
    } cases[] = {
        {{.accept_frames = false}, false},
        {{.accept_states = false}, true},
    };
    // Each session wants both frames and states, so refusing one kind must end the listeners for
    // both. The second case starts from the empty server the first one leaves.
    for (const auto& c : cases) {
        auto session = connect(c.o);
        ASSERT_TRUE(frame_listener());
        if (c.by_state) {
            feed.hub->set_state_change(state_change(state_change::Take));
        } else {
            feed.publish(1);
        }
        ASSERT_TRUE(seen(session, 1));
        EXPECT_TRUE(QTX::test::wait_for([&] { return size() == 0; }));
        // Read without waiting: the listeners have to be gone by the time the size is seen as 0.
        EXPECT_FALSE(frame_listener());
        EXPECT_FALSE(state_listener());
    }
}

TEST_F(TcpServer, StopClosesEverySessionAndTheAcceptor) {
    auto joined = connect({});
    auto handshaking = connect({.join = false});
    stop_server(loop, server);
    // The handshaking session never counted in size(), yet stopping has to reach it as well.
    EXPECT_TRUE(loop.call([&] { return joined->is_stopped() && handshaking->is_stopped(); }));
    EXPECT_EQ(size(), 0u);
    EXPECT_FALSE(frame_listener());
    boost::asio::ip::tcp::socket late(client_context);
    boost::system::error_code error;
    // The error_code overload reports the refused connection as a value instead of throwing.
    late.connect(server->local_endpoint(), error);
    EXPECT_TRUE(error);
}

TEST(TcpServerSetup, AnAddressInUseOrNotAnAddressFails) {
    hub_feed feed({});
    io_loop loop;
    auto first = start_server<tcp_server<recording_session>>(loop, feed.hub);
    const auto port = first->local_endpoint().port();
    // Only the first address reuses the taken port. The other two ask for port 0, so their failure
    // can come from the address alone.
    for (const std::string address : {"127.0.0.1", "not an address", "300.1.1.1"}) {
        EXPECT_THROW(tcp_server<recording_session>(loop.context.get_executor(), feed.hub, address,
                                                   address == "127.0.0.1" ? port : 0),
                     boost::system::system_error)
            << address;
    }
    stop_server(loop, first);
}

// A loop that fell far behind the hub (too many clients for one core) skips to the newest
// frames, so what waits on it stays bounded; a reset is never skipped.
TEST_F(TcpServer, ALoopFarBehindTheHubSkipsToTheNewestFrames) {
    // Has to connect before the loop is blocked, since loop.call would otherwise wait for a loop
    // that cannot run.
    const auto session = connect({});
    std::promise<void> release;
    const auto released = release.get_future().share();
    // Holds the loop in one handler while the test thread publishes, so the fan-outs pile up
    // behind it. Nothing may use loop.call until the release.
    boost::asio::post(loop.context, [released] { released.wait(); });
    // Has to stay above kMaxFramesBehind, or the upper bound below would hold without any
    // skipping.
    constexpr int kPublished = 100;
    for (int seed = 1; seed <= kPublished; ++seed) {
        feed.publish(seed);
    }
    feed.reset({"Hips", "Head"});
    release.set_value();
    // Queued after every fan-out, so they have all run when it does.
    const auto seen_calls = loop.call([&] { return session->calls; });
    // Counted by name because the reset also logs a state call.
    const auto frames = std::count(seen_calls.begin(), seen_calls.end(), "frame");
    EXPECT_GE(frames, 1);
    EXPECT_LE(frames, static_cast<std::ptrdiff_t>(tcp_server_base::kMaxFramesBehind));
    EXPECT_EQ(std::count(seen_calls.begin(), seen_calls.end(), "reset"), 1);
}

} // namespace
