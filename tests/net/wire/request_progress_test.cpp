/*
 * Tests when a client that stops in the middle of a request counts as stalled, over a real
 * loopback connection. The bytes are real but the time is not: the tests pass time points to
 * wait() and stalled(), so a ten-second limit takes no waiting. Bytes are sent and confirmed in
 * the kernel's count before the next check, and reading them on the server or leaving them unread
 * decides whose delay it is.
 */
#include "net/common/io_loop.hpp"
#include "net/wire/received_count.hpp"
#include "net/wire/request_progress.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <string>

namespace {

using boost::asio::ip::tcp;
using QTX::io::request_progress;
using namespace std::chrono_literals;

constexpr auto kLimit = 10s;

class RequestProgress : public ::testing::Test {
protected:
    // One thread can connect and then accept, because the kernel completes the handshake for a
    // listening socket by itself. The acceptor is needed no longer once server_ is taken.
    RequestProgress() {
        tcp::acceptor acceptor(context_, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        client_.connect(acceptor.local_endpoint());
        server_ = acceptor.accept();
    }

    int fd() { return server_.native_handle(); }

    // The client's bytes reached the server's socket, as the kernel counts them.
    void send_and_wait(const std::string& bytes) {
        // Taken before the write, since the count runs over the whole connection and only its
        // growth belongs to these bytes.
        const auto before = QTX::io::kernel_bytes_received(fd());
        ASSERT_TRUE(before) << "the kernel tells no received count";
        boost::asio::write(client_, boost::asio::buffer(bytes));
        ASSERT_TRUE(QTX::test::wait_for([&] {
            return QTX::io::kernel_bytes_received(fd()).value_or(0) == *before + bytes.size();
        }));
    }

    // Blocks until all the bytes are there, so at least that many must have been sent before.
    void read_on_server(std::size_t count) {
        std::string taken(count, '\0');
        boost::asio::read(server_, boost::asio::buffer(taken));
    }

    // Declared before the sockets, which are built on it and must be destroyed first.
    boost::asio::io_context context_;
    tcp::socket client_{context_};
    tcp::socket server_{context_};
    request_progress progress_;
    const request_progress::clock::time_point start_ = request_progress::clock::now();
};

TEST_F(RequestProgress, AClientIdleBetweenRequestsIsNeverStalled) {
    send_and_wait("earlier request");
    // Takes all 15 bytes before the watch begins, so nothing of a new request has arrived and even
    // 100 seconds of silence is idleness.
    read_on_server(15);
    progress_.wait(fd(), start_);
    EXPECT_FALSE(progress_.stalled(fd(), start_ + 1s, kLimit));
    EXPECT_FALSE(progress_.stalled(fd(), start_ + 10 * kLimit, kLimit));
}

TEST_F(RequestProgress, APartRequestThatStopsComingIsStalledAfterTheLimit) {
    progress_.wait(fd(), start_);
    send_and_wait("half a req");
    read_on_server(10);
    // The checks fall at 1, 6 and 11 seconds after the start; only the last has a full limit of
    // silence behind it.
    EXPECT_FALSE(progress_.stalled(fd(), start_ + 1s, kLimit));
    EXPECT_FALSE(progress_.stalled(fd(), start_ + 1s + kLimit / 2, kLimit));
    EXPECT_TRUE(progress_.stalled(fd(), start_ + 1s + kLimit, kLimit));
    // A whole request ends the watch.
    progress_.done();
    EXPECT_FALSE(progress_.stalled(fd(), start_ + 10 * kLimit, kLimit));
}

// Bytes of a request the server has not read yet (its thread was held up) are its own delay: the
// client is not ended for it, and its silence counts only from when the server caught up.
TEST_F(RequestProgress, BytesTheServerHasNotReadAreNoStallOfTheClient) {
    progress_.wait(fd(), start_);
    send_and_wait("a whole request");
    EXPECT_FALSE(progress_.stalled(fd(), start_ + 1s, kLimit));
    EXPECT_FALSE(progress_.stalled(fd(), start_ + 1s + 3 * kLimit, kLimit));
    read_on_server(15);
    // At 32 seconds, well past the limit since the bytes came. This check is the first to find
    // them read, so silence counts from here: 37 seconds is still fine and 42 is a stall.
    const auto caught_up = start_ + 2s + 3 * kLimit;
    EXPECT_FALSE(progress_.stalled(fd(), caught_up, kLimit));
    EXPECT_FALSE(progress_.stalled(fd(), caught_up + kLimit / 2, kLimit));
    EXPECT_TRUE(progress_.stalled(fd(), caught_up + kLimit, kLimit));
}

} // namespace
