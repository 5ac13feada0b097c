// The socket calls on the real stack over loopback: TCP and UDP exchanges, select over all
// sixteen slots, non-blocking reads, end of stream and the peer's address.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qnetlib.h"
#include "sockets/slots.h"
#include "stack/stack.h"
#include "support/library_fixture.h"
#include "support/loopback_address.h"
#include "support/loopback.h"

namespace {

using qtest::local_port;
using qtest::loopback_address;

// The upper limit on each single wait in these tests. wait_readable passes it as whole seconds,
// 5000 / 1000 = 5 with no microseconds, so a value that is not a multiple of 1000 would lose its
// remainder there.
constexpr int WAIT_MS = 5000;

// Slot n lives in bit n % 16 of word n / 16: slot 5 is bit 5 of word 0, slot 21 would be bit 5 of
// word 1. n must not be negative, since it is used as an index and a shift count.
void set_bit(nl_fd_set &set, int n) {
    set.fds_bits[n / 16] = static_cast<uint16_t>(set.fds_bits[n / 16] | (1u << (n % 16)));
}

// Joins the first two words so that bit n of the result stands for slot n, which lets a whole set
// be compared with one constant. The cast comes before the shift because a uint16_t would
// otherwise be promoted to a signed int.
uint32_t mask(const nl_fd_set &set) {
    return set.fds_bits[0] | (static_cast<uint32_t>(set.fds_bits[1]) << 16);
}

// Waits through NL_SELECT until s is readable; false when the time runs out.
bool wait_readable(int16_t s) {
    nl_fd_set read_set{};
    set_bit(read_set, s);
    nl_timeval timeout{WAIT_MS / 1000, 0};
    int16_t err = 0;
    // The first argument is one past the highest slot to look at. With a single bit set, 1 is the
    // only good answer, so a time-out and a failed call both come back as false and err is
    // dropped.
    return NL_SELECT(static_cast<int16_t>(s + 1), &read_set, nullptr, nullptr, &timeout, &err) == 1;
}

// A received piece, read once the socket is readable.
std::string receive(int16_t s, int16_t size = 256) {
    // Failures are returned as text, so a failed EXPECT_EQ on the result prints the reason instead
    // of an empty string.
    if (!wait_readable(s)) return "<timed out>";
    std::string buffer(static_cast<size_t>(size), '\0');
    int16_t err = 0;
    // One read only: on a stream it returns what has arrived so far, up to size. End of stream
    // gives n = 0 and so an empty string.
    int16_t n = NL_RECV(s, buffer.data(), size, 0, &err);
    return n < 0 ? "<failed " + std::to_string(err) + ">" : buffer.substr(0, n);
}

int16_t open_socket(int16_t type) {
    int16_t err = 0;
    int16_t protocol = type == NL_SOCK_STREAM ? NL_IPPROTO_TCP : NL_IPPROTO_UDP;
    return NL_SOCKET(NL_AF_INET, type, protocol, &err);
}

// Binding to port 0 lets the system pick a free port, which the tests then learn through
// local_port. Either step failing gives -1; a socket that opened but did not bind keeps its slot
// until close_all.
int16_t bound_to_loopback(int16_t type) {
    int16_t s = open_socket(type);
    nl_sockaddr_in any_port = loopback_address(0);
    int16_t err = 0;
    if (s < 0 || NL_BIND(s, &any_port, sizeof any_port, &err) != 0) return -1;
    return s;
}

// Goes by the slot table and not by a list of opened sockets, so it also reaches those left behind
// when an ASSERT ends a test early.
void close_all() {
    int16_t err = 0;
    for (int16_t s = 0; s < SLOT_COUNT; ++s)
        if ((slot_table[s].flags & SLOT_IN_USE) != 0) NL_CLOSESOCKET(s, &err);
}

class SocketsLoopback : public qtest::LibraryTest {
  protected:
    // Runs after each test, failed ones included. Two counts must agree that nothing is left open:
    // MaxCons, which is 0 when all slots are taken, is back at SLOT_COUNT, and the real stack
    // holds no socket.
    void TearDown() override {
        close_all();
        EXPECT_EQ(MaxCons, SLOT_COUNT);
        EXPECT_EQ(real_stack_open_count(), 0);
    }
};

TEST_F(SocketsLoopback, TcpExchangeThroughListenAcceptConnect) {
    int16_t err = 0;
    int16_t listener = bound_to_loopback(NL_SOCK_STREAM);
    ASSERT_GE(listener, 0);
    ASSERT_EQ(NL_LISTEN(listener, 5, &err), 0);
    uint16_t port = local_port(listener);
    ASSERT_NE(port, 0);

    int16_t client = open_socket(NL_SOCK_STREAM);
    nl_sockaddr_in server = loopback_address(port);
    ASSERT_EQ(NL_CONNECT(client, &server, sizeof server, &err), 0);
    // A listener turns readable when a connection is waiting to be accepted, so the accept below
    // has one to take.
    ASSERT_TRUE(wait_readable(listener));
    int16_t accepted = NL_ACCEPT(listener, nullptr, nullptr, &err);
    ASSERT_GE(accepted, 0);
    EXPECT_EQ(slot_table[accepted].service, 0);

    EXPECT_EQ(NL_SEND(client, "hello", 5, 0, &err), 5);
    EXPECT_EQ(receive(accepted), "hello");
    EXPECT_EQ(NL_WRITESOCKET(accepted, "world!", 6, &err), 6);
    EXPECT_EQ(receive(client), "world!");

    nl_sockaddr_in peer{};
    int16_t length = sizeof peer;
    ASSERT_EQ(NL_GETPEERNAME(client, &peer, &length, &err), 0);
    EXPECT_EQ(peer.sin_family, NL_AF_INET);
    EXPECT_EQ(peer.sin_port, port);
    EXPECT_EQ(peer.sin_addr, htonl(INADDR_LOOPBACK));
    // The accepted side sees the port the client was given when it connected, as the client was
    // never bound explicitly.
    ASSERT_EQ(NL_GETPEERNAME(accepted, &peer, &length, &err), 0);
    EXPECT_EQ(peer.sin_port, local_port(client));
}

TEST_F(SocketsLoopback, NonBlockingReadWouldBlockThenEndOfStreamReadsZero) {
    int16_t err = 0;
    int16_t listener = bound_to_loopback(NL_SOCK_STREAM);
    ASSERT_GE(listener, 0);
    ASSERT_EQ(NL_LISTEN(listener, 1, &err), 0);
    int16_t client = open_socket(NL_SOCK_STREAM);
    nl_sockaddr_in server = loopback_address(local_port(listener));
    ASSERT_EQ(NL_CONNECT(client, &server, sizeof server, &err), 0);
    int16_t accepted = NL_ACCEPT(listener, nullptr, nullptr, &err);
    ASSERT_GE(accepted, 0);

    int16_t on = 1;
    ASSERT_GE(NL_SOCKETIOCTL(accepted, NL_IOCTL_NONBLOCK, &on, &err), 0);
    char buffer[16];
    // Cleared first, so that the value checked below can only come from this read.
    err = 0;
    EXPECT_EQ(NL_RECV(accepted, buffer, sizeof buffer, 0, &err), -1);
    EXPECT_EQ(err, NL_EWOULDBLOCK);

    // Pending input is flushed up to the empty socket.
    ASSERT_EQ(NL_SEND(client, std::string(250, 'f').data(), 250, 0, &err), 250);
    // Without this wait the flush could run before the bytes arrive and find nothing to drop.
    ASSERT_TRUE(wait_readable(accepted));
    err = 0;
    // The call reports success and still leaves the would-block code in err, so the result and the
    // error are checked separately.
    EXPECT_EQ(NL_SOCKETIOCTL(accepted, NL_IOCTL_FLUSH, nullptr, &err), 0);
    EXPECT_EQ(err, NL_EWOULDBLOCK);

    EXPECT_EQ(NL_CLOSESOCKET(client, &err), 0);
    ASSERT_TRUE(wait_readable(accepted));
    // Zero means end of stream, as against -1 for a read that would block. It also shows that the
    // flush took all 250 bytes, since any left over would be read here first.
    EXPECT_EQ(NL_RECV(accepted, buffer, sizeof buffer, 0, &err), 0);
}

TEST_F(SocketsLoopback, UdpExchangeThroughSendtoAndRecvfrom) {
    int16_t err = 0;
    int16_t receiver = bound_to_loopback(NL_SOCK_DGRAM);
    ASSERT_GE(receiver, 0);
    int16_t sender = open_socket(NL_SOCK_DGRAM);
    ASSERT_GE(sender, 0);

    nl_sockaddr_in to = loopback_address(local_port(receiver));
    EXPECT_EQ(NL_SENDTO(sender, "ping", 4, 0, &to, sizeof to, &err), 4);
    // The sender was never bound by the test; sending gives it a port, and its slot must record
    // that. Only then can local_port(sender) be compared with the source address below.
    EXPECT_NE(slot_table[sender].flags & SLOT_BOUND, 0);
    ASSERT_TRUE(wait_readable(receiver));

    char buffer[32];
    nl_sockaddr_in from{};
    int16_t from_length = sizeof from;
    ASSERT_EQ(NL_RECVFROM(receiver, buffer, sizeof buffer, 0, &from, &from_length, &err), 4);
    EXPECT_EQ(std::string(buffer, 4), "ping");
    EXPECT_EQ(from.sin_family, NL_AF_INET);
    EXPECT_EQ(from.sin_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(from.sin_port, local_port(sender));

    // The reply goes to the address just received, which proves that it can be used as a
    // destination without change.
    EXPECT_EQ(NL_SENDTO(receiver, "pong!", 5, 0, &from, sizeof from, &err), 5);
    ASSERT_TRUE(wait_readable(sender));
    ASSERT_EQ(NL_RECVFROM(sender, buffer, sizeof buffer, 0, &from, &from_length, &err), 5);
    EXPECT_EQ(std::string(buffer, 5), "pong!");
    // The second receive has overwritten from, so it now holds the receiver's address, the one the
    // first datagram was sent to.
    EXPECT_EQ(from.sin_port, to.sin_port);
}

// An address 0 of the caller's own is this host, as in BSD: the datagram reaches a socket bound
// to the loopback address, where a broadcast would not.
TEST_F(SocketsLoopback, SendtoAddressZeroIsThisHost) {
    int16_t err = 0;
    int16_t receiver = bound_to_loopback(NL_SOCK_DGRAM);
    ASSERT_GE(receiver, 0);
    int16_t sender = open_socket(NL_SOCK_DGRAM);
    nl_sockaddr_in to{NL_AF_INET, local_port(receiver), NL_INADDR_ANY, {}};
    EXPECT_EQ(NL_SENDTO(sender, "here", 4, 0, &to, sizeof to, &err), 4) << "error " << err;
    // The caller's structure must come back untouched, even though the datagram went to the
    // loopback address.
    EXPECT_EQ(to.sin_addr, NL_INADDR_ANY);
    EXPECT_EQ(receive(receiver), "here");
}

// Ends the input of a Linux socket after ten seconds unless stopped first, so that a call that
// waits on it for ever returns; stop() tells whether it had to.
class InputWatchdog {
  public:
    // The thread starts at once, so the ten seconds run from construction. The descriptor is
    // borrowed: it is shut down for input at most, not closed.
    explicit InputWatchdog(int fd) : thread_([this, fd] { watch(fd); }) {}
    ~InputWatchdog() { stop(); }
    bool stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopped_ = true;
        }
        woken_.notify_one();
        // Joining before fired_ is read means the thread has finished with it, so no lock is
        // needed. The joinable test lets the destructor call stop() again after the test has done
        // so.
        if (thread_.joinable()) thread_.join();
        return fired_;
    }

  private:
    void watch(int fd) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate covers both a wake-up without cause and a stop() that comes before the
        // wait begins. The result is false only if stopped_ is still unset after ten seconds.
        if (!woken_.wait_for(lock, std::chrono::seconds(10), [this] { return stopped_; })) {
            fired_ = true;
            // Shutting down the reading side wakes a blocked read with end of stream, while the
            // descriptor itself stays open for its owner.
            shutdown(fd, SHUT_RD);
        }
    }

    std::mutex mutex_;
    std::condition_variable woken_;
    bool stopped_ = false;
    bool fired_ = false;
    std::thread thread_;  // last, so that it starts once the rest is made
};

// The flush drops what waits on a blocking socket and returns at once: none of its reads waits.
TEST_F(SocketsLoopback, FlushOfABlockingSocketNeverWaits) {
    struct Row {
        const char *what;
        int16_t type;
        std::vector<std::string> waiting;  // what the peer sends before the flush
    };
    const Row rows[] = {
        {"stream, nothing waiting", NL_SOCK_STREAM, {}},
        {"stream, 250 bytes waiting", NL_SOCK_STREAM, {std::string(250, 'f')}},
        {"datagrams waiting", NL_SOCK_DGRAM, {"one", "two", "three"}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        int16_t err = 0;
        int16_t reader = bound_to_loopback(row.type);
        ASSERT_GE(reader, 0);
        int16_t writer = open_socket(row.type);
        nl_sockaddr_in to = loopback_address(local_port(reader));
        if (row.type == NL_SOCK_STREAM) {
            ASSERT_EQ(NL_LISTEN(reader, 1, &err), 0);
            ASSERT_EQ(NL_CONNECT(writer, &to, sizeof to, &err), 0);
            // From here on reader is the accepted connection, so the rest of the loop treats
            // streams and datagrams alike.
            int16_t listener = reader;
            reader = NL_ACCEPT(listener, nullptr, nullptr, &err);
            ASSERT_GE(reader, 0);
            NL_CLOSESOCKET(listener, &err);
        }
        for (const std::string &piece : row.waiting) {
            const auto length = static_cast<int16_t>(piece.size());
            ASSERT_EQ(row.type == NL_SOCK_STREAM
                          ? NL_SEND(writer, piece.data(), length, 0, &err)
                          : NL_SENDTO(writer, piece.data(), length, 0, &to, sizeof to, &err),
                      length);
        }
        // With nothing sent, this wait would run its full five seconds and fail.
        if (!row.waiting.empty()) {
            ASSERT_TRUE(wait_readable(reader));
        }

        // The slot's phys is the real stack's own handle and has to be turned into the Linux
        // descriptor that shutdown needs. The watchdog is made last, so that its time covers the
        // flush alone.
        InputWatchdog watchdog(real_stack_linux_fd(slot_table[reader].phys));
        err = 0;
        EXPECT_EQ(NL_SOCKETIOCTL(reader, NL_IOCTL_FLUSH, nullptr, &err), 0);
        // Stopping here also ends the thread before close_all releases the descriptor it was
        // given.
        EXPECT_FALSE(watchdog.stop()) << "the flush waited";
        EXPECT_EQ(err, NL_EWOULDBLOCK);
        if (row.type == NL_SOCK_STREAM) {
            // What was waiting is gone, and nothing else.
            ASSERT_EQ(NL_SEND(writer, "after", 5, 0, &err), 5);
            EXPECT_EQ(receive(reader), "after");
        }
        // Each row starts with an empty slot table.
        close_all();
    }
}

// A plain Linux listener stands for sixteen peers, so every slot can hold a client.
class SixteenPeers {
  public:
    SixteenPeers() {
        uint16_t port = 0;
        listener_ = qtest::listen_on_loopback(SLOT_COUNT * 2, port);
        if (listener_ < 0) ADD_FAILURE() << "listener";
        // The port arrives in host order and is kept in network order, the form nl_sockaddr_in
        // holds.
        port_ = htons(port);
    }
    ~SixteenPeers() {
        // An entry is still -1 where accept_all stopped before that client was matched.
        for (int fd : peers_)
            if (fd >= 0) close(fd);
        close(listener_);
    }
    uint16_t port() const { return port_; }

    // Accepts the sixteen connections and sorts them by the one byte each client sent first.
    bool accept_all() {
        peers_.assign(SLOT_COUNT, -1);
        for (int i = 0; i < SLOT_COUNT; ++i) {
            // Polling first bounds the wait, so a missing client makes this return false instead
            // of blocking in accept.
            pollfd p{listener_, POLLIN, 0};
            if (poll(&p, 1, WAIT_MS) != 1) return false;
            int fd = accept(listener_, nullptr, nullptr);
            std::string first = read_from(fd, 1);
            // The cast keeps a byte of 128 or more from turning negative where char is signed.
            int id = first.size() == 1 ? static_cast<unsigned char>(first[0]) : -1;
            // Rejects a missing byte, a number outside the slots and a second client with the same
            // number. The descriptor is closed here because peers_, which the destructor cleans
            // up, does not hold it yet.
            if (id < 0 || id >= SLOT_COUNT || peers_[id] != -1) {
                close(fd);
                return false;
            }
            peers_[id] = fd;
        }
        return true;
    }
    int peer(int i) const { return peers_[i]; }

    // Gathers up to n bytes over as many reads as it takes and never reads past them. The result
    // is shorter than n on a time-out, an error or end of stream; the time limit applies to each
    // poll, not to the whole.
    static std::string read_from(int fd, size_t n) {
        std::string got;
        char buffer[64];
        while (got.size() < n) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, WAIT_MS) != 1) break;
            ssize_t r = read(fd, buffer, std::min(sizeof buffer, n - got.size()));
            if (r <= 0) break;
            got.append(buffer, static_cast<size_t>(r));
        }
        return got;
    }

  private:
    int listener_ = -1;
    uint16_t port_ = 0;
    std::vector<int> peers_;
};

TEST_F(SocketsLoopback, SelectOverAllSixteenSlots) {
    SixteenPeers peers;
    int16_t err = 0;
    nl_sockaddr_in server = loopback_address(peers.port());
    for (int16_t i = 0; i < SLOT_COUNT; ++i) {
        // Slots are handed out from 0 upwards, so the socket number, the bit in the sets and the
        // byte sent as identity are all i.
        ASSERT_EQ(open_socket(NL_SOCK_STREAM), i);
        ASSERT_EQ(NL_CONNECT(i, &server, sizeof server, &err), 0) << i;
        char id = static_cast<char>(i);
        ASSERT_EQ(NL_SEND(i, &id, 1, 0, &err), 1);
    }
    EXPECT_EQ(MaxCons, 0);
    ASSERT_TRUE(peers.accept_all());

    // Nothing to read yet: a zero time-out reports nothing and leaves the set as given.
    nl_fd_set read_set{{0xffff, 0}};
    nl_timeval no_wait{0, 0};
    EXPECT_EQ(NL_SELECT(SLOT_COUNT, &read_set, nullptr, nullptr, &no_wait, &err), 0);
    // Linux select would clear the set on a time-out; here the bits stay as they were passed in.
    EXPECT_EQ(mask(read_set), 0xffffu);

    const std::vector<int> with_data = {0, 5, 9, 15};
    for (int i : with_data)
        ASSERT_EQ(write(peers.peer(i), "data", 4), 4);
    // Bits 0, 5, 9 and 15 make 0x8221.
    const uint32_t expected = (1u << 0) | (1u << 5) | (1u << 9) | (1u << 15);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
    int16_t ready = 0;
    // Select returns as soon as any socket is ready, so it may see fewer than four while data is
    // still arriving. The set is refilled on each round because a successful call leaves only the
    // ready bits in it.
    do {
        read_set = {{0xffff, 0}};
        nl_timeval timeout{1, 0};
        ready = NL_SELECT(SLOT_COUNT, &read_set, nullptr, nullptr, &timeout, &err);
    } while (ready >= 0 && ready < 4 && std::chrono::steady_clock::now() < deadline);
    ASSERT_EQ(ready, 4);
    EXPECT_EQ(mask(read_set), expected);

    // Every socket is writable; the readable ones count once.
    nl_fd_set write_set{{0xffff, 0}};
    read_set = {{0xffff, 0}};
    // Slots 0, 5, 9 and 15 are ready in both sets, yet the result is 16; counting bits as BSD does
    // would give 20.
    EXPECT_EQ(NL_SELECT(SLOT_COUNT, &read_set, &write_set, nullptr, &no_wait, &err), SLOT_COUNT);
    EXPECT_EQ(mask(read_set), expected);
    EXPECT_EQ(mask(write_set), 0xffffu);

    for (int i : with_data) {
        EXPECT_EQ(receive(static_cast<int16_t>(i)), "data");
        std::string reply = "reply " + std::to_string(i);
        EXPECT_EQ(NL_SEND(static_cast<int16_t>(i), reply.data(), static_cast<int16_t>(reply.size()),
                          0, &err),
                  static_cast<int16_t>(reply.size()));
        EXPECT_EQ(SixteenPeers::read_from(peers.peer(i), reply.size()), reply);
    }
    // Closed by hand instead of through close_all, so that the result of each close is checked.
    for (int16_t i = 0; i < SLOT_COUNT; ++i)
        EXPECT_EQ(NL_CLOSESOCKET(i, &err), 0);
    EXPECT_EQ(MaxCons, SLOT_COUNT);
}

}  // namespace
