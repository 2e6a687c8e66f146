#include "net/common/io_loop.hpp"
#include "net/wire/sock_diag.hpp"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/resource.h>
#include <vector>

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

// A port's look, with one kept netlink socket: from either end, exactly the sockets of that
// port, with their ends, state and what they hold; a socket of another port is not among them.
TEST(SockDiag, APortsLookFindsTheSocketsOfThatPortOnly) {
    boost::asio::io_context context;
    const auto loopback = boost::asio::ip::address_v4::loopback();
    tcp::acceptor acceptor(context, tcp::endpoint(loopback, 0));
    tcp::acceptor other_port(context, tcp::endpoint(loopback, 0));
    tcp::socket first(context);
    tcp::socket second(context);
    tcp::socket elsewhere(context);
    first.connect(acceptor.local_endpoint());
    second.connect(acceptor.local_endpoint());
    elsewhere.connect(other_port.local_endpoint());
    tcp::socket first_end = acceptor.accept();
    tcp::socket second_end = acceptor.accept();
    tcp::socket elsewhere_end = other_port.accept();
    boost::asio::write(first, boost::asio::buffer(std::string(3000, 'a')));

    QTX::io::tcp_socket_looks looks;
    const auto port = acceptor.local_endpoint().port();
    for (const auto end : {QTX::io::port_end::other, QTX::io::port_end::own}) {
        std::vector<QTX::io::tcp_socket_entry> found;
        // Twice over the same netlink socket.
        for (int round = 0; round < 2; ++round) {
            found.clear();
            ASSERT_TRUE(looks.of_port(false, port, end, true, found));
        }
        ASSERT_EQ(found.size(), 2u);
        for (const auto& entry : found) {
            const auto own = end == QTX::io::port_end::own ? entry.own : entry.other;
            const auto other = end == QTX::io::port_end::own ? entry.other : entry.own;
            EXPECT_EQ(own, acceptor.local_endpoint());
            EXPECT_TRUE(other == first.local_endpoint() || other == second.local_endpoint());
            EXPECT_EQ(entry.state, TCP_ESTABLISHED);
            EXPECT_TRUE(entry.facts.received);
        }
        if (end == QTX::io::port_end::own) {
            // The first client's bytes wait unread in the service's end.
            const auto first_found =
                std::find_if(found.begin(), found.end(), [&](const auto& entry) {
                    return entry.other == first.local_endpoint();
                });
            ASSERT_NE(first_found, found.end());
            EXPECT_TRUE(QTX::test::wait_for([&] {
                std::vector<QTX::io::tcp_socket_entry> again;
                looks.of_port(false, port, end, true, again);
                return std::any_of(again.begin(), again.end(), [&](const auto& entry) {
                    return entry.other == first.local_endpoint() && entry.facts.unread == 3000;
                });
            }));
        }
    }
    // The exact look over the kept socket too.
    const auto exact = looks.find(first.local_endpoint(), first_end.local_endpoint(), true);
    ASSERT_TRUE(exact);
    EXPECT_NE(exact->inode, 0u);
}

// A look had the kernel's answer when it found the socket or found that there is none; one made
// when no descriptor is left for the netlink socket had none, and the next, with descriptors
// again, has.
TEST(SockDiag, ALookWithoutADescriptorHadNoAnswer) {
    boost::asio::io_context context;
    const auto loopback = boost::asio::ip::address_v4::loopback();
    tcp::acceptor acceptor(context, tcp::endpoint(loopback, 0));
    tcp::socket client(context);
    client.connect(acceptor.local_endpoint());
    tcp::socket server = acceptor.accept();

    QTX::io::tcp_socket_looks looks;
    EXPECT_FALSE(looks.find(tcp::endpoint(loopback, 1), acceptor.local_endpoint(), true));
    EXPECT_TRUE(looks.answered());

    QTX::io::tcp_socket_looks starved;
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit none = saved;
    none.rlim_cur = 0;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
    const auto found = starved.find(server.remote_endpoint(), server.local_endpoint(), true);
    const bool answered = starved.answered();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_FALSE(found);
    EXPECT_FALSE(answered);

    EXPECT_TRUE(starved.find(server.remote_endpoint(), server.local_endpoint(), true));
    EXPECT_TRUE(starved.answered());
}

} // namespace
