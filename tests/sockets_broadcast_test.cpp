// The limited broadcast on the real stack, between two network namespaces joined by a veth pair:
// it must leave the sending host, not come back to it, and without a route it cannot leave.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "qnetlib.h"
#include "support/library_fixture.h"
#include "support/veth_pair.h"

namespace {

constexpr uint16_t PORT = 47123;

// A datagram socket bound to any address at PORT; -1 when that fails.
int udp_listener() {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(PORT);
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&any), sizeof any) == 0) return fd;
    if (fd >= 0) close(fd);
    return -1;
}

// What arrives within five seconds, and from where; "" when nothing does.
std::string receive(int fd, std::string &from) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) return "";
    char buffer[64];
    sockaddr_in sender{};
    socklen_t length = sizeof sender;
    const ssize_t n = recvfrom(fd, buffer, sizeof buffer, MSG_DONTWAIT,
                               reinterpret_cast<sockaddr *>(&sender), &length);
    if (n <= 0) return "";
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &sender.sin_addr, text, sizeof text);
    from = text;
    return std::string(buffer, static_cast<size_t>(n));
}

// NL_SENDTO to 255.255.255.255 keeps 0 in the caller's record, and the datagram reaches the
// other side of the link: sent to 0.0.0.0 it would have stayed on the sending host.
TEST(SocketsBroadcast, LimitedBroadcastLeavesTheHost) {
    qtest::VethPair link;
    if (!link.ready()) GTEST_SKIP() << link.why();
    qtest::Library lib;
    int peer = -1;
    ASSERT_TRUE(link.run_in(qtest::VethPair::B, [&] { peer = udp_listener(); }));
    ASSERT_GE(peer, 0);

    nl_sockaddr_in to{NL_AF_INET, htons(PORT), 0xFFFFFFFFu, {}};
    int16_t s = -1, sent = -1, err = 0;
    ASSERT_TRUE(link.run_in(qtest::VethPair::A, [&] {
        s = NL_SOCKET(NL_AF_INET, NL_SOCK_DGRAM, 0, &err);
        sent = NL_SENDTO(s, "hello all", 9, 0, &to, sizeof to, &err);
    }));
    ASSERT_GE(s, 0);
    EXPECT_EQ(sent, 9) << "error " << err;
    EXPECT_EQ(to.sin_addr, 0u);

    std::string from;
    EXPECT_EQ(receive(peer, from), "hello all");
    EXPECT_EQ(from, qtest::VethPair::ADDRESS_A);
    NL_CLOSESOCKET(s, &err);
    close(peer);
}

// Side B has no route that takes the limited broadcast: the send fails with ENETUNREACH, and the
// caller's record keeps 0 all the same.
TEST(SocketsBroadcast, LimitedBroadcastWithoutARouteIsUnreachable) {
    qtest::VethPair link;
    if (!link.ready()) GTEST_SKIP() << link.why();
    qtest::Library lib;
    nl_sockaddr_in to{NL_AF_INET, htons(PORT), 0xFFFFFFFFu, {}};
    int16_t s = -1, sent = 0, err = 0;
    ASSERT_TRUE(link.run_in(qtest::VethPair::B, [&] {
        s = NL_SOCKET(NL_AF_INET, NL_SOCK_DGRAM, 0, &err);
        sent = NL_SENDTO(s, "hello all", 9, 0, &to, sizeof to, &err);
    }));
    ASSERT_GE(s, 0);
    EXPECT_EQ(sent, -1);
    EXPECT_EQ(err, NL_ENETUNREACH);
    EXPECT_EQ(to.sin_addr, 0u);
    NL_CLOSESOCKET(s, &err);
}

}  // namespace
