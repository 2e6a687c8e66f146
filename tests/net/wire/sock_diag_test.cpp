#include "net/common/io_loop.hpp"
#include "net/wire/sock_diag.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <string>

namespace {

using boost::asio::ip::tcp;

// What the kernel says of a client's socket, found from the server's end, as the client reads
// part of what it was sent: the bytes it holds unread and those it received in all.
TEST(SockDiag, TheClientsSocketTellsWhatItHoldsUnreadAndWhatItReceived) {
    boost::asio::io_context context;
    tcp::acceptor acceptor(context, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    tcp::socket client(context);
    client.connect(acceptor.local_endpoint());
    tcp::socket server = acceptor.accept();
    const auto find = [&] {
        return QTX::io::find_tcp_socket(server.remote_endpoint(), server.local_endpoint(), true);
    };
    const auto first = find();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->unread, 0u);
    EXPECT_NE(first->inode, 0u);

    boost::asio::write(server, boost::asio::buffer(std::string(5000, 'a')));
    std::string part(1000, '\0');
    boost::asio::read(client, boost::asio::buffer(part));
    std::optional<QTX::io::tcp_socket_facts> facts;
    EXPECT_TRUE(QTX::test::wait_for([&] {
        facts = find();
        return facts && facts->unread == 4000;
    })) << (facts ? facts->unread : 0);
    ASSERT_TRUE(facts && facts->received);
    EXPECT_EQ(*facts->received, 5000u);

    // Asked without the counts, the kernel says nothing of them.
    const auto plain =
        QTX::io::find_tcp_socket(server.remote_endpoint(), server.local_endpoint(), false);
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->received);
    // A pair of ends no socket has is none.
    EXPECT_FALSE(QTX::io::find_tcp_socket(tcp::endpoint(boost::asio::ip::address_v4::loopback(), 1),
                                          server.local_endpoint(), true));
}

} // namespace
