#include "net/common/foreign_user_client.hpp"
#include "net/common/private_network.hpp"
#include "net/wire/own_address.hpp"
#include "net/wire/peer_owner.hpp"
#include "net/wire/peer_user_policy.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <future>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;
using QTX::io::peer_identity;
using QTX::io::peer_user_policy;

// A listener on the address and what each lookup says of the one connection it accepts.
struct owners {
    std::optional<uid_t> by_diag;
    std::optional<uid_t> by_proc;
    peer_identity identity;
};

owners owners_of_peer(const std::string& address, uid_t uid) {
    boost::asio::io_context context;
    tcp::acceptor acceptor(context, tcp::endpoint(make_address(address), 0));
    auto client = std::async(std::launch::async, [&] {
        return QTX::test::exchange_as(uid, acceptor.local_endpoint(), "");
    });
    tcp::socket accepted = acceptor.accept();
    owners out{QTX::io::socket_owner_by_diag(accepted.remote_endpoint(), accepted.local_endpoint()),
               QTX::io::socket_owner_by_proc(accepted.remote_endpoint(), accepted.local_endpoint()),
               QTX::io::identify_peer(accepted.native_handle())};
    accepted.close();
    EXPECT_TRUE(client.get().closed);
    return out;
}

bool has_ipv6_loopback() {
    boost::asio::io_context context;
    boost::system::error_code error;
    tcp::acceptor acceptor(context);
    acceptor.open(tcp::v6(), error);
    if (!error) {
        acceptor.bind(tcp::endpoint(make_address("::1"), 0), error);
    }
    return !error;
}

// Both lookups, over IPv4 and IPv6, name the user whose process made the peer's socket: this
// process's own and, where the test may become another user, that one.
TEST(PeerOwner, NamesTheUserBehindALocalPeersSocket) {
    if (!QTX::test::can_switch_user()) {
        GTEST_SKIP() << "the test must run as root to connect as another user";
    }
    std::vector<std::string> addresses{"127.0.0.1"};
    if (has_ipv6_loopback()) {
        addresses.push_back("::1");
    }
    for (const auto& address : addresses) {
        for (const uid_t uid : {::geteuid(), QTX::test::kNobody}) {
            const auto seen = owners_of_peer(address, uid);
            EXPECT_EQ(seen.by_diag, uid) << address << " " << uid;
            EXPECT_EQ(seen.by_proc, uid) << address << " " << uid;
            EXPECT_TRUE(seen.identity.local) << address;
            EXPECT_EQ(seen.identity.uid, uid) << address << " " << uid;
        }
    }
}

// An IPv4 client of an IPv6 listener shows as a mapped address; its socket is an IPv4 one.
TEST(PeerOwner, FindsAnIpv4PeerOfADualStackListener) {
    boost::asio::io_context context;
    boost::system::error_code error;
    tcp::acceptor acceptor(context);
    acceptor.open(tcp::v6(), error);
    if (!error) {
        acceptor.set_option(boost::asio::ip::v6_only(false), error);
        acceptor.bind(tcp::endpoint(tcp::v6(), 0), error);
        acceptor.listen(boost::asio::socket_base::max_listen_connections, error);
    }
    if (error) {
        GTEST_SKIP() << "no IPv6 listener here: " << error.message();
    }
    tcp::socket client(context);
    client.connect(tcp::endpoint(make_address("127.0.0.1"), acceptor.local_endpoint().port()));
    tcp::socket accepted = acceptor.accept();
    ASSERT_TRUE(accepted.remote_endpoint().address().to_v6().is_v4_mapped());
    EXPECT_EQ(QTX::io::socket_owner_by_diag(accepted.remote_endpoint(), accepted.local_endpoint()),
              ::geteuid());
    EXPECT_EQ(QTX::io::socket_owner_by_proc(accepted.remote_endpoint(), accepted.local_endpoint()),
              ::geteuid());
}

// A client that closed its socket leaves an entry that no process holds, which the kernel
// reports as root's: its owner is unknown, not root.
TEST(PeerOwner, KnowsNoOwnerOfASocketItsClientClosed) {
    boost::asio::io_context context;
    tcp::acceptor acceptor(context, tcp::endpoint(make_address("127.0.0.1"), 0));
    tcp::socket client(context);
    client.connect(acceptor.local_endpoint());
    tcp::socket accepted = acceptor.accept();
    const auto peer = accepted.remote_endpoint();
    const auto ours = accepted.local_endpoint();
    ASSERT_EQ(QTX::io::socket_owner_by_diag(peer, ours), ::geteuid());
    client.close();
    EXPECT_EQ(QTX::io::socket_owner_by_diag(peer, ours), std::nullopt);
    EXPECT_EQ(QTX::io::socket_owner_by_proc(peer, ours), std::nullopt);
    accepted.close();
    EXPECT_EQ(QTX::io::socket_owner_by_diag(peer, ours), std::nullopt);
    EXPECT_EQ(QTX::io::socket_owner_by_proc(peer, ours), std::nullopt);
}

// Ends that no socket has are unknown to both, not someone's.
TEST(PeerOwner, KnowsNoOwnerOfAConnectionThatIsGone) {
    boost::asio::io_context context;
    tcp::acceptor acceptor(context, tcp::endpoint(make_address("127.0.0.1"), 0));
    const tcp::endpoint nowhere(make_address("127.0.0.1"), acceptor.local_endpoint().port());
    const tcp::endpoint made_up(make_address("127.0.0.9"), 9);
    EXPECT_EQ(QTX::io::socket_owner(made_up, nowhere), std::nullopt);
    EXPECT_EQ(QTX::io::socket_owner_by_proc(made_up, nowhere), std::nullopt);
}

TEST(PeerOwner, TellsPeersOfThisMachineFromOthers) {
    const struct {
        const char* peer;
        const char* ours;
        bool local;
    } cases[] = {
        {"127.0.0.1", "127.0.0.1", true},
        {"127.3.2.1", "127.0.0.1", true},
        {"::1", "::1", true},
        {"::ffff:127.0.0.1", "::ffff:127.0.0.1", true},
        // A program that reached one of the machine's own addresses comes from that address.
        {"192.168.1.5", "192.168.1.5", true},
        {"::ffff:192.168.1.5", "192.168.1.5", true},
        {"192.168.1.6", "192.168.1.5", false},
        // Loopback is reached from this machine only, also from another of its addresses.
        {"192.168.1.5", "127.0.0.1", true},
        {"::ffff:192.168.1.5", "::ffff:127.0.0.1", true},
        {"2001:db8::5", "::1", true},
        {"fe80::2", "fe80::1", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QTX::io::from_this_machine(make_address(c.peer), make_address(c.ours)), c.local)
            << c.peer << " to " << c.ours;
    }
}

// In a network of the test's own with two addresses and a range the machine keeps as a whole:
// the machine's addresses are its interfaces', its loopback ones and those its routes keep here
// (any program may connect from one of them), and a peer from another of them whose socket is
// gone by the time it is looked at is of this machine with no owner known, not another machine.
TEST(PeerOwner, APeerFromAnotherOwnAddressIsOfThisMachineAfterItClosed) {
    const auto failure =
        QTX::test::in_private_network({"10.9.0.1", "10.9.0.2", "10.10.0.1/24"}, [] {
            const struct {
                const char* address;
                bool own;
            } cases[] = {
                {"10.9.0.1", true},         {"10.9.0.2", true},
                {"::ffff:10.9.0.2", true},  {"10.10.0.5", true},
                {"::ffff:10.10.0.5", true}, {"127.0.0.1", true},
                {"127.8.0.1", true},        {"::1", true},
                {"10.9.0.3", false},        {"10.11.0.5", false},
                {"192.0.2.1", false},       {"::ffff:192.0.2.1", false},
                {"2001:db8::1", false},
            };
            for (const auto& c : cases) {
                EXPECT_EQ(QTX::io::is_own_address(make_address(c.address)), c.own) << c.address;
            }
            boost::asio::io_context context;
            tcp::acceptor acceptor(context, tcp::endpoint(make_address("10.9.0.1"), 0));
            for (const char* source : {"10.9.0.2", "10.10.0.5"}) {
                for (const bool closed : {false, true}) {
                    tcp::socket client(context);
                    client.open(tcp::v4());
                    client.bind(tcp::endpoint(make_address(source), 0));
                    client.connect(acceptor.local_endpoint());
                    tcp::socket accepted = acceptor.accept();
                    if (closed) {
                        client.close();
                    }
                    const auto identity = QTX::io::identify_peer(accepted.native_handle());
                    EXPECT_TRUE(identity.local) << source << " " << closed;
                    EXPECT_EQ(identity.uid,
                              closed ? std::nullopt : std::optional<uid_t>(::geteuid()))
                        << source << " " << closed;
                }
            }
        });
    if (!failure.empty()) {
        GTEST_SKIP() << failure;
    }
}

TEST(PeerUserPolicy, ServesItsOwnUserRootListedUsersAndRemotePeers) {
    const uid_t own = ::geteuid();
    const peer_user_policy only_own;
    const peer_user_policy listing(std::vector<uid_t>{1234});
    const struct {
        peer_identity peer;
        bool by_default;
        bool with_listing;
    } cases[] = {
        {{true, own}, true, true},
        {{true, 0}, true, true},
        {{true, 1234}, false, true},
        {{true, 4321}, false, false},
        // Unknown owner: refused.
        {{true, std::nullopt}, false, false},
        // Another machine: as before.
        {{false, std::nullopt}, true, true},
    };
    for (const auto& c : cases) {
        const auto label = c.peer.uid ? std::to_string(*c.peer.uid) : std::string("unknown");
        EXPECT_EQ(only_own.allows(c.peer), c.by_default) << label;
        EXPECT_EQ(listing.allows(c.peer), c.with_listing) << label;
    }
}

TEST(PeerUserPolicy, ReadsTheSettingsList) {
    const struct {
        const char* text;
        std::vector<uid_t> uids;
        std::size_t rejected;
    } cases[] = {
        {"", {}, 0},
        {"  ", {}, 0},
        {"1000", {1000}, 0},
        {"1000, 1001 1002,,", {1000, 1001, 1002}, 0},
        {"daemon, 12x, -1, 4294967295, 99999999999, 7", {7}, 5},
    };
    for (const auto& c : cases) {
        std::size_t rejected = 0;
        EXPECT_EQ(peer_user_policy::parse_list(c.text, &rejected), c.uids) << c.text;
        EXPECT_EQ(rejected, c.rejected) << c.text;
    }
}

} // namespace
