// Hostile arguments to every exported call, on the real stack over loopback: each row's result
// and error word, with no slot or descriptor left behind and no live descriptor touched.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/dialog/dialog.h"
#include "qnetlib.h"
#include "sessions/sessions.h"
#include "sockets/slots.h"
#include "stack/stack.h"
#include "support/library_fixture.h"
#include "support/loopback.h"
#include "support/sessions_servers.h"

namespace {

using namespace std::string_literals;

// Every row's error word is set to this value before the call, so finding it afterwards shows that
// the call wrote no error. It must differ from the error numbers the rows expect, or a written
// error could pass for silence.
constexpr int16_t UNTOUCHED = 777;
// Upper bound in milliseconds on waiting for a connection, so a test whose connect went astray
// fails instead of hanging.
constexpr int WAIT_MS = 5000;

// The fixture gives this as the alias of localhost. NL_GETHOSTNAME is then expected to return its
// first 64 characters in a 65-byte buffer.
const std::string LONG_LOCAL_NAME(1000, 'L');
const std::string ALIASED_64(64, 'h');  // a 64-character name with an alias to loopback
// An alias of 1000 characters that no name server is asked about: numeric parts only.
const std::string LONG_ALIAS = [] {
    // Each pass adds two characters and 1000 is even, so the loop stops at exactly 1000
    // characters, 500 times "1.". The trace line expected in NamesAndBuffers names that length, so
    // a change here must be made there too.
    std::string s;
    while (s.size() < 1000)
        s += "1.";
    return s;
}();

// One hostile call: what it gives back and what it leaves in the error word (UNTOUCHED: nothing).
struct Row {
    // Shown with each failure through SCOPED_TRACE. Rows run in a loop from one source line, so
    // this text is what tells them apart.
    std::string what;
    // The result is widened to long so that one row type serves calls returning small negative
    // codes and calls returning unsigned values. On 64-bit Linux 0xFFFFFFFF from NL_NTOHL stays
    // positive and is not confused with -1.
    std::function<long(int16_t *err)> call;
    // Lambdas that check more than the return value give -99 when the extra check fails. No row
    // expects -99, so such a failure always shows up as a wrong result.
    long result;
    int16_t err;
};

// The value held by these bytes, first byte first in memory: network order on any machine.
template <typename T>
T in_memory(std::initializer_list<uint8_t> bytes) {
    // The list must hold at least sizeof(T) bytes, because the copy takes that many whatever the
    // list's length. For a uint16_t the bytes {1, 2} give 0x0201 on a little-endian machine and
    // 0x0102 on a big-endian one.
    T value;
    std::memcpy(&value, bytes.begin(), sizeof value);
    return value;
}

// A loopback listener of raw sockets; the library's sockets connect to it.
class RawListener {
  public:
    // A throw from here skips the destructor, so close() is never called with the failed
    // descriptor. The test then fails at construction, before any row can run against a missing
    // listener.
    RawListener() {
        fd_ = qtest::listen_on_loopback(64, port_);
        if (fd_ < 0) throw std::runtime_error("cannot listen on loopback");
    }
    ~RawListener() { close(fd_); }
    RawListener(const RawListener &) = delete;
    RawListener &operator=(const RawListener &) = delete;

    uint16_t port() const { return port_; }
    // Port and address are stored in network byte order, as the library's calls take them. Fields
    // not set here are zero.
    nl_sockaddr_in address() const {
        nl_sockaddr_in a{};
        a.sin_family = NL_AF_INET;
        a.sin_port = htons(port_);
        a.sin_addr = htonl(INADDR_LOOPBACK);
        return a;
    }
    // The next connection, or -1 when none comes in time.
    int accept_one() const {
        // A pending connection makes a listening socket readable, so the poll bounds the wait and
        // the accept after it finds a connection. A time-out (0) and a poll error (-1) both end as
        // -1. The descriptor returned belongs to the caller, who must close it.
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, WAIT_MS) != 1) return -1;
        return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    }

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// True only for an open connection with no data. A closed peer makes recv return 0, which gives
// false, so this check also catches a call that wrongly closed the connection. A byte that is
// waiting gets consumed by the check.
bool nothing_to_read(int fd) {
    char c;
    return recv(fd, &c, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
}

// On a bad descriptor fcntl returns -1, which has every bit set, so the answer is true.
// EXPECT_FALSE on this therefore also fails when the descriptor has been closed.
bool nonblocking(int fd) {
    return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0;
}

// Sets are arrays of 16-bit words: socket 7 is bit 7 of word 0 (0x80), socket 16 is bit 0 of word
// 1. Numbers must be non-negative and within the array, since nothing is checked here; callers
// filter out the others first.
nl_fd_set set_of(std::initializer_list<int> sockets) {
    nl_fd_set set{};
    for (int s : sockets)
        set.fds_bits[s / 16] = static_cast<uint16_t>(set.fds_bits[s / 16] | (1u << (s % 16)));
    return set;
}

// Each test gets its own library set-up and listener. Rows of a test run in order on shared
// sockets, and some rely on what an earlier row left, so rows cannot be reordered freely.
class HostileBadInput : public ::testing::Test {
  protected:
    // The aliases cover three cases: a local host name far over the 64-character limit, a name of
    // exactly 64 characters that resolves to loopback, and a short name whose alias is too long to
    // be used.
    HostileBadInput()
        : lib("[AliasList]\r\nlocalhost=" + LONG_LOCAL_NAME + "\r\n" + ALIASED_64 +
              "=127.0.0.1\r\nlongalias=" + LONG_ALIAS + "\r\n") {
        // The profile that the NL_OPENCOMS rows name as TERM.INI with section rlogin. That section
        // must exist even though it sets nothing.
        lib.write_file("TERM.INI", "[rlogin]\n[telnet]\nNetworkService=2\n");
    }

    // Runs the rows; none may take a slot or a descriptor and keep it.
    void run(const std::vector<Row> &rows) {
        // Both counts are taken once, before the first row, so whatever the test opened beforehand
        // belongs to the baseline. A row may open a socket as long as it closes it before
        // returning. After a row that leaks, the rows that follow fail as well, so the first
        // failure is the one to look at.
        const int16_t free_slots = MaxCons;
        const int16_t descriptors = real_stack_open_count();
        for (const Row &row : rows) {
            SCOPED_TRACE(row.what);
            // Set again for each row, so an error written by one row cannot satisfy the next.
            int16_t err = UNTOUCHED;
            // The call runs here, and the checks below look at what it left. EXPECT rather than
            // ASSERT lets the remaining rows run after a failure.
            EXPECT_EQ(row.call(&err), row.result);
            EXPECT_EQ(err, row.err);
            EXPECT_EQ(MaxCons, free_slots);
            EXPECT_EQ(real_stack_open_count(), descriptors);
            ++rows_run;
        }
    }

    // A stream socket of the library connected to the listener; peer is the accepted end.
    int16_t connected(int &peer) {
        // NL_CONNECT can finish before accept_one is called, because the kernel completes the
        // handshake for a listening socket; that is why one thread can play both ends. On a failed
        // connect the slot stays taken until TearDown. On a failed accept the socket is still
        // returned and peer is -1, so callers that need the peer must check it.
        int16_t err = 0;
        int16_t s = NL_SOCKET(NL_AF_INET, NL_SOCK_STREAM, NL_IPPROTO_TCP, &err);
        nl_sockaddr_in to = listener.address();
        if (s < 0 || NL_CONNECT(s, &to, sizeof to, &err) != 0) return -1;
        peer = listener.accept_one();
        return s;
    }

    // With nonblock set, a receive with nothing waiting returns NL_EWOULDBLOCK instead of stopping
    // the test. A failed NL_SOCKET gives its negative result back unchanged.
    int16_t make(int16_t type, bool nonblock) {
        int16_t err = 0;
        int16_t s = NL_SOCKET(NL_AF_INET, type, 0, &err);
        int16_t one = 1;
        if (s >= 0 && nonblock) NL_SOCKETIOCTL(s, NL_IOCTL_NONBLOCK, &one, &err);
        return s;
    }

    // Closing every slot still in use lets a test leave its library sockets open. The counts must
    // then be back at their starting values: all SLOT_COUNT slots free and no descriptor open in
    // the stack. A descriptor taken straight from real_stack() has no slot and is not found by
    // this loop, so the test that opened it must close it.
    void TearDown() override {
        for (int16_t s = 0; s < SLOT_COUNT; ++s) {
            int16_t err = 0;
            if ((slot_table[s].flags & SLOT_IN_USE) != 0) NL_CLOSESOCKET(s, &err);
        }
        EXPECT_EQ(MaxCons, SLOT_COUNT);
        EXPECT_EQ(real_stack_open_count(), 0);
        std::printf("bad input: %d rows\n", rows_run);
    }

    qtest::Library lib;
    RawListener listener;
    int rows_run = 0;
};

// Logical sockets outside the table, and free slots whose last physical socket is now another
// live descriptor: every call refuses them with EBADF (NL_SETSOCKOPT, which refuses every call,
// with ENOPROTOOPT) and never reaches that descriptor.
TEST_F(HostileBadInput, LogicalSocketsOutsideTheTableOrFree) {
    // Two live connections serve as bait: the session in slot 0, and a descriptor opened outside
    // the slot table. A call that trusted the physical number of a free slot would act on one of
    // them, and the checks after the run would see it.
    int peer = -1;
    const int16_t c = connected(peer);
    ASSERT_EQ(c, 0);
    ASSERT_GE(peer, 0);
    // Slot 1 is freed with physical socket 1, which then goes to a descriptor of someone else.
    const int16_t gone = make(NL_SOCK_STREAM, false);
    // Closing frees the slot but leaves its old physical number in the table. The stack hands the
    // same number to the next socket it opens, so the slot now points at a descriptor it does not
    // own.
    int16_t err = 0;
    ASSERT_EQ(NL_CLOSESOCKET(gone, &err), 0);
    const int16_t foreign = real_stack()->socket(NL_AF_INET, NL_SOCK_STREAM, NL_IPPROTO_TCP);
    // Without this match the freed slot would point at nothing live, and the rows would pass
    // without testing anything.
    ASSERT_EQ(foreign, slot_table[gone].phys);
    const int16_t never_used = 5;
    // A slot that was never opened holds the same physical number as the live session in slot 0.
    // Only the check that the slot is in use keeps a call on slot 5 away from that session.
    ASSERT_EQ(slot_table[never_used].phys, slot_table[c].phys);

    // These arguments are valid, so the socket number is the only thing wrong with a call. A call
    // that got through would also leave a trace: the "x" would reach the peer, and the ioctl would
    // make the descriptor non-blocking.
    char buf[16];
    nl_sockaddr_in to = listener.address();
    nl_sockaddr_in record{};
    int16_t length = sizeof record;
    int16_t one = 1;
    const nl_write_vector vec[1] = {{"x", 1}};
    // The result is -1 for every call here, so an entry holds only the error word it should leave.
    // NL_CLOSESOCKET is the odd one: it returns -1 and writes no error.
    struct Call {
        const char *name;
        std::function<int16_t(int16_t s, int16_t *err)> call;
        int16_t err;
    };
    const std::vector<Call> calls = {
        {"NL_ACCEPT", [&](int16_t s, int16_t *e) { return NL_ACCEPT(s, &record, &length, e); },
         NL_EBADF},
        {"NL_LISTEN", [&](int16_t s, int16_t *e) { return NL_LISTEN(s, 5, e); }, NL_EBADF},
        {"NL_BIND", [&](int16_t s, int16_t *e) { return NL_BIND(s, &to, sizeof to, e); }, NL_EBADF},
        {"NL_CONNECT", [&](int16_t s, int16_t *e) { return NL_CONNECT(s, &to, sizeof to, e); },
         NL_EBADF},
        {"NL_SETSOCKOPT", [&](int16_t s, int16_t *e) { return NL_SETSOCKOPT(s, 1, 1, buf, 4, e); },
         NL_ENOPROTOOPT},
        {"NL_GETPEERNAME",
         [&](int16_t s, int16_t *e) { return NL_GETPEERNAME(s, &record, &length, e); }, NL_EBADF},
        {"NL_CLOSESOCKET", [&](int16_t s, int16_t *e) { return NL_CLOSESOCKET(s, e); }, UNTOUCHED},
        {"NL_READSOCKET",
         [&](int16_t s, int16_t *e) { return NL_READSOCKET(s, buf, sizeof buf, e); }, NL_EBADF},
        {"NL_WRITESOCKET", [&](int16_t s, int16_t *e) { return NL_WRITESOCKET(s, "x", 1, e); },
         NL_EBADF},
        {"NL_WRITESOCKETV", [&](int16_t s, int16_t *e) { return NL_WRITESOCKETV(s, vec, 1, e); },
         NL_EBADF},
        {"NL_SOCKETIOCTL nonblock",
         [&](int16_t s, int16_t *e) { return NL_SOCKETIOCTL(s, NL_IOCTL_NONBLOCK, &one, e); },
         NL_EBADF},
        {"NL_SOCKETIOCTL flush",
         [&](int16_t s, int16_t *e) { return NL_SOCKETIOCTL(s, NL_IOCTL_FLUSH, nullptr, e); },
         NL_EBADF},
        {"NL_RECV", [&](int16_t s, int16_t *e) { return NL_RECV(s, buf, sizeof buf, 0, e); },
         NL_EBADF},
        {"NL_SEND", [&](int16_t s, int16_t *e) { return NL_SEND(s, "x", 1, 0, e); }, NL_EBADF},
        {"NL_RECVFROM",
         [&](int16_t s, int16_t *e) {
             // Record and length are valid, so NL_EBADF can only come from the socket number.
             return NL_RECVFROM(s, buf, sizeof buf, 0, &record, &length, e);
         },
         NL_EBADF},
        {"NL_SENDTO",
         [&](int16_t s, int16_t *e) { return NL_SENDTO(s, "x", 1, 0, &to, sizeof to, e); },
         NL_EBADF},
        {"NL_SELECT",
         [&](int16_t s, int16_t *e) {
             // The set is built anew for each socket because NL_SELECT may rewrite it. With nfds
             // 32 both words of the set are looked at, and the zero time-out keeps the call from
             // waiting should it accept the socket.
             nl_fd_set reads = set_of({s});
             nl_timeval poll{0, 0};
             int16_t got = NL_SELECT(32, &reads, nullptr, nullptr, &poll, e);
             return got;
         },
         NL_EBADF},
    };
    // Seven sockets times 17 calls make 119 rows, less the three sockets that no set can hold (-1,
    // 32767 and -32768) for NL_SELECT: 116 rows.
    std::vector<Row> rows;
    // The numbers cover just below the table, just past it, the last one a set can hold, and both
    // ends of int16_t. The last two lie inside the table but are free. The braces give all of them
    // one type, which the list needs.
    for (int16_t s : {int16_t{-1}, int16_t{16}, int16_t{31}, int16_t{32767}, int16_t{-32768},
                      never_used, gone}) {
        for (const Call &call : calls) {
            // Only sockets 0 to 31 have a bit in a set.
            if (call.name == std::string("NL_SELECT") && (s < 0 || s >= 32)) continue;
            // The row keeps a reference to the entry in calls, so that vector must outlive the run
            // and must not grow once rows exist. The socket number is copied, since the loop
            // variable changes.
            rows.push_back({std::string(call.name) + " on logical socket " + std::to_string(s),
                            [&call, s](int16_t *e) { return call.call(s, e); }, -1, call.err});
        }
    }
    // The session and the foreign descriptor are already open at this point, so both are part of
    // the baseline that run() compares with.
    run(rows);

    // Neither the session's descriptor nor the foreign one was reached.
    EXPECT_TRUE(nothing_to_read(peer));
    // Would be true if an NL_IOCTL_NONBLOCK row on slot 5 had gone through to the physical socket
    // it shares with slot 0.
    EXPECT_FALSE(nonblocking(real_stack_linux_fd(slot_table[c].phys)));
    // The foreign descriptor must still be open before its flags are read, which also shows that
    // NL_CLOSESOCKET on the freed slot did not close it.
    ASSERT_GE(real_stack_linux_fd(foreign), 0);
    EXPECT_FALSE(nonblocking(real_stack_linux_fd(foreign)));
    // The session still carries data after all the refused calls, and the peer gets exactly these
    // five bytes.
    EXPECT_EQ(NL_WRITESOCKET(c, "alive", 5, &err), 5);
    char got[8] = {};
    EXPECT_EQ(recv(peer, got, sizeof got, 0), 5);
    // No slot refers to this descriptor, so TearDown would not close it and its count of open
    // descriptors would not come back to 0.
    EXPECT_EQ(real_stack()->close(foreign), 0);
    close(peer);
}

// Lengths, flags, counts, requests and records a caller can get wrong, on sockets in use.
TEST_F(HostileBadInput, LengthsCountsAndRecords) {
    // All sockets are valid here and one argument at a time is wrong. The rows share them, so each
    // socket has its own part: c is connected, u is for datagrams, t stays fresh for the refused
    // calls, and t2 to t5 each take one call that succeeds and changes their state.
    int peer = -1;
    const int16_t c = connected(peer);
    ASSERT_GE(c, 0);
    int16_t err = 0, one = 1, two = 2;
    // Several rows read from c with nothing waiting. On a blocking socket they would never return.
    ASSERT_EQ(NL_SOCKETIOCTL(c, NL_IOCTL_NONBLOCK, &one, &err), 0);
    const int16_t u = make(NL_SOCK_DGRAM, true);
    const int16_t t = make(NL_SOCK_STREAM, false);
    const int16_t t2 = make(NL_SOCK_STREAM, false);
    // Listening cannot be tried twice on one socket without the first call affecting the second,
    // so each backlog value gets a socket of its own.
    const int16_t t3 = make(NL_SOCK_STREAM, false);
    const int16_t t4 = make(NL_SOCK_STREAM, false);
    const int16_t t5 = make(NL_SOCK_STREAM, false);
    ASSERT_GE(t5, 0);

    char buf[32];
    nl_sockaddr_in to = listener.address();
    // Address and port are good and only the family is missing, so the refusal must come from the
    // family check.
    nl_sockaddr_in no_family = to;
    no_family.sin_family = 0;
    nl_sockaddr_in record{};
    int16_t length = sizeof record;
    // Port 0 lets the stack pick a free port. The port in `to` already belongs to the listener,
    // and binding to it would fail for a reason this row is not about.
    nl_sockaddr_in any_port = to;
    any_port.sin_port = 0;
    // Each odd length has its own variable because these calls can write the length back through
    // the pointer. Sharing one would let a row change the input of the next.
    int16_t negative = -1;
    int16_t zero = 0;
    int16_t huge = 32767;
    // NL_WRITESOCKETV treats a null vector, a count of zero or less and entries that are all empty
    // as nothing to send: result 0 and no error. The null pointer in the second entry is allowed
    // because its length is 0.
    const nl_write_vector empty[2] = {{"a", 0}, {nullptr, 0}};
    // The empty entry comes first, so the negative length must be found while walking the vector
    // and not only in its first entry. It is an error, unlike a negative count.
    const nl_write_vector backwards[2] = {{"a", 0}, {"bcdef", -5}};
    run({
        {"NL_RECV length -1", [&](int16_t *e) { return NL_RECV(c, buf, -1, 0, e); }, -1, NL_EINVAL},
        {"NL_RECV length -32768", [&](int16_t *e) { return NL_RECV(c, buf, -32768, 0, e); }, -1,
         NL_EINVAL},
        {"NL_RECV length 0, nothing waiting", [&](int16_t *e) { return NL_RECV(c, buf, 0, 0, e); },
         -1, NL_EWOULDBLOCK},
        {"NL_RECV unknown flags", [&](int16_t *e) { return NL_RECV(c, buf, 10, -1, e); }, -1,
         NL_EOPNOTSUPP},
        {"NL_RECV null buffer, nothing waiting",
         [&](int16_t *e) { return NL_RECV(c, nullptr, 10, 0, e); }, -1, NL_EWOULDBLOCK},
        {"NL_READSOCKET length -1", [&](int16_t *e) { return NL_READSOCKET(c, buf, -1, e); }, -1,
         NL_EINVAL},
        {"NL_SEND length -1", [&](int16_t *e) { return NL_SEND(c, "abc", -1, 0, e); }, -1,
         NL_EINVAL},
        {"NL_SEND length 0", [&](int16_t *e) { return NL_SEND(c, nullptr, 0, 0, e); }, 0,
         UNTOUCHED},
        {"NL_SEND null buffer", [&](int16_t *e) { return NL_SEND(c, nullptr, 5, 0, e); }, -1,
         NL_EFAULT},
        {"NL_SEND unknown flags", [&](int16_t *e) { return NL_SEND(c, "abc", 3, 0x100, e); }, -1,
         NL_EOPNOTSUPP},
        {"NL_WRITESOCKET length -32768",
         [&](int16_t *e) { return NL_WRITESOCKET(c, "abc", -32768, e); }, -1, NL_EINVAL},
        {"NL_WRITESOCKETV count -1", [&](int16_t *e) { return NL_WRITESOCKETV(c, empty, -1, e); },
         0, UNTOUCHED},
        {"NL_WRITESOCKETV count -32768",
         [&](int16_t *e) { return NL_WRITESOCKETV(c, empty, -32768, e); }, 0, UNTOUCHED},
        {"NL_WRITESOCKETV count 0", [&](int16_t *e) { return NL_WRITESOCKETV(c, empty, 0, e); }, 0,
         UNTOUCHED},
        {"NL_WRITESOCKETV null vector",
         [&](int16_t *e) { return NL_WRITESOCKETV(c, nullptr, 3, e); }, 0, UNTOUCHED},
        {"NL_WRITESOCKETV every entry empty",
         [&](int16_t *e) { return NL_WRITESOCKETV(c, empty, 2, e); }, 0, UNTOUCHED},
        {"NL_WRITESOCKETV entry of length -5",
         [&](int16_t *e) { return NL_WRITESOCKETV(c, backwards, 2, e); }, -1, NL_EINVAL},
        {"NL_SENDTO null record",
         [&](int16_t *e) { return NL_SENDTO(u, "x", 1, 0, nullptr, sizeof to, e); }, -1, NL_EINVAL},
        {"NL_SENDTO record length 0",
         [&](int16_t *e) { return NL_SENDTO(u, "x", 1, 0, &to, 0, e); }, -1, NL_EINVAL},
        {"NL_SENDTO record length -1",
         [&](int16_t *e) { return NL_SENDTO(u, "x", 1, 0, &to, -1, e); }, -1, NL_EINVAL},
        {"NL_SENDTO record without family",
         [&](int16_t *e) { return NL_SENDTO(u, "x", 1, 0, &no_family, sizeof to, e); }, -1,
         NL_EAFNOSUPPORT},
        {"NL_SENDTO length -1",
         [&](int16_t *e) { return NL_SENDTO(u, "x", -1, 0, &to, sizeof to, e); }, -1, NL_EINVAL},
        {"NL_SENDTO length 0",
         [&](int16_t *e) { return NL_SENDTO(u, nullptr, 0, 0, &to, sizeof to, e); }, 0, UNTOUCHED},
        {"NL_RECVFROM null record",
         [&](int16_t *e) { return NL_RECVFROM(u, buf, sizeof buf, 0, nullptr, &length, e); }, -1,
         NL_EINVAL},
        {"NL_RECVFROM null record length",
         [&](int16_t *e) { return NL_RECVFROM(u, buf, sizeof buf, 0, &record, nullptr, e); }, -1,
         NL_EWOULDBLOCK},
        {"NL_RECVFROM record length -1",
         [&](int16_t *e) { return NL_RECVFROM(u, buf, sizeof buf, 0, &record, &negative, e); }, -1,
         NL_EINVAL},
        {"NL_RECVFROM length -1",
         [&](int16_t *e) { return NL_RECVFROM(u, buf, -1, 0, &record, &length, e); }, -1,
         NL_EINVAL},
        {"NL_BIND null record", [&](int16_t *e) { return NL_BIND(t, nullptr, 16, e); }, -1,
         NL_EFAULT},
        {"NL_BIND record length 0", [&](int16_t *e) { return NL_BIND(t, &to, 0, e); }, -1,
         NL_EINVAL},
        {"NL_BIND record length -1", [&](int16_t *e) { return NL_BIND(t, &to, -1, e); }, -1,
         NL_EINVAL},
        {"NL_BIND record without family",
         [&](int16_t *e) { return NL_BIND(t, &no_family, sizeof to, e); }, -1, NL_EAFNOSUPPORT},
        {"NL_BIND record length 32767: 16 bytes read",
         [&](int16_t *e) { return NL_BIND(t4, &any_port, 32767, e); }, 0, UNTOUCHED},
        {"NL_CONNECT null record", [&](int16_t *e) { return NL_CONNECT(t, nullptr, 16, e); }, -1,
         NL_EFAULT},
        {"NL_CONNECT record length 32767: 16 bytes read",
         [&](int16_t *e) { return NL_CONNECT(t5, &to, 32767, e); }, 0, UNTOUCHED},
        {"NL_GETPEERNAME length 32767: 16 bytes written",
         [&](int16_t *e) {
             // Depends on the NL_CONNECT row just before it, which connected t5 to the listener.
             // The length must come back as 16, the size of the record, and the port must be the
             // listener's; otherwise the row gives -99.
             int16_t got = NL_GETPEERNAME(t5, &record, &huge, e);
             return huge == 16 && record.sin_port == to.sin_port ? got : -99;
         },
         0, UNTOUCHED},
        {"NL_CONNECT record length -32768",
         [&](int16_t *e) { return NL_CONNECT(t, &to, -32768, e); }, -1, NL_EINVAL},
        {"NL_GETPEERNAME null record",
         [&](int16_t *e) { return NL_GETPEERNAME(c, nullptr, &length, e); }, -1, NL_EFAULT},
        {"NL_GETPEERNAME null length",
         [&](int16_t *e) { return NL_GETPEERNAME(c, &record, nullptr, e); }, -1, NL_EFAULT},
        {"NL_GETPEERNAME length -1",
         [&](int16_t *e) { return NL_GETPEERNAME(c, &record, &negative, e); }, -1, NL_EINVAL},
        {"NL_GETPEERNAME length 0 fills nothing",
         [&](int16_t *e) {
             // The record starts zeroed, so a family other than 0 afterwards means the call wrote
             // into a buffer it was told has no room.
             nl_sockaddr_in untouched{};
             int16_t got = NL_GETPEERNAME(c, &untouched, &zero, e);
             return got == 0 && zero == 0 && untouched.sin_family == 0 ? 0 : -99;
         },
         0, UNTOUCHED},
        {"NL_GETPEERNAME unconnected",
         [&](int16_t *e) { return NL_GETPEERNAME(t, &record, &length, e); }, -1, NL_ENOTCONN},
        {"NL_ACCEPT on a socket that does not listen",
         [&](int16_t *e) { return NL_ACCEPT(t, nullptr, nullptr, e); }, -1, NL_EINVAL},
        {"NL_LISTEN backlog -1", [&](int16_t *e) { return NL_LISTEN(t2, -1, e); }, 0, UNTOUCHED},
        {"NL_LISTEN backlog 32767", [&](int16_t *e) { return NL_LISTEN(t3, 32767, e); }, 0,
         UNTOUCHED},
        {"NL_SOCKETIOCTL request -1", [&](int16_t *e) { return NL_SOCKETIOCTL(c, -1, &one, e); },
         -1, NL_EINVAL},
        {"NL_SOCKETIOCTL request 32767",
         [&](int16_t *e) { return NL_SOCKETIOCTL(c, 32767, &one, e); }, -1, NL_EINVAL},
        {"NL_SOCKETIOCTL nonblock, null argument",
         [&](int16_t *e) { return NL_SOCKETIOCTL(c, NL_IOCTL_NONBLOCK, nullptr, e); }, -1,
         NL_EINVAL},
        {"NL_SOCKETIOCTL nonblock, argument 2",
         [&](int16_t *e) { return NL_SOCKETIOCTL(c, NL_IOCTL_NONBLOCK, &two, e); }, -1, NL_EINVAL},
        {"NL_SOCKETIOCTL flush, null argument, nothing waiting",
         [&](int16_t *e) { return NL_SOCKETIOCTL(c, NL_IOCTL_FLUSH, nullptr, e); }, 0,
         NL_EWOULDBLOCK},
        {"NL_SETSOCKOPT null value, length -1",
         [&](int16_t *e) { return NL_SETSOCKOPT(c, -1, -1, nullptr, -1, e); }, -1, NL_ENOPROTOOPT},
        {"NL_SOCKET every argument -1", [&](int16_t *e) { return NL_SOCKET(-1, -1, -1, e); }, -1,
         NL_EAFNOSUPPORT},
        {"NL_SOCKET type 32767", [&](int16_t *e) { return NL_SOCKET(NL_AF_INET, 32767, 0, e); }, -1,
         NL_ESOCKTNOSUPPORT},
        {"NL_SOCKET protocol -1",
         [&](int16_t *e) { return NL_SOCKET(NL_AF_INET, NL_SOCK_STREAM, -1, e); }, -1,
         NL_EPROTONOSUPPORT},
        // Last: the datagram finds no receiver, and the refusal may come back to the socket.
        {"NL_SENDTO record length 32767: 16 bytes read",
         [&](int16_t *e) { return NL_SENDTO(u, "x", 1, 0, &to, 32767, e); }, 1, UNTOUCHED},
    });
    // Nothing the rows refused reached the peer.
    EXPECT_TRUE(nothing_to_read(peer));
    close(peer);
}

// nfds of every size, null sets, bits with no slot behind them, bad time-outs.
TEST_F(HostileBadInput, SelectArguments) {
    int peer = -1;
    // The expected masks below are written for socket 0, whose bit is 0x1, so any other slot would
    // make them wrong.
    const int16_t c = connected(peer);
    ASSERT_EQ(c, 0);
    // Inside the table but never opened; its bit is 0x80.
    const int16_t free_slot = 7;
    // Zero time makes NL_SELECT look once and return. The two records after it are refused for a
    // negative part, in the seconds and in the microseconds.
    nl_timeval poll{0, 0};
    nl_timeval backwards{-1, 0};
    nl_timeval negative_usec{0, -1};
    // Runs NL_SELECT on copies of the sets; the result, or -99 when a set was written wrongly.
    auto select = [&](int16_t nfds, std::initializer_list<int> reads,
                      std::initializer_list<int> writes, const nl_timeval *timeout, int16_t *e,
                      uint32_t reads_after, uint32_t writes_after) {
        // The call works on these copies and the sets are compared afterwards. Rows that are
        // refused, or that look at no socket, expect their sets back exactly as given.
        nl_fd_set r = set_of(reads), w = set_of(writes);
        int16_t got = NL_SELECT(nfds, &r, &w, nullptr, timeout, e);
        // Joins the two 16-bit words so that socket n is bit n of one mask: sockets 7 and 16 give
        // 0x80 + 0x10000 = 0x10080. The cast comes before the shift so that bit 31 does not land
        // in the sign bit of an int.
        uint32_t rm = r.fds_bits[0] | static_cast<uint32_t>(r.fds_bits[1]) << 16;
        uint32_t wm = w.fds_bits[0] | static_cast<uint32_t>(w.fds_bits[1]) << 16;
        return rm == reads_after && wm == writes_after ? got : int16_t{-99};
    };
    run({
        {"nfds 0, all sets null",
         [&](int16_t *e) { return NL_SELECT(0, nullptr, nullptr, nullptr, &poll, e); }, 0,
         UNTOUCHED},
        {"nfds 16, all sets null",
         [&](int16_t *e) { return NL_SELECT(16, nullptr, nullptr, nullptr, &poll, e); }, 0,
         UNTOUCHED},
        {"nfds 0, bits for a free slot and socket 16 are not looked at",
         [&](int16_t *e) {
             // With nfds 0 neither bit is examined, so the free slot and the socket outside the
             // table cause no NL_EBADF. With nfds 16 and 17 the same bits are refused in the rows
             // further down.
             return select(0, {free_slot, 16}, {}, &poll, e, 0x10080, 0);
         },
         0, UNTOUCHED},
        {"nfds 17, bit 16 set",
         [&](int16_t *e) { return select(17, {16}, {}, &poll, e, 0x10000, 0); }, -1, NL_EBADF},
        {"nfds 32767, bit 31 set",
         [&](int16_t *e) { return select(32767, {}, {31}, &poll, e, 0, 0x80000000u); }, -1,
         NL_EBADF},
        {"nfds 16, bit 16 set is above nfds",
         [&](int16_t *e) { return select(16, {16}, {}, &poll, e, 0x10000, 0); }, 0, UNTOUCHED},
        {"nfds 16, a free slot",
         [&](int16_t *e) { return select(16, {free_slot}, {}, &poll, e, 0x80, 0); }, -1, NL_EBADF},
        {"nfds -1, a free slot",
         [&](int16_t *e) { return select(-1, {free_slot}, {}, &poll, e, 0x80, 0); }, 0, UNTOUCHED},
        {"nfds -32768", [&](int16_t *e) { return select(-32768, {c}, {c}, &poll, e, 1, 1); }, 0,
         UNTOUCHED},
        {"nfds 32767, writable socket, no time-out",
         [&](int16_t *e) { return select(32767, {}, {c}, nullptr, e, 0, 1); }, 1, UNTOUCHED},
        {"nfds 16, writable socket, bit 16 kept as given",
         [&](int16_t *e) {
             // Only socket 0 is below nfds, and it is writable at once because nothing has been
             // sent on it, so the call returns despite having no time-out. Bit 16 is neither
             // counted in the result nor cleared: 0x1 + 0x10000 = 0x10001.
             return select(16, {}, {c, 16}, nullptr, e, 0, 0x10001);
         },
         1, UNTOUCHED},
        {"negative seconds", [&](int16_t *e) { return select(1, {}, {c}, &backwards, e, 0, 1); },
         -1, NL_EINVAL},
        {"negative microseconds",
         [&](int16_t *e) { return select(1, {c}, {}, &negative_usec, e, 1, 0); }, -1, NL_EINVAL},
    });
    close(peer);
}

nl_hostent *by_name(const std::string &name, int16_t *e) {
    return NL_GETHOSTBYNAME(name.c_str(), e);
}

// The host entry of a lookup: 0 when its name is `name` and its address 127.0.0.1, else -99.
long loopback_named(const nl_hostent *h, const std::string &name) {
    // A failed lookup gives -1, so rows expecting a refusal and rows expecting an entry can share
    // this helper.
    if (h == nullptr) return -1;
    const char expected[4] = {127, 0, 0, 1};
    // The length is tested before the four address bytes are compared, and the null second entry
    // means that exactly one address was found.
    bool same = h->h_name == name && h->h_length == 4 &&
                std::memcmp(h->h_addr_list[0], expected, 4) == 0 && h->h_addr_list[1] == nullptr;
    return same ? 0 : -99;
}

// Names of 0, 64, 65 and 1,000 characters, null texts, bad address lengths and types, small and
// null buffers. Names and aliases over 64 characters are refused, never cut; nothing here asks a
// name server.
TEST_F(HostileBadInput, NamesAndBuffers) {
    const std::string padded = "127.0.0.1";
    // Pads the numeric address with blanks to n characters: of_length(64) is 9 characters and 55
    // blanks. n must be at least 9, or the unsigned subtraction wraps round to a huge count. A
    // numeric text resolves without a name server.
    auto of_length = [&](size_t n) { return padded + std::string(n - padded.size(), ' '); };
    const std::string &many_parts = LONG_ALIAS;
    const char loopback[4] = {127, 0, 0, 1};
    char small[8];
    // Filled with a known character so that the NL_GETHOSTNAME rows can tell a byte that was
    // written from one left alone.
    std::memset(small, 'x', sizeof small);
    char name[65];
    // The rows for 65 and 1000 characters compare with the 64-character name on purpose. If the
    // library cut the name instead of refusing it, the cut text would resolve to loopback and the
    // helper would give 0 where -1 is expected.
    run({
        {"NL_GETHOSTBYNAME null name",
         [&](int16_t *e) { return NL_GETHOSTBYNAME(nullptr, e) == nullptr ? -1 : 0; }, -1,
         NL_HOST_NOT_FOUND},
        {"NL_GETHOSTBYNAME empty name", [&](int16_t *e) { return by_name("", e) ? 0 : -1; }, -1,
         NL_HOST_NOT_FOUND},
        {"NL_GETHOSTBYNAME 64 characters",
         [&](int16_t *e) { return loopback_named(by_name(of_length(64), e), of_length(64)); }, 0,
         UNTOUCHED},
        {"NL_GETHOSTBYNAME 65 characters, refused",
         [&](int16_t *e) { return loopback_named(by_name(of_length(65), e), of_length(64)); }, -1,
         NL_HOST_NOT_FOUND},
        {"NL_GETHOSTBYNAME 1000 characters, refused",
         [&](int16_t *e) { return loopback_named(by_name(of_length(1000), e), of_length(64)); }, -1,
         NL_HOST_NOT_FOUND},
        {"NL_GETHOSTBYNAME 64 characters with an alias",
         [&](int16_t *e) { return loopback_named(by_name(ALIASED_64, e), "127.0.0.1"); }, 0,
         UNTOUCHED},
        {"NL_GETHOSTBYNAME alias of 1000 characters, refused",
         [&](int16_t *e) {
             // The lookup must run before the trace is read, since it writes the line being looked
             // for. A missing line gives -99, so the row needs both the refusal and its
             // explanation in the trace.
             bool found = by_name("longalias", e) != nullptr;
             const std::string line =
                 "lookup_alias: alias of 1000 characters for longalias too long, at most 64\r\n";
             return lib.trace_raw().find(line) != std::string::npos ? (found ? 0 : -1) : -99;
         },
         -1, NL_HOST_NOT_FOUND},
        {"NL_GETHOSTBYNAME format directives in the name are traced as text",
         [&](int16_t *e) {
             // If the name were used as a format, the trace would show something else in place of
             // these directives, or the call would crash. Finding them unchanged shows that the
             // name was passed as an argument.
             bool found = by_name("%s %n %x", e) != nullptr;
             const std::string line = "gethostbyname failed host name %s %n %x error 1001";
             return lib.trace_raw().find(line) != std::string::npos ? (found ? 0 : -1) : -99;
         },
         -1, NL_HOST_NOT_FOUND},
        {"NL_GETHOSTBYNAME 1000 characters, too many parts",
         [&](int16_t *e) { return by_name(many_parts, e) ? 0 : -1; }, -1, NL_HOST_NOT_FOUND},
        {"NL_GETHOSTBYADDR null address",
         [&](int16_t *e) { return NL_GETHOSTBYADDR(nullptr, 4, NL_AF_INET, e) ? 0 : -1; }, -1,
         NL_EINVAL},
        {"NL_GETHOSTBYADDR length 0",
         [&](int16_t *e) { return NL_GETHOSTBYADDR(loopback, 0, NL_AF_INET, e) ? 0 : -1; }, -1,
         NL_EINVAL},
        {"NL_GETHOSTBYADDR length -1",
         [&](int16_t *e) { return NL_GETHOSTBYADDR(loopback, -1, NL_AF_INET, e) ? 0 : -1; }, -1,
         NL_EINVAL},
        {"NL_GETHOSTBYADDR type -1",
         [&](int16_t *e) { return NL_GETHOSTBYADDR(loopback, 4, -1, e) ? 0 : -1; }, -1,
         NL_EAFNOSUPPORT},
        {"NL_GETHOSTNAME null buffer", [&](int16_t *e) { return NL_GETHOSTNAME(nullptr, 10, e); },
         -1, UNTOUCHED},
        {"NL_GETHOSTNAME size 0 writes nothing",
         [&](int16_t *e) {
             // The first byte still holds its filler, so not even a terminator was written.
             int16_t got = NL_GETHOSTNAME(small, 0, e);
             return small[0] == 'x' ? got : -99;
         },
         -1, UNTOUCHED},
        {"NL_GETHOSTNAME size -1 writes nothing",
         [&](int16_t *e) {
             int16_t got = NL_GETHOSTNAME(small, -1, e);
             return small[0] == 'x' ? got : -99;
         },
         -1, UNTOUCHED},
        {"NL_GETHOSTNAME size 1: room for the terminator only",
         [&](int16_t *e) {
             // The terminator goes into the only byte there is and the next one keeps its filler,
             // yet the call reports failure because the name did not fit. This row overwrites
             // small[0], so it must stay after the two rows that expect the filler there.
             int16_t got = NL_GETHOSTNAME(small, 1, e);
             return small[0] == '\0' && small[1] == 'x' ? got : -99;
         },
         -1, UNTOUCHED},
        {"NL_GETHOSTNAME a 1000-character name into 65 bytes",
         [&](int16_t *e) {
             // Unlike the lookups, this call cuts: 64 characters and a terminator fill the 65
             // bytes, and the result is success.
             int16_t got = NL_GETHOSTNAME(name, sizeof name, e);
             return std::string(name) == LONG_LOCAL_NAME.substr(0, 64) ? got : -99;
         },
         0, UNTOUCHED},
    });
}

// The request limits of the session calls: user names and rexec fields at and past them, port
// strings of blanks only, long host names.
TEST_F(HostileBadInput, SessionFieldsAtAndPastTheirLimits) {
    // The longest user name accepted in a login record, and below it one character more, which is
    // refused.
    const std::string user_249(OPEN_MAX_USER, 'u');
    const std::string user_250(OPEN_MAX_USER + 1, 'u');
    // Declared before the server because its handler writes here by reference. It may be read only
    // after join().
    std::string record;
    qtest::LoopbackServer rlogin([&](qtest::ServerConnection &c) {
        // Four fields, each ended by a NUL: an empty one, the user name twice, and the terminal
        // type with its speed. The single NUL sent back is the acceptance; the s suffix is needed
        // because a plain "\0" would become an empty string.
        record = c.read_nul_fields(4);
        c.send("\0"s);
        c.wait_closed();
    });
    // 142 characters in user, password and command together fill the 146-byte request.
    const std::string user(40, 'b'), password(50, 'p'), command(52, 'c');
    std::string request;
    qtest::LoopbackServer rexec([&](qtest::ServerConnection &c) {
        request = c.read_nul_fields(4);
        c.send("\0"s);
        c.wait_closed();
    });
    qtest::LoopbackServer refusing([&](qtest::ServerConnection &c) {
        c.read_nul_fields(4);
        // A first byte of 1 marks a refusal and the text follows it. 300 characters are far more
        // than the caller's buffer can take.
        c.send("\x01" + std::string(300, 'm'));
        c.wait_closed();
    });
    // Sends the service name login to the test's own rlogin server while the rows run, for the
    // opens that go by the profile.
    qtest::ServicePorts ports({{"login", rlogin.port()}});
    nl_open_request profile{0, "TERM.INI", "rlogin"};
    // The plain listener never answers and never accepts here, which is enough for opens with
    // explicit ports: they only need the connection to be made.
    const std::string reachable = std::to_string(listener.port());
    // The port string is a local port, blanks, and a remote port. This one and the next stretch
    // the blanks and the local port's digits to 1000 characters while the meaning stays ordinary;
    // the 1000 zeros are still the number 0.
    const std::string reserved_blanks = "RESERVED" + std::string(1000, ' ') + reachable;
    const std::string zeros = std::string(1000, '0') + " " + reachable;
    const std::string blanks_1000(1000, ' ');
    // 9 + 991 = 1000 characters. Cut at 64 it would still be a good loopback address, so the
    // expected -2 shows that the host was refused and not shortened.
    const std::string long_host = "127.0.0.1" + std::string(991, ' ');
    // A session that opens is closed at once, which keeps the slot and descriptor counts level for
    // run(). Success becomes 0 whatever the slot number, and failure codes pass through unchanged.
    auto open = [&](const char *host, const char *user_name, const nl_open_request &r, int16_t *e) {
        int16_t s = NL_OPENCOMS(host, user_name, 0, &r, 0, e);
        if (s >= 0) NL_CLOSESOCKET(s, e);
        return s >= 0 ? 0 : s;
    };
    auto explicit_ports = [&](const std::string &spec, int16_t *e, const char *host = "127.0.0.1",
                              const char *user_name = "alice") {
        // A null file name makes the third field the port string itself instead of a profile
        // section.
        nl_open_request r{0, nullptr, spec.c_str()};
        return open(host, user_name, r, e);
    };
    char text[REXEC_ERROR_TEXT_SIZE];  // exactly what the call may write
    run({
        {"NL_OPENCOMS user of 250 characters",
         [&](int16_t *e) { return open("127.0.0.1", user_250.c_str(), profile, e); }, -3,
         UNTOUCHED},
        {"NL_OPENCOMS user of 1000 characters",
         [&](int16_t *e) { return open("127.0.0.1", std::string(1000, 'u').c_str(), profile, e); },
         -3, UNTOUCHED},
        {"NL_OPENCOMS user of 249 characters fills the work buffer",
         [&](int16_t *e) { return open("127.0.0.1", user_249.c_str(), profile, e); }, 0, UNTOUCHED},
        {"NL_OPENCOMS user of 1000 characters where no login record is sent",
         [&](int16_t *e) {
             // The same 1000-character user name is refused with the profile. It passes here
             // because these ports involve no login record for it to overflow.
             return explicit_ports("0 " + reachable, e, "127.0.0.1",
                                   std::string(1000, 'u').c_str());
         },
         0, UNTOUCHED},
        {"NL_OPENCOMS empty port string", [&](int16_t *e) { return explicit_ports("", e); }, -3,
         UNTOUCHED},
        {"NL_OPENCOMS port string of blanks", [&](int16_t *e) { return explicit_ports("    ", e); },
         -3, UNTOUCHED},
        {"NL_OPENCOMS port string of 1000 blanks",
         [&](int16_t *e) { return explicit_ports(blanks_1000, e); }, -3, UNTOUCHED},
        {"NL_OPENCOMS 1000 blanks between the ports",
         [&](int16_t *e) { return explicit_ports(reserved_blanks, e); }, 0, UNTOUCHED},
        {"NL_OPENCOMS local port of 1000 digits",
         [&](int16_t *e) { return explicit_ports(zeros, e); }, 0, UNTOUCHED},
        {"NL_OPENCOMS empty host",
         [&](int16_t *e) { return explicit_ports("0 " + reachable, e, ""); }, -2, UNTOUCHED},
        {"NL_OPENCOMS host of 1000 characters",
         [&](int16_t *e) { return explicit_ports("0 " + reachable, e, long_host.c_str()); }, -2,
         UNTOUCHED},
        {"NL_OPENCOMS host of 64 characters with an alias",
         [&](int16_t *e) { return explicit_ports("0 " + reachable, e, ALIASED_64.c_str()); }, 0,
         UNTOUCHED},
        {"NL_REXEC request of 147 bytes",
         [&](int16_t *) {
             // One character more than the command that just fits makes 147 bytes, so this row and
             // the 146-byte one pin the limit from both sides.
             return NL_REXEC("127.0.0.1", static_cast<int16_t>(rexec.port()), user.c_str(),
                             password.c_str(), (command + "c").c_str(), 1, text, 0);
         },
         -3, UNTOUCHED},
        {"NL_REXEC command of 1000 characters",
         [&](int16_t *) {
             return NL_REXEC("127.0.0.1", static_cast<int16_t>(rexec.port()), "bob", "pw",
                             std::string(1000, 'c').c_str(), 1, text, 0);
         },
         -3, UNTOUCHED},
        {"NL_REXEC request of 146 bytes fills the work buffer",
         [&](int16_t *e) {
             // The largest request that fits must be accepted, and what the server received is
             // compared in full at the end of the test.
             int16_t s = NL_REXEC("127.0.0.1", static_cast<int16_t>(rexec.port()), user.c_str(),
                                  password.c_str(), command.c_str(), 1, text, 0);
             if (s >= 0) NL_CLOSESOCKET(s, e);
             return s >= 0 ? 0 : s;
         },
         0, UNTOUCHED},
        {"NL_REXEC refusal of 300 characters into 24 bytes",
         [&](int16_t *) {
             int16_t got = NL_REXEC("127.0.0.1", static_cast<int16_t>(refusing.port()), "bob", "pw",
                                    "ls", 1, text, 0);
             // The 24 bytes hold the refusal byte, 22 characters of the message and the
             // terminator: 1 + 22 + 1. The other 278 characters are dropped.
             return std::string(text) == "\x01" + std::string(22, 'm') ? got : -99;
         },
         -4, UNTOUCHED},
        {"NL_REXEC port -1",
         [&](int16_t *) { return NL_REXEC("127.0.0.1", -1, "bob", "pw", "ls", 1, text, 0); }, -3,
         UNTOUCHED},
        {"NL_REXEC empty host",
         [&](int16_t *) {
             return NL_REXEC("", static_cast<int16_t>(rexec.port()), "bob", "pw", "ls", 1, text, 0);
         },
         -2, UNTOUCHED},
    });
    // The handlers fill record and request, so both servers must have finished before the strings
    // are compared.
    rlogin.join();
    rexec.join();
    // With the longest user name the record is 1 + 250 + 250 + 11 = 512 bytes, and it must arrive
    // whole with nothing cut from its last field.
    EXPECT_EQ(record, "\0"s + user_249 + "\0"s + user_249 + "\0vt100/9600\0"s);
    EXPECT_EQ(request, "\0"s + user + "\0"s + password + "\0"s + command + "\0"s);
}

// Null texts, records and error words: a missing text reads as an empty one, a missing request
// opens nothing, a missing error word or error text is not written.
TEST_F(HostileBadInput, NullPointers) {
    std::string record;
    qtest::LoopbackServer rlogin([&](qtest::ServerConnection &c) {
        record = c.read_nul_fields(4);
        c.send("\0"s);
        c.wait_closed();
    });
    // Resets the connection after the login record: the verdict's receive fails.
    qtest::LoopbackServer resetting([&](qtest::ServerConnection &c) {
        c.read_nul_fields(4);
        // Linger switched on with a time of zero makes closing the socket send a reset instead of
        // an orderly end. The library's receive then fails with an error rather than seeing the
        // end of the stream.
        linger hard{1, 0};
        setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    });
    std::string request;
    qtest::LoopbackServer rexec([&](qtest::ServerConnection &c) {
        request = c.read_nul_fields(4);
        c.send("\0"s);
        c.wait_closed();
    });
    qtest::LoopbackServer refusing([&](qtest::ServerConnection &c) {
        c.read_nul_fields(4);
        // The literal is split because a hex escape takes every hex digit that follows: in one
        // piece, the d and e of "denied" would be read as part of the escape.
        c.send(
            "\x01"
            "denied");
        c.wait_closed();
    });
    const nl_open_request profile{0, "TERM.INI", "rlogin"};
    const nl_open_request no_spec{0, nullptr, nullptr};
    // Takes the request by pointer so that a row can pass none. The error word may be null as well
    // and is handed on to both calls.
    auto open = [&](const char *host, const char *user, const nl_open_request *r, int16_t *e) {
        int16_t s = NL_OPENCOMS(host, user, 0, r, 0, e);
        if (s >= 0) NL_CLOSESOCKET(s, e);
        return s >= 0 ? 0 : s;
    };
    {
        // The login service points at a different server in each of the two blocks, and the scope
        // ends the first mapping before the second begins.
        qtest::ServicePorts ports({{"login", rlogin.port()}});
        run({
            {"NL_OPENCOMS null request",
             [&](int16_t *e) { return open("127.0.0.1", "u", nullptr, e); }, -3, UNTOUCHED},
            {"NL_OPENCOMS null port string: no remote port",
             [&](int16_t *e) { return open("127.0.0.1", "u", &no_spec, e); }, -3, UNTOUCHED},
            {"NL_OPENCOMS null host", [&](int16_t *e) { return open(nullptr, "u", &profile, e); },
             -2, UNTOUCHED},
            {"NL_OPENCOMS null user logs in with an empty name",
             [&](int16_t *e) { return open("127.0.0.1", nullptr, &profile, e); }, 0, UNTOUCHED},
        });
    }
    {
        qtest::ServicePorts ports({{"login", resetting.port()}});
        run({
            {"NL_OPENCOMS null error word, verdict lost",
             [&](int16_t *) { return open("127.0.0.1", "u", &profile, nullptr); }, -3, UNTOUCHED},
        });
    }
    // The call takes its port as a signed 16-bit number, so a port above 32767 turns negative
    // here: 40000 becomes -25536, which has the same 16 bits.
    const int16_t rexec_port = static_cast<int16_t>(rexec.port());
    const int16_t refusing_port = static_cast<int16_t>(refusing.port());
    // The rows from here on leave the row's own error word out, so UNTOUCHED is certain for them;
    // their point is the result and that a null pointer is not followed. Closing the session needs
    // some error word, and this one is not looked at.
    int16_t ignored = 0;
    char buf[8];
    // No socket is open while these rows run, so slot 9 is free and its bit must be refused.
    nl_fd_set free_slot = set_of({9});
    nl_timeval poll{0, 0};
    const char loopback[4] = {127, 0, 0, 1};
    run({
        {"NL_REXEC null user, password and command",
         [&](int16_t *) {
             // The three missing texts are sent as empty fields, so the server receives four NULs
             // and nothing else, which is checked after the run.
             int16_t s =
                 NL_REXEC("127.0.0.1", rexec_port, nullptr, nullptr, nullptr, 1, nullptr, 0);
             if (s >= 0) NL_CLOSESOCKET(s, &ignored);
             return s >= 0 ? 0 : s;
         },
         0, UNTOUCHED},
        {"NL_REXEC refused, null error text",
         [&](int16_t *) {
             return NL_REXEC("127.0.0.1", refusing_port, "u", "p", "c", 1, nullptr, 0);
         },
         -4, UNTOUCHED},
        {"NL_REXEC null host",
         [&](int16_t *) { return NL_REXEC(nullptr, rexec_port, "u", "p", "c", 1, nullptr, 0); }, -2,
         UNTOUCHED},
        {"NL_RECV bad socket, null error word",
         [&](int16_t *) { return NL_RECV(-1, buf, sizeof buf, 0, nullptr); }, -1, UNTOUCHED},
        {"NL_SELECT free slot, null error word",
         [&](int16_t *) { return NL_SELECT(16, &free_slot, nullptr, nullptr, &poll, nullptr); }, -1,
         UNTOUCHED},
        {"NL_SOCKET refused, null error word",
         [&](int16_t *) { return NL_SOCKET(-1, -1, -1, nullptr); }, -1, UNTOUCHED},
        {"NL_SETSOCKOPT null error word",
         [&](int16_t *) { return NL_SETSOCKOPT(0, 0, 0, nullptr, 0, nullptr); }, -1, UNTOUCHED},
        {"NL_GETHOSTBYNAME failed, null error word",
         [&](int16_t *) { return NL_GETHOSTBYNAME("", nullptr) == nullptr ? -1 : 0; }, -1,
         UNTOUCHED},
        {"NL_GETHOSTBYADDR failed, null error word",
         [&](int16_t *) { return NL_GETHOSTBYADDR(loopback, 0, NL_AF_INET, nullptr) ? 0 : -1; }, -1,
         UNTOUCHED},
    });
    rlogin.join();
    rexec.join();
    // The null user name appears as two empty fields after the empty first one. The terminal type
    // still follows, so a missing name does not shift the fields behind it.
    EXPECT_EQ(record, "\0\0\0vt100/9600\0"s);
    EXPECT_EQ(request, "\0\0\0\0"s);
}

// The information, dialog and byte-order calls with arguments they cannot use.
TEST_F(HostileBadInput, InformationDialogAndByteOrder) {
    // Outside NL_DIALOG the dialog procedure has no caller's buffer and returns 0 before it looks
    // at the message, so its rows need no real dialog. A null node name is turned away before the
    // dialog is marked open, and so does not block a later NL_DIALOG.
    run({
        {"NL_GETINFO null record",
         [&](int16_t *) {
             // The call returns nothing, so coming back from it is the whole test and the 0 is
             // supplied here.
             NL_GETINFO(nullptr);
             return 0;
         },
         0, UNTOUCHED},
        {"NL_CONFIGUREINTERFACE -1", [&](int16_t *) { return NL_CONFIGUREINTERFACE(-1); }, 0,
         UNTOUCHED},
        {"NL_DIALOG null node name", [&](int16_t *) { return NL_DIALOG(0, nullptr, 0, 0); }, -1,
         UNTOUCHED},
        {"GETCOMMSINFO initialisation with no dialog open: not handled",
         [&](int16_t *) { return GETCOMMSINFO(0, WM_INITDIALOG, 0, 0); }, 0, UNTOUCHED},
        {"GETCOMMSINFO OK with no dialog open: not handled",
         [&](int16_t *) { return GETCOMMSINFO(0, WM_COMMAND, IDOK, 0); }, 0, UNTOUCHED},
        {"GETCOMMSINFO unknown message",
         [&](int16_t *) { return GETCOMMSINFO(0xFFFF, 0xFFFF, 0xFFFF, 0xFFFFFFFFu); }, 0,
         UNTOUCHED},
        {"NL_HTONS 0xFFFF", [&](int16_t *e) { return NL_HTONS(0xFFFF, e); }, 0xFFFF, UNTOUCHED},
        {"NL_NTOHS of the bytes 01 02",
         [&](int16_t *e) {
             // The value is built from bytes in memory, so the expected 0x0102 holds on a machine
             // of either byte order.
             return NL_NTOHS(in_memory<uint16_t>({1, 2}), e);
         },
         0x0102, UNTOUCHED},
        {"NL_HTONL 0x01020304", [&](int16_t *e) { return NL_HTONL(0x01020304u, e); },
         in_memory<uint32_t>({1, 2, 3, 4}), UNTOUCHED},
        {"NL_NTOHL null error word", [&](int16_t *) { return NL_NTOHL(0xFFFFFFFFu, nullptr); },
         0xFFFFFFFFL, UNTOUCHED},
        {"WEP twice",
         [&](int16_t *) {
             // The second call finds everything already shut down and must do no harm. This row
             // stays last so that no other row has to run after the library has been told to end.
             WEP();
             WEP();
             return 0;
         },
         0, UNTOUCHED},
    });
}

}  // namespace
