/*
 * Runs a framed TCP session against real loopback sockets and checks what it queues, drops, sends
 * and reports when it ends. An echo_server accepts connections on its io_loop, wraps each socket
 * in a session owned by an echo protocol, and keeps the newest echo in `last`. The tests mostly
 * play the client with blocking reads on their own thread. Server state belongs to the loop's
 * thread, so they reach it through loop.call and poll with wait_for for effects that arrive later.
 * Work done inside one loop.call is one turn of the loop, so no write completes in the middle of
 * it.
 */
#include "net/common/io_loop.hpp"
#include "net/common/peer_process.hpp"
#include "net/wire/message.hpp"
#include "net/wire/message_read.hpp"
#include "net/wire/session.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace {

using boost::asio::ip::tcp;
using QTX::io::base;
using QTX::io::session;
using QTX::test::io_loop;
using QTX::test::wait_for;
using namespace std::chrono_literals;

// What the server saw of one connection; touched on the loop's thread only.
struct server_log {
    int starts = 0;
    // Counts runs of the session's stop callback; calls of echo::stop() are counted apart in
    // protocol_stops, as a protocol can be stopped without its session ending.
    int stops = 0;
    int protocol_stops = 0;
    // Starts as true, so a test that finds false knows that the stop callback ran.
    bool open_at_stop = true;
    // A strong reference, so the object stays alive for an identity check; copies of the log share
    // it.
    std::shared_ptr<base> stopped;
};

// A protocol that sends back every framed message it reads.
class echo : public base {
public:
    echo(std::unique_ptr<session> s, server_log& log) : base(std::move(s)), log_(log) {}

    // Needs an owner in place: shared_from_this() throws unless a shared_ptr already holds the
    // echo.
    void start() override {
        session_->start(shared_from_this());
        read_next();
    }
    void stop() override {
        ++log_.protocol_stops;
        base::stop();
    }
    session* connection() { return session_.get(); }
    // Leaves session_ null. A read begun earlier is still pending with its handler here, and that
    // handler may then take only its error branch, since the other one dereferences session_.
    std::unique_ptr<session> hand_over() { return std::move(session_); }
    void set_mode(int mode) { mode_ = mode; }

private:
    // Keeps one read outstanding: the handler starts the next read itself. It also holds a
    // shared_ptr to the echo, which keeps the protocol alive while a read is pending, even after
    // the server's `last` has moved on to another connection.
    void read_next() {
        auto& s = *session_;
        QTX::io::detail::async_read_message(
            s.socket(), s.buffer(), QTX::io::kDefaultMaxMessageSize,
            [this, self = shared_from_this()](const boost::system::error_code& error, std::size_t) {
                // End of file, a refused length and a closed socket all end here. No further read
                // is started, so the chain ends and the handler's reference goes with it.
                if (error) {
                    stop();
                    return;
                }
                const auto& payload = session_->buffer();
                // The payload is copied into a new message before read_next(), because the next
                // read fills the same session buffer.
                async_write_message(QTX::io::detail::make_message(payload.begin(), payload.end()));
                read_next();
            });
    }

    server_log& log_;
};

// A loopback server that hands each accepted connection to an echo protocol.
class echo_server {
public:
    // Port 0 lets the system pick a free port, which port() reads back, so tests do not collide on
    // a fixed number.
    echo_server()
        : acceptor_(loop.context, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)) {
        accept();
    }
    // Closing the acceptor makes the pending accept complete with an error, which ends the accept
    // chain. This and the stop run on the loop's thread, where the handlers run too, and the join
    // comes after them.
    ~echo_server() {
        loop.call([this] {
            boost::system::error_code ignored;
            acceptor_.close(ignored);
            if (last) {
                last->stop();
            }
            last.reset();
            return 0;
        });
        loop.join();
    }

    unsigned short port() const { return acceptor_.local_endpoint().port(); }

    // Both callbacks capture the server, so it must outlive each session made here.
    std::unique_ptr<session> make_session(tcp::socket socket) {
        return std::make_unique<session>(
            std::move(socket), [this](std::shared_ptr<base>) { ++log.starts; },
            [this](std::shared_ptr<base> self) {
                ++log.stops;
                log.stopped = self;
                // The socket's state is taken while the callback runs, which lets a test check
                // that the close came before the report. A protocol whose session was handed over
                // has a null connection() and counts as not open.
                auto* e = dynamic_cast<echo*>(self.get());
                log.open_at_stop = e && e->connection() && e->connection()->socket().is_open();
            });
    }

    io_loop loop;
    server_log log;
    // Only the newest connection. Tests compare it with null or with an earlier echo to learn that
    // an accept has been handled.
    std::shared_ptr<echo> last;

private:
    // Takes one connection and arms itself again from its handler; after an error it does not,
    // which is how closing the acceptor ends it.
    void accept() {
        acceptor_.async_accept([this](const boost::system::error_code& error, tcp::socket socket) {
            if (error) {
                return;
            }
            last = std::make_shared<echo>(make_session(std::move(socket)), log);
            last->start();
            accept();
        });
    }

    tcp::acceptor acceptor_;
};

// Returns a copy made on the loop's thread, so the caller can read the fields while the loop goes
// on changing the original.
server_log read_log(echo_server& server) {
    return server.loop.call([&] { return server.log; });
}

// A plain blocking client of the test's own.
tcp::socket connect_to(boost::asio::io_context& context, unsigned short port) {
    // connect() can return as soon as the kernel has completed the handshake, before the accept
    // handler has run. Tests therefore wait for `last` before they use it.
    tcp::socket socket(context);
    socket.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port));
    return socket;
}

TEST(StreamingSession, EchoesMessagesSplitAndCoalescedByAPythonPeer) {
    echo_server server;
    QTX::test::peer_process peer({"/usr/bin/python3", QTX::test::net_data("framed_peer.py"),
                                  "client", std::to_string(server.port())});
    // No status means that the peer did not finish within the minute; its output is then shown as
    // the reason.
    const auto status = peer.wait(60s);
    ASSERT_TRUE(status.has_value()) << peer.output();
    EXPECT_EQ(*status, 0) << peer.output();
    EXPECT_EQ(peer.output(), "ok\n");
    EXPECT_TRUE(wait_for([&] { return read_log(server).starts == 1; }));
}

TEST(StreamingSession, QueuedMessagesLeaveWholeAndInOrderOneWriteAtATime) {
    echo_server server;
    boost::asio::io_context client_context;
    auto client = connect_to(client_context, server.port());
    ASSERT_TRUE(wait_for([&] { return server.loop.call([&] { return server.last != nullptr; }); }));

    // Queued in one go: the first is in flight, the rest wait behind it.
    const std::vector<std::size_t> sizes{1 << 20, 3, 1 << 20, 0, 70000};
    const auto waiting = server.loop.call([&] {
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            // Each message has its own letter, 'a' for the first and 'e' for the fifth, so mixed
            // or reordered bytes show. The fourth is empty and travels as a bare header.
            const std::string payload(sizes[i], static_cast<char>('a' + i));
            server.last->async_write_message(
                QTX::io::detail::make_message(payload.begin(), payload.end()));
        }
        return server.last->queued_messages();
    });
    // The message in flight counts as queued too: all five are reported, not four.
    EXPECT_EQ(waiting, sizes.size());

    for (std::size_t i = 0; i < sizes.size(); ++i) {
        char header[4];
        boost::asio::read(client, boost::asio::buffer(header));
        ASSERT_EQ(QTX::io::detail::load_length(header), sizes[i]);
        std::string payload(sizes[i], '\0');
        boost::asio::read(client, boost::asio::buffer(payload));
        EXPECT_EQ(payload, std::string(sizes[i], static_cast<char>('a' + i)));
    }
    // The client can have the last byte before the server's write handler has run, so the empty
    // queue is polled for.
    EXPECT_TRUE(wait_for(
        [&] { return server.loop.call([&] { return server.last->queued_bytes() == 0; }); }));
}

TEST(StreamingSession, SharedMessageIsSentToEverySessionFromOneBuffer) {
    echo_server server;
    boost::asio::io_context client_context;
    auto first = connect_to(client_context, server.port());
    ASSERT_TRUE(wait_for([&] { return server.loop.call([&] { return server.last != nullptr; }); }));
    // Taken before the second client connects, since the next accept replaces `last`. The wait
    // below then knows the second echo by its being a different object.
    auto one = server.loop.call([&] { return server.last; });
    auto second = connect_to(client_context, server.port());
    ASSERT_TRUE(wait_for([&] { return server.loop.call([&] { return server.last != one; }); }));
    auto two = server.loop.call([&] { return server.last; });

    const std::string text = "shared frame";
    auto message = std::make_shared<const std::vector<char>>(
        QTX::io::detail::make_message(text.begin(), text.end()));
    server.loop.call([&] {
        // The true marks the message as a frame, which may be dropped for a client that falls
        // behind; without it a message must be delivered or the session ends.
        one->async_write_message(message, true);
        two->async_write_message(message, true);
        return 0;
    });
    for (auto* client : {&first, &second}) {
        std::vector<char> got(message->size());
        boost::asio::read(*client, boost::asio::buffer(got));
        EXPECT_EQ(got, *message);
    }
    // The server's destructor stops only `last`, which is the second echo, so the first is stopped
    // here.
    server.loop.call([&] {
        one->stop();
        two->stop();
        return 0;
    });
}

TEST(StreamingSession, WriteErrorStopsTheProtocolOnceAfterTheSocketClosed) {
    echo_server server;
    boost::asio::io_context client_context;
    {
        auto client = connect_to(client_context, server.port());
        ASSERT_TRUE(
            wait_for([&] { return server.loop.call([&] { return server.last != nullptr; }); }));
        // An abortive close: the next writes to it fail with a reset.
        client.set_option(boost::asio::socket_base::linger(true, 0));
    }
    const std::string payload(64 * 1024, 'x');
    // Writes again on each poll, as a write can be accepted before the reset has been noticed.
    ASSERT_TRUE(wait_for([&] {
        return server.loop.call([&] {
            server.last->async_write_message(
                QTX::io::detail::make_message(payload.begin(), payload.end()));
            return server.log.stops > 0;
        });
    }));
    const auto log = read_log(server);
    // The pending read can fail on the same reset and call stop() as well, yet the end is reported
    // once.
    EXPECT_EQ(log.stops, 1);
    EXPECT_FALSE(log.open_at_stop);
    EXPECT_EQ(log.stopped, server.loop.call([&] { return std::shared_ptr<base>(server.last); }));
    // Nothing more is queued once the session has ended.
    EXPECT_FALSE(server.loop.call([&] {
        // Four zero bytes are a complete message: a header that announces an empty payload.
        return server.last->async_write_message(std::vector<char>{0, 0, 0, 0});
    }));
    EXPECT_EQ(read_log(server).stops, 1);
}

TEST(StreamingSession, HandedOverSessionStopsOnlyThroughItsNewOwner) {
    echo_server server;
    boost::asio::io_context client_context;
    auto client = connect_to(client_context, server.port());
    ASSERT_TRUE(wait_for([&] { return server.loop.call([&] { return server.last != nullptr; }); }));
    std::shared_ptr<echo> next;
    // The move and the old owner's stop() share one turn, so no handler of the old echo runs in
    // between.
    server.loop.call([&] {
        next = std::make_shared<echo>(server.last->hand_over(), server.log);
        server.last->stop();
        return 0;
    });
    EXPECT_EQ(read_log(server).stops, 0);
    server.loop.call([&] {
        next->stop();
        return 0;
    });
    const auto log = read_log(server);
    EXPECT_EQ(log.stops, 1);
    // The session was started with the old echo, yet the callback receives the one that stopped
    // it.
    EXPECT_EQ(log.stopped, std::shared_ptr<base>(next));
    server.loop.call([&] {
        next.reset();
        return 0;
    });
}

TEST(StreamingSession, FreshObjectAsksForNothingAndRefusesBroadcasts) {
    io_loop loop;
    server_log log;
    // This session is never started and has null callbacks; the calls below are answered from the
    // protocol's own state.
    auto protocol = std::make_shared<echo>(
        std::make_unique<session>(tcp::socket(loop.context), nullptr, nullptr), log);
    EXPECT_EQ(protocol->get_mode(), 0);
    EXPECT_FALSE(protocol->write_frame({}));
    EXPECT_FALSE(protocol->write_list({}, {}));
    EXPECT_FALSE(protocol->write_state(1, std::chrono::system_clock::now()));
    protocol->set_mode(base::mode_frame | base::mode_list_json);
    // Written as a number, so a change in the value of either flag shows here.
    EXPECT_EQ(protocol->get_mode(), 0x11);
}

TEST(StreamingSession, OversizedLengthClosesTheLink) {
    echo_server server;
    boost::asio::io_context client_context;
    auto client = connect_to(client_context, server.port());
    // The length goes most significant byte first: 4 * 2^24 + 1 = 67108865. The test relies on
    // this being above kDefaultMaxMessageSize.
    const char header[] = {'\x04', '\0', '\0', '\x01'}; // 64 MiB and one byte
    boost::asio::write(client, boost::asio::buffer(header));
    char byte;
    boost::system::error_code error;
    boost::asio::read(client, boost::asio::buffer(&byte, 1), error);
    // Only the header was sent and the server has read it all, so its close arrives as end of
    // file; bytes left unread would have caused a reset.
    EXPECT_EQ(error, boost::asio::error::eof);
    EXPECT_TRUE(wait_for([&] { return read_log(server).stops == 1; }));
}

TEST(StreamingSession, ClientThatNeverReadsCannotGrowTheQueue) {
    echo_server server;
    boost::asio::io_context client_context;
    tcp::socket client(client_context);
    client.open(tcp::v4());
    // Set before connecting, because the receive buffer shapes the window the connection starts
    // with; connect_to() leaves no room for that.
    client.set_option(boost::asio::socket_base::receive_buffer_size(4096));
    client.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), server.port()));
    ASSERT_TRUE(wait_for([&] { return server.loop.call([&] { return server.last != nullptr; }); }));

    QTX::io::write_limit limit;
    limit.frame_bytes = 64 * 1024;
    limit.frame_messages = 32;
    limit.max_bytes = 256 * 1024;
    limit.max_messages = 128;
    server.loop.call([&] {
        server.last->set_write_limit(limit);
        server.last->connection()->socket().set_option(
            boost::asio::socket_base::send_buffer_size(4096));
        return 0;
    });
    const std::string payload(1000, 'f');
    auto frame = std::make_shared<const std::vector<char>>(
        QTX::io::detail::make_message(payload.begin(), payload.end()));
    // Each call offers 50 frames of 1004 bytes, more than the 32 that may wait. Each offer must
    // still return true: dropping a frame is not a refusal.
    const auto push_frames = [&] {
        return server.loop.call([&] {
            for (int i = 0; i < 50; ++i) {
                EXPECT_TRUE(server.last->async_write_message(frame, true));
            }
            return server.last->queued_bytes();
        });
    };
    // First until the socket buffers are full and frames stay queued between loop turns.
    ASSERT_TRUE(wait_for(
        [&] {
            push_frames();
            std::this_thread::sleep_for(20ms);
            return server.loop.call([&] { return server.last->queued_bytes(); }) > 0;
        },
        60s));
    std::size_t most_queued = 0;
    for (int turn = 0; turn < 200; ++turn) {
        most_queued = std::max(most_queued, push_frames());
    }
    // More than 32768 bytes at 1004 each takes 33 messages, one above frame_messages, which leaves
    // room for the write in flight. The upper bound allows one frame beyond frame_bytes for the
    // same reason.
    EXPECT_GT(most_queued, limit.frame_bytes / 2);
    EXPECT_LE(most_queued, limit.frame_bytes + frame->size());
    EXPECT_EQ(read_log(server).stops, 0);

    // Messages that may not be dropped go past the frame bound, up to the hard bound, which
    // ends the session.
    const auto state = QTX::io::detail::make_message(payload.begin(), payload.end());
    // At 1004 bytes a message, 128 messages come to 128512 bytes, so the message bound is met well
    // before the 262144 byte bound. The 10000 only ends the loop should nothing be refused.
    const auto accepted = server.loop.call([&] {
        std::size_t n = 0;
        while (server.last->async_write_message(state) && n < 10000) {
            ++n;
        }
        return n;
    });
    EXPECT_GT(accepted, 0u);
    EXPECT_LE(accepted, limit.max_messages);
    EXPECT_TRUE(wait_for([&] { return read_log(server).stops == 1; }));
}

// A message whose payload starts with a tag, padded to `size` bytes.
std::vector<char> tagged_message(std::uint32_t tag, std::size_t size) {
    // At least four bytes, so that the tag fits. The size is that of the payload; the header comes
    // on top.
    std::string payload(std::max<std::size_t>(size, 4), '\0');
    QTX::io::detail::store_length(tag, payload.data());
    return QTX::io::detail::make_message(payload.begin(), payload.end());
}

TEST(StreamingSession, AClientThatFallsBehindGetsTheNewestFramesAndEveryStateMessage) {
    echo_server server;
    boost::asio::io_context client_context;
    tcp::socket client(client_context);
    client.open(tcp::v4());
    client.set_option(boost::asio::socket_base::receive_buffer_size(4096));
    const timeval bound{10, 0};
    ASSERT_EQ(::setsockopt(client.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound),
              0);
    client.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), server.port()));
    ASSERT_TRUE(wait_for([&] { return server.loop.call([&] { return server.last != nullptr; }); }));
    server.loop.call([&] {
        server.last->connection()->socket().set_option(
            boost::asio::socket_base::send_buffer_size(4096));
        return 0;
    });
    // Untagged frames until the socket is full and they stay queued between loop turns.
    ASSERT_TRUE(wait_for(
        [&] {
            server.loop.call([&] {
                return server.last->async_write_message(tagged_message(0, 64 * 1024), true);
            });
            std::this_thread::sleep_for(20ms);
            // More than one message left after the pause means that one write is stuck and another
            // message waits behind it.
            return server.loop.call([&] { return server.last->queued_messages(); }) > 1;
        },
        60s));
    // In one turn of the loop, so no write completes in between: frames 1 to 20, and a state
    // message after frame 10.
    constexpr std::uint32_t kState = 1000;
    const auto waiting = server.loop.call([&] {
        for (std::uint32_t tag = 1; tag <= 20; ++tag) {
            EXPECT_TRUE(server.last->async_write_message(tagged_message(tag, 16), true));
            if (tag == 10) {
                EXPECT_TRUE(server.last->async_write_message(tagged_message(kState, 16)));
            }
        }
        return server.last->waiting_frames();
    });
    // Only frames are counted here, not the state message. The tags expected at the end, 17 to 20,
    // need this bound to be four.
    EXPECT_EQ(waiting, QTX::io::write_limit::kDefaultFrameMessages);

    std::vector<std::uint32_t> tags;
    // Frame 20 is the newest and is queued last, so its arrival shows that all the tagged messages
    // that survived have come.
    while (tags.empty() || tags.back() != 20) {
        char header[4];
        boost::system::error_code error;
        boost::asio::read(client, boost::asio::buffer(header), error);
        ASSERT_FALSE(error) << error.message();
        std::vector<char> payload(QTX::io::detail::load_length(header));
        boost::asio::read(client, boost::asio::buffer(payload), error);
        ASSERT_FALSE(error) << error.message();
        // Filler frames carry tag 0 and are skipped, as how many got through before the socket
        // filled up varies.
        if (const auto tag = QTX::io::detail::load_length(payload.data()); tag != 0) {
            tags.push_back(tag);
        }
    }
    // The older frames gave way; the state message did not.
    EXPECT_EQ(tags, (std::vector<std::uint32_t>{kState, 17, 18, 19, 20}));
}

} // namespace

// A client on this machine whose socket was looked at, then cannot be (the diagnostics fail, or
// no descriptor is left for them): it is judged by our own queue, not by its last look, which
// grows old while it reads on. It was held at the most unread, so it was sent nothing: now it is
// sent frames again and is not behind.
TEST(StreamingSession, AClientWhoseSocketCannotBeLookedAtIsJudgedByOurQueue) {
    echo_server server;
    boost::asio::io_context client_context;
    auto client = connect_to(client_context, server.port());
    ASSERT_TRUE(wait_for([&] { return server.loop.call([&] { return server.last != nullptr; }); }));
    const std::string payload(100, 'f');
    auto frame = std::make_shared<const std::vector<char>>(
        QTX::io::detail::make_message(payload.begin(), payload.end()));

    server.loop.call([&] {
        auto& protocol = *server.last;
        EXPECT_TRUE(protocol.async_write_message(frame, true));
        // What a look found: the client holds the most it may unread.
        QTX::io::tcp_socket_facts facts;
        // The facts are made up: the client really holds at most one small frame. This drives the
        // judgement without filling a socket.
        facts.unread = base::kMostUnreadByClient;
        facts.received = base::kMostUnreadByClient;
        protocol.note_client(std::chrono::steady_clock::now(), &facts);
        EXPECT_TRUE(protocol.client_full());
        EXPECT_TRUE(protocol.behind_since());
        return 0;
    });
    // Our kernel took the frame: nothing is in flight any more.
    std::vector<char> first(frame->size());
    boost::asio::read(client, boost::asio::buffer(first));
    ASSERT_TRUE(wait_for(
        [&] { return server.loop.call([&] { return server.last->queued_bytes(); }) == 0; }));

    server.loop.call([&] {
        auto& protocol = *server.last;
        // Our queue is empty by now, so with the last look set aside nothing marks the client as
        // full or behind.
        protocol.note_no_look();
        EXPECT_FALSE(protocol.client_full());
        EXPECT_FALSE(protocol.behind_since());
        EXPECT_TRUE(protocol.async_write_message(frame, true));
        return 0;
    });
    // Waits for the bytes first, so a frame that was never sent fails the test here and does not
    // block the read below.
    ASSERT_TRUE(wait_for([&] { return client.available() >= frame->size(); }));
    std::vector<char> second(frame->size());
    boost::asio::read(client, boost::asio::buffer(second));
    EXPECT_EQ(second, *frame);
}
