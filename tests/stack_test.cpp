// The real stack on loopback: descriptors, BSD error numbers, select words, names and services.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "stack/stack.h"
#include "support/loopback_address.h"

namespace {

using qtest::loopback_address;

// All tests go through this one operation table, so they share its descriptor table and error
// number. Read error_number() right after the call under test, because a later failing call
// replaces it.
const stack_ops &S = *real_stack();

// The byte-order operations of the stack (the parentheses keep the libc macros of the same name
// away).
uint16_t net16(uint16_t v) {
    return (S.htons)(v);
}
uint32_t net32(uint32_t v) {
    return (S.htonl)(v);
}
uint16_t host16(uint16_t v) {
    return (S.ntohs)(v);
}

// A stack descriptor closed at the end of the test unless the test closed it itself.
class Desc {
  public:
    // The value -1 means that nothing is owned, so the result of a failed socket or accept call
    // can be wrapped directly and tested with get().
    explicit Desc(int16_t d = -1) : d_(d) {}
    // The source is left at -1, so a descriptor moved between helpers, into a Connection or into a
    // vector is still closed by one owner only.
    Desc(Desc &&o) noexcept : d_(o.release()) {}
    ~Desc() {
        // The test for a negative value matters beyond saving a call: closing -1 fails with
        // NL_EBADF, which would overwrite an error number that the test has yet to read.
        if (d_ >= 0) S.close(d_);
    }
    Desc &operator=(Desc &&o) noexcept {
        // The old descriptor is closed before the new one is taken over. Assigning an empty Desc
        // is therefore how tests close one end of a connection in the middle of a test.
        if (d_ >= 0) S.close(d_);
        d_ = o.release();
        return *this;
    }
    int16_t get() const { return d_; }
    // Gives up ownership without closing: the number stays open in the stack, and the caller must
    // close it.
    int16_t release() {
        const int16_t d = d_;
        d_ = -1;
        return d;
    }

  private:
    int16_t d_;
};

// The port the kernel gave a bound stack descriptor (host order).
uint16_t port_of(int16_t d) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    // Asks Linux directly through the underlying descriptor, so the port does not depend on the
    // stack's own address handling. If the call fails, the zeroed record makes the result 0.
    EXPECT_EQ(::getsockname(real_stack_linux_fd(d), reinterpret_cast<sockaddr *>(&sa), &len), 0);
    return ntohs(sa.sin_port);
}

// A failure is recorded but does not stop the test; the caller then holds an empty Desc.
Desc tcp() {
    Desc d(S.socket(NL_AF_INET, NL_SOCK_STREAM, 0));
    EXPECT_GE(d.get(), 0) << S.error_number();
    return d;
}

// A loopback socket bound to a port of the kernel's choosing.
Desc bound(int16_t type) {
    Desc d(S.socket(NL_AF_INET, type, 0));
    // Port 0 asks the kernel for a free port, so tests need no fixed number that another process
    // might hold. The number is read back with port_of.
    const nl_sockaddr_in any = loopback_address(0);
    EXPECT_EQ(S.bind(d.get(), &any, sizeof any), 0) << S.error_number();
    return d;
}

// Move-only, because its members are. They are destroyed in reverse order: server, then client,
// then listener.
struct Connection {
    Desc listener, client, server;
};

// A connected pair on loopback; the listener is non-blocking so that accept cannot hang.
Connection connected() {
    Connection c;
    c.listener = bound(NL_SOCK_STREAM);
    EXPECT_EQ(S.listen(c.listener.get(), 1), 0);
    EXPECT_EQ(S.fcntl(c.listener.get(), STACK_F_SETFL, STACK_O_NONBLOCK), 0);
    c.client = tcp();
    const nl_sockaddr_in to = loopback_address(net16(port_of(c.listener.get())));
    // The kernel completes the handshake into the listener's backlog without waiting for accept.
    // That lets one thread make this blocking connect first and accept afterwards.
    EXPECT_EQ(S.connect(c.client.get(), &to, sizeof to), 0) << S.error_number();
    c.server = Desc(S.accept(c.listener.get(), nullptr, nullptr));
    EXPECT_GE(c.server.get(), 0) << S.error_number();
    return c;
}

// Descriptor d is bit d of a 16-bit select word, so descriptor 3 gives 0x0008. Only 0 to 15 fit; a
// negative d must not be passed, since shifting by it is undefined.
uint16_t bit(int16_t d) {
    return static_cast<uint16_t>(1u << d);
}

// Waits up to five seconds for d to be readable.
bool readable(int16_t d) {
    uint16_t r = bit(d);
    const nl_timeval five{5, 0};
    // The first argument is one past the highest descriptor watched. Select overwrites r with the
    // ready set, so both the count and the word must agree; a timeout or an error gives false.
    return S.select(static_cast<int16_t>(d + 1), &r, nullptr, nullptr, &five) == 1 && r == bit(d);
}

TEST(RealStack, DescriptorsAreHandedOutLowestFreeFirst) {
    // Counts are compared with this baseline, so the test does not depend on the table being empty
    // when it starts.
    const int16_t before = real_stack_open_count();
    Desc a = tcp(), b = tcp(), c = tcp();
    EXPECT_EQ(b.get(), a.get() + 1);
    EXPECT_EQ(c.get(), b.get() + 1);
    EXPECT_EQ(real_stack_open_count(), before + 3);

    // Ownership is taken away from b because the test closes the number itself. Otherwise b's
    // destructor would later close whatever socket had been given the same number.
    const int16_t middle = b.release();
    const int linux_fd = real_stack_linux_fd(middle);
    EXPECT_GE(linux_fd, 0);
    // Close-on-exec keeps the Linux descriptor from being inherited by a program started with
    // exec.
    EXPECT_NE(::fcntl(linux_fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(S.close(middle), 0);
    EXPECT_EQ(real_stack_linux_fd(middle), -1);
    EXPECT_EQ(S.close(middle), -1);
    EXPECT_EQ(S.error_number(), NL_EBADF);

    // The first socket took the lowest free number and the next two followed it, so the one just
    // closed is now the lowest gap and must be reused before anything above c.
    Desc again = tcp();
    EXPECT_EQ(again.get(), middle);
    EXPECT_EQ(real_stack_open_count(), before + 3);
}

TEST(RealStack, FullTableGivesEMFILE) {
    // Holding each descriptor keeps its slot occupied; the sockets are closed together when the
    // vector goes out of scope.
    std::vector<Desc> all;
    for (;;) {
        Desc d(S.socket(NL_AF_INET, NL_SOCK_DGRAM, 0));
        if (d.get() < 0) break;
        all.push_back(std::move(d));
        // Bounds the loop: a stack that never refused would otherwise keep it running.
        ASSERT_LE(all.size(), static_cast<size_t>(STACK_MAX_DESCRIPTORS));
    }
    // The failed Desc was already destroyed on leaving the loop. Its destructor skips -1, so the
    // error of the refused socket call is still the one read here.
    EXPECT_EQ(S.error_number(), NL_EMFILE);
    EXPECT_EQ(real_stack_open_count(), STACK_MAX_DESCRIPTORS);
    // As the lowest free number is handed out first, the last success gets the top slot. Valid
    // descriptors thus run from 0 to STACK_MAX_DESCRIPTORS - 1.
    EXPECT_EQ(all.back().get(), STACK_MAX_DESCRIPTORS - 1);
}

TEST(RealStack, SocketRefusesWhatItDoesNotOffer) {
    struct Case {
        int16_t family, type, protocol, error;
    };
    // Each row has one thing wrong: the family, the type, or a protocol that belongs to the other
    // socket type. The expected error tells which check refused it.
    for (const Case &c :
         {Case{1, NL_SOCK_STREAM, 0, NL_EAFNOSUPPORT}, Case{NL_AF_INET, 3, 0, NL_ESOCKTNOSUPPORT},
          Case{NL_AF_INET, NL_SOCK_STREAM, NL_IPPROTO_UDP, NL_EPROTONOSUPPORT},
          Case{NL_AF_INET, NL_SOCK_DGRAM, NL_IPPROTO_TCP, NL_EPROTONOSUPPORT}}) {
        EXPECT_EQ(S.socket(c.family, c.type, c.protocol), -1);
        EXPECT_EQ(S.error_number(), c.error) << c.family << " " << c.type << " " << c.protocol;
    }
    // Naming the protocol that matches the type must work as well as passing 0.
    Desc tcp6(S.socket(NL_AF_INET, NL_SOCK_STREAM, NL_IPPROTO_TCP));
    Desc udp17(S.socket(NL_AF_INET, NL_SOCK_DGRAM, NL_IPPROTO_UDP));
    EXPECT_GE(tcp6.get(), 0);
    EXPECT_GE(udp17.get(), 0);
    EXPECT_EQ(S.presence_check(), 0);
}

TEST(RealStack, BadDescriptorGivesEBADF) {
    Desc freed = tcp();
    // A number that is in range but no longer open. It is released first so that the destructor
    // does not close it a second time.
    const int16_t stale = freed.release();
    S.close(stale);
    const nl_sockaddr_in a = loopback_address(net16(1));
    char buf[4] = {};
    // The three ways to be invalid: negative, in range but closed, and one past the last slot.
    for (int16_t s : {int16_t{-1}, stale, STACK_MAX_DESCRIPTORS}) {
        SCOPED_TRACE(s);
        // A braced list is evaluated in order, so the error number read after the loop over the
        // results is the one left by the final close.
        const std::vector<int16_t> results{
            S.bind(s, &a, sizeof a),
            S.connect(s, &a, sizeof a),
            S.listen(s, 1),
            S.fcntl(s, STACK_F_SETFL, STACK_O_NONBLOCK),
            S.setsockopt(s, STACK_SOL_SOCKET, STACK_SO_OOBINLINE, 1),
            S.recv(s, buf, sizeof buf, 0),
            S.send(s, buf, sizeof buf, 0),
            S.accept(s, nullptr, nullptr),
            S.close(s),
        };
        for (int16_t r : results)
            EXPECT_EQ(r, -1);
        EXPECT_EQ(S.error_number(), NL_EBADF);
    }
    // A select bit for a descriptor that is not open.
    uint16_t r = bit(stale);
    const nl_timeval zero{0, 0};
    // With 16 as the limit, every bit of the word is in range, so the stale bit must be examined
    // and not dropped. The zero timeout makes this a poll.
    EXPECT_EQ(S.select(16, &r, nullptr, nullptr, &zero), -1);
    EXPECT_EQ(S.error_number(), NL_EBADF);
}

TEST(RealStack, ConnectToClosedPortIsRefused) {
    // A bound socket that does not listen answers a connection with a reset.
    Desc closed_port = bound(NL_SOCK_STREAM);
    Desc c = tcp();
    // closed_port stays bound throughout the test, so the kernel cannot hand its port to some
    // other listener that would accept the connection.
    const nl_sockaddr_in to = loopback_address(net16(port_of(closed_port.get())));
    EXPECT_EQ(S.connect(c.get(), &to, sizeof to), -1);
    EXPECT_EQ(S.error_number(), NL_ECONNREFUSED);
}

TEST(RealStack, BindToPortInUse) {
    Desc first = bound(NL_SOCK_STREAM);
    ASSERT_EQ(S.listen(first.get(), 1), 0);
    Desc second = tcp();
    const nl_sockaddr_in same = loopback_address(net16(port_of(first.get())));
    EXPECT_EQ(S.bind(second.get(), &same, sizeof same), -1);
    EXPECT_EQ(S.error_number(), NL_EADDRINUSE);
}

TEST(RealStack, AddressRecordsAreCheckedAndFilled) {
    Desc d = tcp();
    nl_sockaddr_in a = loopback_address(0);
    // One byte short of the 16-byte record.
    EXPECT_EQ(S.bind(d.get(), &a, 15), -1);
    EXPECT_EQ(S.error_number(), NL_EINVAL);
    // The length is now right, so it is the family that gets the record refused.
    a.sin_family = 1;
    EXPECT_EQ(S.bind(d.get(), &a, sizeof a), -1);
    EXPECT_EQ(S.error_number(), NL_EAFNOSUPPORT);

    Connection c = connected();
    nl_sockaddr_in peer;
    // The fill pattern marks bytes the call does not write. It also shows that sin_zero is really
    // cleared, not merely zero beforehand.
    std::memset(&peer, 0xAB, sizeof peer);
    int16_t len = sizeof peer;
    ASSERT_EQ(S.getpeername(c.server.get(), &peer, &len), 0);
    EXPECT_EQ(len, 16);
    EXPECT_EQ(peer.sin_family, NL_AF_INET);
    EXPECT_EQ(peer.sin_addr, net32(0x7F000001));
    // The server's peer is the client, whose port the kernel chose during connect.
    EXPECT_EQ(host16(peer.sin_port), port_of(c.client.get()));
    EXPECT_EQ(std::memcmp(peer.sin_zero, "\0\0\0\0\0\0\0\0", 8), 0);

    // A short length gets only that many bytes, and says so.
    std::memset(&peer, 0xAB, sizeof peer);
    // Four bytes hold the two-byte family and the two-byte port. The address starts right after
    // them and must keep the fill pattern, 0xABABABAB.
    len = 4;
    ASSERT_EQ(S.getpeername(c.client.get(), &peer, &len), 0);
    EXPECT_EQ(len, 4);
    EXPECT_EQ(peer.sin_family, NL_AF_INET);
    EXPECT_EQ(host16(peer.sin_port), port_of(c.listener.get()));
    EXPECT_EQ(peer.sin_addr, 0xABABABABu);

    Desc lone = tcp();
    len = sizeof peer;
    EXPECT_EQ(S.getpeername(lone.get(), &peer, &len), -1);
    EXPECT_EQ(S.error_number(), NL_ENOTCONN);
}

TEST(RealStack, DatagramsCarryTheSendersRecord) {
    // The sender is bound too, so its port is known and can be compared with the one in the
    // received record.
    Desc rx = bound(NL_SOCK_DGRAM), tx = bound(NL_SOCK_DGRAM);
    const nl_sockaddr_in to = loopback_address(net16(port_of(rx.get())));
    EXPECT_EQ(S.sendto(tx.get(), "ping", 4, 0, &to, sizeof to, false), 4);
    // The receiving socket is blocking; waiting here first keeps a lost datagram from hanging
    // recvfrom.
    ASSERT_TRUE(readable(rx.get()));
    char buf[8] = {};
    nl_sockaddr_in from{};
    int16_t len = sizeof from;
    EXPECT_EQ(S.recvfrom(rx.get(), buf, sizeof buf, 0, &from, &len), 4);
    EXPECT_EQ(std::string(buf, 4), "ping");
    EXPECT_EQ(len, 16);
    EXPECT_EQ(from.sin_family, NL_AF_INET);
    EXPECT_EQ(host16(from.sin_port), port_of(tx.get()));
    EXPECT_EQ(from.sin_addr, net32(0x7F000001));

    // Two bad lengths, each with everything else valid: a record of 8 bytes instead of 16, then a
    // negative data length.
    EXPECT_EQ(S.sendto(tx.get(), "x", 1, 0, &to, 8, false), -1);
    EXPECT_EQ(S.error_number(), NL_EINVAL);
    EXPECT_EQ(S.sendto(tx.get(), "x", -1, 0, &to, sizeof to, false), -1);
    EXPECT_EQ(S.error_number(), NL_EINVAL);
}

// The bytes waiting: a stream's exactly; of a datagram socket never fewer than its datagrams
// hold, where Linux's own count gives the next one only. A listening socket has none to count.
TEST(RealStack, InputWaitingCountsTheBytesToRead) {
    Connection c = connected();
    EXPECT_EQ(S.input_waiting(c.server.get()), 0);
    ASSERT_EQ(S.send(c.client.get(), "hello", 5, 0), 5);
    ASSERT_TRUE(readable(c.server.get()));
    EXPECT_EQ(S.input_waiting(c.server.get()), 5);
    EXPECT_EQ(S.input_waiting(c.listener.get()), -1);
    EXPECT_EQ(S.error_number(), NL_EINVAL);

    Desc rx = bound(NL_SOCK_DGRAM), tx = bound(NL_SOCK_DGRAM);
    const nl_sockaddr_in to = loopback_address(net16(port_of(rx.get())));
    EXPECT_EQ(S.input_waiting(rx.get()), 0);
    for (const char *datagram : {"one", "two", "six"})
        ASSERT_EQ(S.sendto(tx.get(), datagram, 3, 0, &to, sizeof to, false), 3);
    ASSERT_TRUE(readable(rx.get()));
    // Three datagrams of 3 bytes hold 9 bytes. A larger count is allowed, a smaller one is not.
    EXPECT_GE(S.input_waiting(rx.get()), 9);
    char buf[8];
    // Each receive returns one datagram: 3 bytes every time, although the buffer has room for 8.
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(S.recv(rx.get(), buf, sizeof buf, 0), 3);
    EXPECT_EQ(S.input_waiting(rx.get()), 0);
}

// The options the stack offers reach the Linux socket; any other is refused.
TEST(RealStack, SocketOptions) {
    Desc s = tcp();
    // The values are read back from the Linux socket itself, so a stack that accepted an option
    // without passing it on would fail.
    const int fd = real_stack_linux_fd(s.get());
    struct Option {
        int16_t level, option;
        int linux_level, linux_option;
    };
    for (const Option o :
         {Option{STACK_SOL_SOCKET, STACK_SO_OOBINLINE, SOL_SOCKET, SO_OOBINLINE},
          Option{STACK_IPPROTO_TCP, STACK_TCP_NODELAY, IPPROTO_TCP, TCP_NODELAY},
          Option{STACK_IPPROTO_TCP, STACK_TCP_QUICKACK, IPPROTO_TCP, TCP_QUICKACK}}) {
        SCOPED_TRACE(o.option);
        // Setting both on and off means that an option left at its default cannot pass.
        for (int16_t value : {int16_t{1}, int16_t{0}}) {
            EXPECT_EQ(S.setsockopt(s.get(), o.level, o.option, value), 0);
            int on = -1;
            socklen_t length = sizeof on;
            ASSERT_EQ(getsockopt(fd, o.linux_level, o.linux_option, &on, &length), 0);
            EXPECT_EQ(on != 0, value != 0);
        }
    }
    // An option is valid only at its own level: a TCP option at socket level is refused, and so is
    // the reverse below.
    EXPECT_EQ(S.setsockopt(s.get(), STACK_SOL_SOCKET, STACK_TCP_NODELAY, 1), -1);
    EXPECT_EQ(S.error_number(), NL_ENOPROTOOPT);
    EXPECT_EQ(S.setsockopt(s.get(), STACK_IPPROTO_TCP, STACK_SO_KEEPALIVE, 1), -1);
    EXPECT_EQ(S.error_number(), NL_ENOPROTOOPT);
}

// The keepalive's times and count reach Linux as they are, the limit on unacknowledged data in
// milliseconds (so that a 16-bit value holds hours); a negative one is refused.
TEST(RealStack, SocketOptionsWithValues) {
    Desc s = tcp();
    const int fd = real_stack_linux_fd(s.get());
    struct Option {
        int16_t level, option;
        int linux_level, linux_option;
        int16_t value;
        int linux_value;
    };
    // Keepalive is a switch, so 7 is read back as 1. The user timeout is given in seconds and
    // multiplied by 1000: 32767 becomes 32767000, which no longer fits in 16 bits. For the idle
    // time, 32767 is both the largest 16-bit value and the largest that Linux accepts.
    for (const Option o : {
             Option{STACK_SOL_SOCKET, STACK_SO_KEEPALIVE, SOL_SOCKET, SO_KEEPALIVE, 7, 1},
             Option{STACK_IPPROTO_TCP, STACK_TCP_KEEPIDLE, IPPROTO_TCP, TCP_KEEPIDLE, 32767, 32767},
             Option{STACK_IPPROTO_TCP, STACK_TCP_KEEPINTVL, IPPROTO_TCP, TCP_KEEPINTVL, 15, 15},
             Option{STACK_IPPROTO_TCP, STACK_TCP_KEEPCNT, IPPROTO_TCP, TCP_KEEPCNT, 4, 4},
             Option{STACK_IPPROTO_TCP, STACK_TCP_USER_TIMEOUT, IPPROTO_TCP, TCP_USER_TIMEOUT, 32767,
                    32767000},
         }) {
        SCOPED_TRACE(o.option);
        EXPECT_EQ(S.setsockopt(s.get(), o.level, o.option, o.value), 0);
        int value = -1;
        socklen_t length = sizeof value;
        ASSERT_EQ(getsockopt(fd, o.linux_level, o.linux_option, &value, &length), 0);
        EXPECT_EQ(value, o.linux_value);
    }
    EXPECT_EQ(S.setsockopt(s.get(), STACK_IPPROTO_TCP, STACK_TCP_USER_TIMEOUT, -1), -1);
    EXPECT_EQ(S.error_number(), NL_EINVAL);
}

TEST(RealStack, NonBlockingSocketsReportWouldBlock) {
    Connection c = connected();
    // Flags of 0 would mean a return to blocking mode, which the stack refuses.
    EXPECT_EQ(S.fcntl(c.client.get(), STACK_F_SETFL, 0), -1);
    EXPECT_EQ(S.error_number(), NL_EINVAL);
    ASSERT_EQ(S.fcntl(c.client.get(), STACK_F_SETFL, STACK_O_NONBLOCK), 0);
    char buf[16];
    EXPECT_EQ(S.recv(c.client.get(), buf, sizeof buf, 0), -1);
    EXPECT_EQ(S.error_number(), NL_EWOULDBLOCK);
    // connected() made the listener non-blocking and already accepted its only connection, so none
    // is waiting.
    EXPECT_EQ(S.accept(c.listener.get(), nullptr, nullptr), -1);
    EXPECT_EQ(S.error_number(), NL_EWOULDBLOCK);

    // A non-blocking connect is under way, and select tells when it is done.
    Desc late = tcp();
    ASSERT_EQ(S.fcntl(late.get(), STACK_F_SETFL, STACK_O_NONBLOCK), 0);
    const nl_sockaddr_in to = loopback_address(net16(port_of(c.listener.get())));
    const int16_t r = S.connect(late.get(), &to, sizeof to);
    // On loopback the connect may also finish at once, so both outcomes are accepted. The select
    // is needed only while it is still in progress.
    if (r != 0) {
        EXPECT_EQ(S.error_number(), NL_EINPROGRESS);
        uint16_t w = bit(late.get());
        const nl_timeval five{5, 0};
        // The descriptor is watched for writing, since that is how a finished connect shows.
        EXPECT_EQ(S.select(static_cast<int16_t>(late.get() + 1), nullptr, &w, nullptr, &five), 1);
        EXPECT_EQ(w, bit(late.get()));
    }
    // Sending works although nobody has accepted this connection: it is established in the
    // listener's backlog.
    EXPECT_EQ(S.send(late.get(), "x", 1, 0), 1);
}

TEST(RealStack, SelectWordsNameTheReadyDescriptors) {
    Connection one = connected(), two = connected();
    const int16_t a = one.client.get(), b = two.client.get();
    const auto nfds = static_cast<int16_t>(std::max(a, b) + 1);
    // 20000 microseconds, or 20 ms. It is used where nothing should become ready, so the full wait
    // is spent.
    const nl_timeval short_wait{0, 20000};

    // On a timeout select must clear the words it was given, not leave the requested bits in
    // place.
    uint16_t r = bit(a) | bit(b), w = 0, e = bit(a) | bit(b);
    EXPECT_EQ(S.select(nfds, &r, &w, &e, &short_wait), 0);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(e, 0);

    ASSERT_EQ(S.send(two.server.get(), "x", 1, 0), 1);
    r = bit(a) | bit(b);
    const nl_timeval five{5, 0};
    EXPECT_EQ(S.select(nfds, &r, nullptr, nullptr, &five), 1);
    EXPECT_EQ(r, bit(b));

    // Ready in two sets counts twice; bits at or above nfds are dropped.
    r = bit(a) | bit(b);
    w = bit(b);
    // The byte sent above is still unread, so b is ready for reading and also for writing: 1 + 1 =
    // 2, though only one descriptor is involved.
    EXPECT_EQ(S.select(nfds, &r, &w, nullptr, &five), 2);
    EXPECT_EQ(r, bit(b));
    EXPECT_EQ(w, bit(b));
    r = bit(b);
    // With b as the limit, only descriptors 0 to b - 1 are watched. Bit b is ignored even though
    // data waits there, and it is cleared from the result.
    EXPECT_EQ(S.select(b, &r, nullptr, nullptr, &short_wait), 0);
    EXPECT_EQ(r, 0);

    // A peer that closed makes the descriptor readable; recv then reads the end of stream.
    two.server = Desc();
    char buf[4];
    ASSERT_TRUE(readable(b));
    // The byte sent before the close is still queued and comes first; only the next receive
    // returns 0.
    EXPECT_EQ(S.recv(b, buf, sizeof buf, 0), 1);
    ASSERT_TRUE(readable(b));
    EXPECT_EQ(S.recv(b, buf, sizeof buf, 0), 0);

    const nl_timeval negative{-1, 0};
    EXPECT_EQ(S.select(nfds, nullptr, nullptr, nullptr, &negative), -1);
    EXPECT_EQ(S.error_number(), NL_EINVAL);
}

TEST(RealStack, SendToClosedPeerGivesEPIPEWithoutSignal) {
    std::signal(SIGPIPE, SIG_DFL);  // a signal would end the test process
    Connection c = connected();
    c.server = Desc();
    int16_t r = 0;
    // The deadline ends the loop if no send ever fails; r is then still 4 and the checks below
    // report it.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The first bytes still leave; the peer's reset makes a later send fail.
    while ((r = S.send(c.client.get(), "data", 4, 0)) == 4 &&
           std::chrono::steady_clock::now() < give_up) {
        // Gives the reset time to arrive and keeps the loop from filling the send buffer.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(r, -1);
    EXPECT_EQ(S.error_number(), NL_EPIPE);
}

// The data calls take the BSD flags: 2 peeks, leaving the bytes queued, 0x80 never waits; a bit
// the stack does not know is refused rather than dropped.
TEST(RealStack, DataCallsTakeTheBsdFlagsAndRefuseOthers) {
    Connection c = connected();
    // Non-blocking, so a receive on an empty queue returns an error instead of hanging the test.
    ASSERT_EQ(S.fcntl(c.server.get(), STACK_F_SETFL, STACK_O_NONBLOCK), 0);
    ASSERT_EQ(S.send(c.client.get(), "ab", 2, 0), 2);
    ASSERT_TRUE(readable(c.server.get()));
    char buf[4] = {};
    EXPECT_EQ(S.recv(c.server.get(), buf, sizeof buf, 2), 2);
    // The same two bytes again, which shows that the peek did not consume them.
    EXPECT_EQ(S.recv(c.server.get(), buf, sizeof buf, 0), 2);
    EXPECT_EQ(std::string(buf, 2), "ab");
    // The client is blocking, and a receive that must not wait returns at once.
    EXPECT_EQ(S.recv(c.client.get(), buf, sizeof buf, STACK_MSG_DONTWAIT), -1);
    EXPECT_EQ(S.error_number(), NL_EWOULDBLOCK);
    // The server's queue is empty by now, so a receive that ignored the unknown bit would report
    // NL_EWOULDBLOCK. NL_EOPNOTSUPP shows that the flags are checked first.
    for (int16_t flags : {int16_t{8}, int16_t{0x100}}) {
        EXPECT_EQ(S.recv(c.server.get(), buf, sizeof buf, flags), -1);
        EXPECT_EQ(S.error_number(), NL_EOPNOTSUPP);
        EXPECT_EQ(S.send(c.client.get(), "x", 1, flags), -1);
        EXPECT_EQ(S.error_number(), NL_EOPNOTSUPP);
    }
}

TEST(RealStack, HostLookupsGiveTheStackEntry) {
    const stack_hostent *h = S.gethostbyname("localhost");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->h_addrtype, NL_AF_INET);
    EXPECT_EQ(h->h_length, 4);
    EXPECT_EQ(std::memcmp(h->h_addr, "\x7f\x00\x00\x01", 4), 0);
    ASSERT_NE(h->h_aliases, nullptr);

    // For a dotted address the text itself becomes the name, and the alias list is present but
    // empty.
    h = S.gethostbyname("10.1.2.3");
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(h->h_name, "10.1.2.3");
    EXPECT_EQ(std::memcmp(h->h_addr, "\x0a\x01\x02\x03", 4), 0);
    EXPECT_EQ(h->h_aliases[0], nullptr);

    // Shortened and odd numeric forms are left to the library's own parser.
    for (const char *text : {"127.1", "0x7f.0.0.1", "012.0.0.1", "-2", "10.1.2.3 ", "10 .1", ""}) {
        EXPECT_EQ(S.gethostbyname(text), nullptr) << text;
        EXPECT_EQ(S.error_number(), NL_HOST_NOT_FOUND) << text;
    }

    h = S.gethostbyaddr("\x7f\x00\x00\x01", 4, NL_AF_INET);
    ASSERT_NE(h, nullptr);
    EXPECT_GT(std::strlen(h->h_name), 0u);
    EXPECT_EQ(std::memcmp(h->h_addr, "\x7f\x00\x00\x01", 4), 0);
    // The address length and the family are checked separately, each with its own error.
    EXPECT_EQ(S.gethostbyaddr("\x7f\x00\x00", 3, NL_AF_INET), nullptr);
    EXPECT_EQ(S.error_number(), NL_EINVAL);
    EXPECT_EQ(S.gethostbyaddr("\x7f\x00\x00\x01", 4, 1), nullptr);
    EXPECT_EQ(S.error_number(), NL_EAFNOSUPPORT);
}

TEST(RealStack, HostNameIsCutToTheBuffer) {
    char full[256];
    ASSERT_EQ(S.gethostname(full, sizeof full), 0);
    // The cut below keeps two characters, so the full name must have at least that many.
    ASSERT_GT(std::strlen(full), 1u);
    // Filled with x so that a missing terminator would show. Three bytes leave room for two
    // characters and the final zero.
    char cut[3] = {'x', 'x', 'x'};
    ASSERT_EQ(S.gethostname(cut, sizeof cut), 0);
    EXPECT_EQ(std::string(cut), std::string(full, 2));
    // With no room even for the terminator, the call must fail.
    EXPECT_EQ(S.gethostname(cut, 0), -1);
}

TEST(RealStack, ServicesComeFromTheSystemDatabase) {
    const stack_servent *telnet = S.getservbyname("telnet", "tcp");
    ASSERT_NE(telnet, nullptr);
    // The entry holds its port in network byte order, hence the conversion of the expected value.
    EXPECT_EQ(telnet->s_port, net16(23));
    // A null protocol leaves the protocol open, so the name alone decides.
    const stack_servent *login = S.getservbyname("login", nullptr);
    ASSERT_NE(login, nullptr);
    EXPECT_EQ(login->s_port, net16(513));
    ASSERT_EQ(S.close(-1), -1);  // leaves EBADF, which the failed lookup must replace
    EXPECT_EQ(S.getservbyname("no-such-service", "tcp"), nullptr);
    EXPECT_EQ(S.error_number(), NL_ENOENT);
}

TEST(RealStack, OwnServicesFileComesBeforeTheSystemDatabase) {
    // Must be a writable array: mkdtemp replaces the X characters in place with the name it
    // creates.
    char dir[] = "/tmp/qnetlib-services-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/services";
    FILE *f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // Besides a plain entry, the rows cover a comment line, an alias with a trailing comment, a
    // port above the 16-bit limit of 65535, and digits used as name and alias.
    std::fputs(
        "# test services\n"
        "telnet   4242/tcp\n"
        "bad      70000/tcp\n"
        "demo     7000/udp   other-name  # a comment\n"
        "2000     4243/tcp   4244\n",
        f);
    // Closing flushes the buffered text, so it must come before the first lookup that reads the
    // file.
    std::fclose(f);
    setenv("QNETLIB_SERVICES", path.c_str(), 1);

    // The last two rows: digits name no service (names hold a letter), so the file's line named
    // by digits is never taken for one.
    struct Case {
        const char *name, *proto;
        uint16_t port;  // 0: not found
    } cases[] = {
        {"telnet", "tcp", 4242},       {"telnet", nullptr, 4242}, {"telnet", "udp", 0},
        {"other-name", nullptr, 7000}, {"demo", "tcp", 0},        {"bad", "tcp", 0},
        {"login", "tcp", 513},         {"2000", "tcp", 0},        {"4244", nullptr, 0},
    };
    // telnet gives 4242 from the file, not the 23 of the system database, and other-name reaches
    // demo's 7000 through the alias. demo with tcp fails because its line says udp. login is
    // absent from the file, so the lookup falls through to the system's 513.
    for (const Case &c : cases) {
        const stack_servent *entry = S.getservbyname(c.name, c.proto);
        if (c.port == 0) {
            EXPECT_EQ(entry, nullptr) << c.name;
            EXPECT_EQ(S.error_number(), NL_ENOENT) << c.name;
        } else {
            ASSERT_NE(entry, nullptr) << c.name;
            EXPECT_EQ(entry->s_port, net16(c.port)) << c.name;
        }
    }
    // Removed so that later lookups in this process no longer use the temporary file.
    unsetenv("QNETLIB_SERVICES");
    std::remove(path.c_str());
    rmdir(dir);
}

}  // namespace
