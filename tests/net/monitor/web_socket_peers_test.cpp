/*
 * Drives the monitor server with WebSocket clients from outside this program: Python scripts run
 * as child processes and a page in headless Chromium. A test starts the server in its own process,
 * adds a feeder thread where the client needs frames, and judges the client by its exit status and
 * printed text or by what the page reports over HTTP. The server is declared before the feeder, so
 * the feeder's thread has ended by the time the server is destroyed.
 */
#include "net/common/browser_page.hpp"
#include "net/common/peer_process.hpp"
#include "net/monitor/monitor_stand_in.hpp"
#include "net/wire/url_decode.hpp"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <thread>

namespace {

using QTX::io::frame_map;
using QTX::test::monitor_stand_in;
using QTX::test::peer_process;
using namespace std::chrono_literals;

// Broadcasts two-node frames at 100 Hz while it lives: slot 0 of every node counts the frames,
// slot 1 holds the node's key.
class frame_feeder {
public:
    // The thread starts inside the initialiser of thread_, so done_ has to be declared ahead of
    // it; in the other order the thread could read a flag not yet initialised.
    explicit frame_feeder(monitor_stand_in& server)
        : thread_([this, &server] {
              // Ticks begin at 1, so the first counter is already above the page's starting value
              // of 0. The bound of 5999 ticks, at 10 ms or more each, ends the feed after about a
              // minute even if nothing stops it.
              for (int tick = 1; tick < 6000 && !done_; ++tick) {
                  frame_map frame;
                  for (std::uint64_t key : {1u, 2u}) {
                      auto& node = frame[key];
                      node.key = key;
                      node.active = true;
                      node.values[0] = tick;
                      node.values[1] = static_cast<double>(key);
                  }
                  server.frame(frame);
                  std::this_thread::sleep_for(10ms);
              }
          }) {}
    ~frame_feeder() {
        // The flag goes first; a join without it would wait for the whole tick count.
        done_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> done_{false};
    std::thread thread_;
};

TEST(WebSocketPeers, PythonClientPingsAndKeepsItsStream) {
    monitor_stand_in server("{\"channels\":[]}");
    frame_feeder feeder(server);
    peer_process peer({"/usr/bin/python3", QTX::test::net_data("ws_client.py"),
                       "ws://127.0.0.1:" + server.port() + "/stream?stride=1&configurable=Gq", "2",
                       "4", "1.5"});
    const auto status = peer.wait(60s);
    // Checked before the output is parsed, because std::stoi throws on text without a number.
    ASSERT_EQ(status, 0) << peer.output();
    // 1.5 s at 100 Hz, with pings answered throughout.
    const auto frames = std::stoi(peer.output().substr(3));
    // About 150 frames are due at stride 1, so the test asks for a third of them.
    EXPECT_GT(frames, 50) << peer.output();
    // The client has exited, but the server removes the session on its loop thread, so the count
    // is polled.
    EXPECT_TRUE(QTX::test::wait_for([&] { return server.session_count() == 0; }));
}

// The package's own client sees the close status a protocol error earns: 1002, where a valid
// close is echoed.
TEST(WebSocketPeers, PythonClientGetsStatus1002ForAProtocolError) {
    // Each pair holds the script's argument and the line it must print. The first three break the
    // protocol; 1000 is a valid status and comes back unchanged.
    const std::pair<const char*, const char*> cases[] = {
        {"close:0", "closed 1002"},
        {"close:65535", "closed 1002"},
        {"continuation", "closed 1002"},
        {"close:1000", "closed 1000"},
    };
    monitor_stand_in server;
    for (const auto& [sent, expected] : cases) {
        peer_process peer({"/usr/bin/python3", QTX::test::net_data("ws_protocol_error.py"),
                           "ws://127.0.0.1:" + server.port() + "/state", sent});
        ASSERT_EQ(peer.wait(60s), 0) << sent << ": " << peer.output();
        EXPECT_EQ(peer.output(), std::string(expected) + "\n") << sent;
    }
    EXPECT_TRUE(QTX::test::wait_for([&] { return server.session_count() == 0; }));
}

// The package's own client learns why a stream with nothing to send ends: status 1008 and the
// cause.
TEST(WebSocketPeers, PythonClientGetsStatus1008ForAStreamWithNothingToSend) {
    monitor_stand_in server;
    // The refusal comes with the first frame, so without a feeder nothing would end the stream.
    frame_feeder feeder(server);
    peer_process peer({"/usr/bin/python3", QTX::test::net_data("ws_protocol_error.py"),
                       "ws://127.0.0.1:" + server.port() + "/stream?configurable=nonsense",
                       "wait"});
    ASSERT_EQ(peer.wait(60s), 0) << peer.output();
    EXPECT_EQ(peer.output(), "closed 1008 the selection names no value, or more than 1056\n");
    EXPECT_TRUE(QTX::test::wait_for([&] { return server.session_count() == 0; }));
}

// A standard HTTP client gets the reply to an upgrade request however large its cookie, up to
// the bound, and 431 past it, not a reset or silence, while it is still sending.
TEST(WebSocketPeers, PythonHttpClientGetsAReplyToALargeRequest) {
    // 60 << 10 is 61440 bytes, which stays within the bound with the other headers added; 4 << 20
    // is 4194304 bytes, well past it.
    const std::pair<std::size_t, const char*> cases[] = {
        {std::size_t{60} << 10, "101"},
        {std::size_t{4} << 20, "431"},
    };
    monitor_stand_in server;
    for (const auto& [cookie, expected] : cases) {
        peer_process peer({"/usr/bin/python3", QTX::test::net_data("http_large_upgrade.py"),
                           server.port(), std::to_string(cookie)});
        ASSERT_EQ(peer.wait(60s), 0) << cookie << ": " << peer.output();
        EXPECT_EQ(peer.output(), std::string(expected) + "\n") << cookie;
    }
}

// Builds the page with both ports put into its script. With Gq a node takes four float32 values,
// so two nodes make 32 bytes: offset 4 is slot 1 of node 1 and offset 20 (16 + 4) is slot 1 of
// node 2, which hold the keys 1 and 2. The counter at offset 0 must rise, and the thirtieth frame
// makes the page close with 1000. The report leaves as a navigation to the result port.
std::string page(const std::string& stream_port, const std::string& result_port) {
    return R"(<!doctype html><html><body><script>
const report = (text) => {
  location.href = 'http://127.0.0.1:)" +
           result_port + R"(/result?' + encodeURIComponent(text);
};
const ws = new WebSocket('ws://127.0.0.1:)" +
           stream_port + R"(/stream?stride=1&configurable=Gq');
ws.binaryType = 'arraybuffer';
let list = null, frames = 0, last = 0, problem = '';
ws.onmessage = (event) => {
  if (typeof event.data === 'string') { list = event.data; return; }
  const view = new DataView(event.data);
  if (view.byteLength !== 32) { problem = 'size ' + view.byteLength; }
  const counter = view.getFloat32(0, true);
  if (counter <= last) { problem = 'order ' + counter + ' after ' + last; }
  if (view.getFloat32(4, true) !== 1 || view.getFloat32(20, true) !== 2) { problem = 'values'; }
  last = counter;
  if (++frames === 30) {
    ws.close(1000);
  }
};
ws.onclose = (event) => report(JSON.stringify({list, frames, problem, code: event.code}));
ws.onerror = () => report('error');
</script></body></html>)";
}

TEST(WebSocketPeers, HeadlessChromiumDecodesFramesFromAPage) {
    if (!QTX::test::chromium_installed()) {
        GTEST_SKIP() << "chromium is not installed (scripts/setup.sh installs it); the browser "
                        "end-to-end test does not run";
    }
    // The server and the receiver come before the page because their ports are written into it.
    monitor_stand_in server("{\"channels\":[1,2]}");
    QTX::test::result_receiver receiver;
    QTX::test::headless_chromium chromium("stream");
    // The temporary file stream closes at the end of this statement, so the file is complete
    // before the browser asks for it.
    std::ofstream(chromium.folder() / "stream.html") << page(server.port(), receiver.port());
    // Served from a web origin on loopback, one of the unit's own names: the stream refuses a
    // page of any other origin.
    QTX::test::static_site site(chromium.folder());
    ASSERT_FALSE(site.port().empty()) << "python's HTTP server did not start";

    frame_feeder feeder(server);
    chromium.open("http://127.0.0.1:" + site.port() + "/stream.html");
    const auto line = receiver.wait(60s);
    ASSERT_TRUE(line.has_value()) << "the page reported nothing";
    std::string decoded;
    // encodeURIComponent writes a blank as %20, so the last blank of the line lies after the
    // report, and the cut there drops what follows.
    ASSERT_TRUE(QTX::http::url_decode(line->substr(0, line->rfind(' ')), decoded));
    // JSON.stringify escapes the quotes inside the list text, so the backslashes are part of what
    // is looked for.
    EXPECT_NE(decoded.find(R"("list":"{\"channels\":[1,2]}")"), std::string::npos) << decoded;
    EXPECT_NE(decoded.find(R"("frames":30)"), std::string::npos) << decoded;
    EXPECT_NE(decoded.find(R"("problem":"")"), std::string::npos) << decoded;
    EXPECT_NE(decoded.find(R"("code":1000)"), std::string::npos) << decoded;
}

} // namespace
