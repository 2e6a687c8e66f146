// State changes: the sources' flags, the connect clock and its timecode, the export notice.
#include "hub_fixture.hpp"
#include "shared_data/system_timestamp.hpp"

#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace hub_test;
using QTX::veltra::state_change;

// Records the code and text of the hub's state changes in the order they arrive, so that a test
// can compare whole sequences.
class StateChanges : public ::testing::Test {
protected:
    void SetUp() override {
        hub = make_hub();
        // The connection is not kept, so the listener stays for the life of the hub.
        hub->connect_state_listener([this](const state_change& c) {
            codes.push_back(c.code);
            texts.push_back(c.text);
        });
    }

    // Declared first: the hub's destruction still sends the listener a state change.
    std::vector<int> codes;
    std::vector<std::string> texts;
    std::shared_ptr<shared_data> hub;
};

TEST_F(StateChanges, SourceFlagsEmitReadBeforeConnect) {
    EXPECT_FALSE(hub->set_state(99, true, true)) << "unknown key";
    EXPECT_TRUE(codes.empty());

    hub->register_channel("A", true);
    // Each step starts from the state the previous one left, and only a flag that differs is
    // announced. The first step changes both, reading before connection; the last finds reading
    // already off and announces the connection alone.
    const struct {
        bool connected, reading;
        std::vector<int> codes;
    } steps[] = {
        {true, true, {state_change::Read, state_change::Connect}},
        {true, true, {}},
        {true, false, {state_change::Read}},
        {false, false, {state_change::Connect}},
    };
    for (const auto& s : steps) {
        codes.clear();
        EXPECT_TRUE(hub->set_state(1, s.connected, s.reading));
        EXPECT_EQ(codes, s.codes) << s.connected << s.reading;
    }
    // The last step left both flags off, so they are set again before the queries by name.
    hub->set_state(1, true, true);
    EXPECT_TRUE(hub->is_connected("A"));
    EXPECT_TRUE(hub->is_reading("A"));
    EXPECT_FALSE(hub->is_reading("B"));
}

TEST_F(StateChanges, ConnectingRestartsTheClockUnlessATimecodeIsSet) {
    hub->register_channel("A", true);
    hub->get_connect_time();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const double before = hub->get_connect_time();
    // This is the precondition for the comparison below: a clock that had not been running would
    // pass as restarted. If the connect takes 0.01 s, the limit is 0.16 s, while an old clock
    // would show at least 0.31 s.
    ASSERT_GE(before, 0.3);
    // A busy machine may hold the thread between the calls: the restarted clock shows no more
    // than the time taken since just before the connect, an old one at least 0.3 s more.
    const auto connecting = std::chrono::steady_clock::now();
    hub->set_state(1, true, true);
    const double after = hub->get_connect_time();
    const std::chrono::duration<double> taken = std::chrono::steady_clock::now() - connecting;
    EXPECT_LT(after, taken.count() + 0.15) << "a connect did not restart the clock";

    ASSERT_TRUE(hub->set_timecode("01:00:00;00", 0));
    // The source is disconnected first because repeating the same flags is no change and would not
    // count as a connect.
    hub->set_state(1, false, false);
    hub->set_state(1, true, true);
    EXPECT_GE(hub->get_connect_time(), 3599.99) << "a connect restarted the timecode clock";
}

TEST_F(StateChanges, TimecodeSetsTheClockAndIsAnnounced) {
    log_capture log;
    // A semicolon marks drop-frame timecode, which skips two frame numbers a minute except in
    // every tenth: an hour has 108000 - 54 * 2 = 107892 frames. With a colon nothing is skipped,
    // so 30 frames take about 1.001 s. Empty text is accepted; refused text is announced too, as
    // an empty timecode.
    const struct {
        const char* text;
        bool accepted;
        double seconds; // on the clock right after; negative: not checked
        const char* announced;
    } rows[] = {
        {"01:00:00;00", true, 3599.9964, "01:00:00;00"}, // 107892 frames at 29.97
        {"00:00:01:00", true, 30 / 29.970029970029973, "00:00:01:00"},
        {"", true, -1, ""},
        {"01:00:00;0", false, -1, ""},
        {"01-00:00;00", false, -1, ""},
    };
    for (const auto& r : rows) {
        codes.clear();
        texts.clear();
        EXPECT_EQ(hub->set_timecode(r.text, 0), r.accepted) << r.text;
        if (r.seconds >= 0) {
            // Loose: a busy machine may hold the thread between the two calls.
            EXPECT_NEAR(hub->get_connect_time(), r.seconds, 0.5) << r.text;
        }
        EXPECT_EQ(codes, std::vector<int>{state_change::Timecode}) << r.text;
        EXPECT_EQ(texts, std::vector<std::string>{r.announced}) << r.text;
    }
    const auto lines = log.take();
    ASSERT_EQ(lines.size(), std::size(rows));
    // Only the start is compared, as the local time that follows differs from run to run.
    EXPECT_EQ(lines[0].text.rfind("timecode set to \"01:00:00;00\", local ", 0), 0u)
        << lines[0].text;
}

TEST_F(StateChanges, LatencyIsTakenOffTheTimecode) {
    ASSERT_TRUE(hub->set_timecode("00:01:00:00", 0.5));
    // 1800 frames last 60.06 s, so 59.56 s is expected. The tolerance stays below the latency of
    // 0.5 s, or an ignored latency would pass.
    EXPECT_NEAR(hub->get_connect_time(), 60 * 30 / 29.970029970029973 - 0.5, 0.2);
}

TEST(SystemTimestamp, TimecodeTextReadsBackTheTimecodeSet) {
    QTX::veltra::system_timestamp clock;
    EXPECT_EQ(clock.get_timecode(), "") << "no timecode set";
    // "00:01:00;02" is the first number after the two dropped at that minute, and "10:59:59;29" is
    // the last one before a full hour.
    for (const char* text : {"00:00:10;00", "00:01:00;02", "01:00:00;00", "10:59:59;29"}) {
        clock = QTX::veltra::system_timestamp();
        clock.timecode = text;
        // A text that does not parse makes value() throw, which fails the test.
        clock.offset = QTX::veltra::parse_timecode(text).value();
        EXPECT_EQ(clock.get_timecode(), text);
    }
}

TEST_F(StateChanges, ExportNoticeReachesListenersThenTheSetting) {
    log_capture log;
    std::vector<std::string> seen_by_listener;
    boost::signals2::scoped_connection connection =
        hub->connect_state_listener([&](const state_change&) {
            // The failed read leaves "unset" in place, which shows that the setting is stored
            // after the listeners have run. A listener that needs the file name must take it from
            // the state change itself.
            std::string v = "unset";
            hub->read_system_nvp("_auto_export_filename", v);
            seen_by_listener.push_back(v);
        });
    hub->set_state_change(state_change(state_change::Export, "out/take.csv"));
    std::string stored;
    ASSERT_TRUE(hub->read_system_nvp("_auto_export_filename", stored));
    EXPECT_EQ(stored, "out/take.csv");
    EXPECT_EQ(seen_by_listener, std::vector<std::string>{"unset"});
    auto lines = log.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "exported take to file, \"out/take.csv\"");

    // An export without a file name overwrites the setting with an empty text and logs nothing.
    hub->set_state_change(state_change(state_change::Export));
    ASSERT_TRUE(hub->read_system_nvp("_auto_export_filename", stored));
    EXPECT_EQ(stored, "");
    EXPECT_TRUE(log.take().empty());
}

TEST(StateChangeNames, CodesAndTheirWireNames) {
    // The table is indexed by the code, so the names must stay in the order of the codes.
    EXPECT_EQ(QTX::veltra::detail::StateChangeName[state_change::Unknown], "Unknown");
    EXPECT_EQ(QTX::veltra::detail::StateChangeName[state_change::Take], "Take");
    EXPECT_EQ(QTX::veltra::detail::StateChangeName[state_change::SetPoseMarker], "SetPoseMarker");
    const state_change c(state_change::Quit);
    EXPECT_EQ(c.text, "");
    // The timestamp is taken when the object is built; the limit is wide to allow for a slow
    // machine.
    EXPECT_LE(std::chrono::system_clock::now() - c.timestamp, std::chrono::seconds(60));
}

} // namespace
