// The socket set-up and control calls on the scripted stack: results, error words, trace lines,
// and the slot each leaves behind.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "qnetlib.h"
#include "sockets/slots.h"
#include "support/library_fixture.h"
#include "support/scripted_stack.h"

namespace {

using Lines = std::vector<std::string>;

// A value that none of the expected errors has. Tests put it in the error word before a call and
// look for it afterwards, which proves that a call that succeeds, or fails with -3, does not write
// there. Callers therefore have to look at the return value first, since the word may hold an
// older error.
constexpr int16_t UNTOUCHED = 777;

// Runs the set-up and control calls against a fresh slot table and scripted stack. Logical sockets
// count from 0 and descriptors from 3, so slot 0 is normally descriptor 3 and slot 1 descriptor 4;
// the difference exposes a call that passes the wrong one of the two. An answer queued with
// stack.answer replaces the stack's normal result for one call.
class SocketsCalls : public qtest::LibraryTest {
  protected:
    // A stream socket on the next slot; the stack hands out descriptors from 3.
    int16_t open() {
        int16_t err = 0;
        return NL_SOCKET(NL_AF_INET, NL_SOCK_STREAM, NL_IPPROTO_TCP, &err);
    }
    // The loop ends only because each open lowers MaxCons. If an open fails, the ASSERT leaves the
    // helper, which also keeps the loop from running for ever.
    void fill_table() {
        while (MaxCons > 0)
            ASSERT_GE(open(), 0);
    }
    // Drops the lines and calls made so far, so that a test can compare complete lists for the
    // call it is about.
    void start_recording() {
        lib.clear_trace();
        stack.clear_calls();
    }

    qtest::ScriptedStack stack;
};

TEST_F(SocketsCalls, SocketTakesASlotAndTracesBothLines) {
    int16_t err = UNTOUCHED;
    EXPECT_EQ(NL_SOCKET(NL_AF_INET, NL_SOCK_DGRAM, NL_IPPROTO_UDP, &err), 0);
    EXPECT_EQ(err, UNTOUCHED);
    EXPECT_EQ(lib.trace_lines(),
              (Lines{"SOCKET: socket() success log 0 phys 3",
                     "SOCKET: succeeded log 0 phys 3 domain 2 type 2 protocol 17"}));
    ASSERT_EQ(stack.calls().size(), 1u);
    // Domain, type and protocol reach the stack as the caller gave them.
    EXPECT_EQ(stack.calls()[0].args, (std::vector<long>{2, 2, 17}));
    EXPECT_EQ(slot_table[0].flags, SLOT_IN_USE);
    EXPECT_EQ(slot_table[0].service, 0);
    EXPECT_EQ(MaxCons, 15);
}

TEST_F(SocketsCalls, FailedSocketGivesTheSlotBackThroughCloseLogical) {
    stack.answer("socket", -1, NL_EPROTONOSUPPORT);
    int16_t err = 0;
    EXPECT_EQ(NL_SOCKET(NL_AF_INET, NL_SOCK_STREAM, 99, &err), -1);
    // The error of the failed socket call must outlast the clean-up that follows it, because the
    // caller gets only this one word.
    EXPECT_EQ(err, NL_EPROTONOSUPPORT);
    // The slot is taken before the stack is asked, so a refusal has to give it back. That runs
    // through close_logical with phys -1, and the errno 43 in the second line is still the one
    // from the socket call.
    EXPECT_EQ(lib.trace_lines(), (Lines{"SOCKET: socket() failed errno 43",
                                        "close_physical: closed phys -1 ret 0 errno 43",
                                        "close_logical: log 0, close_physical() phys -1 ret 0"}));
    // All 16 slots are free again, so repeated failures cannot exhaust the table.
    EXPECT_EQ(MaxCons, 16);
    EXPECT_EQ(slot_table[0].flags, 0);
}

TEST_F(SocketsCalls, SocketWithEveryslotTakenReturnsMinusThree) {
    fill_table();
    start_recording();
    int16_t err = UNTOUCHED;
    // No free slot gives -3 rather than -1, and the error word stays as it was, so -3 is the
    // caller's only sign of a full table.
    EXPECT_EQ(NL_SOCKET(NL_AF_INET, NL_SOCK_STREAM, NL_IPPROTO_TCP, &err), -3);
    EXPECT_EQ(err, UNTOUCHED);
    EXPECT_EQ(lib.trace_lines(),
              (Lines{"NAS: MaxCons exceeded 0 so failing", "SOCKET: NAS failed"}));
    EXPECT_TRUE(stack.calls().empty());
}

// The calls that pass one stack result through, each on logical socket 1 (descriptor 4).
struct PassThrough {
    // Serves both as the key for the scripted answer and as the name expected in the recorded
    // call.
    const char *op;
    std::function<int16_t(int16_t, int16_t *)> call;
    std::vector<long> args;  // as the stack saw them
    std::string succeeded;
    std::string failed;  // with errno 61
};

TEST_F(SocketsCalls, PassThroughCallsTraceSuccessAndFailure) {
    // The records are static because the lambdas in the table capture nothing, and such lambdas
    // can use only variables with static storage.
    static nl_sockaddr_in record{NL_AF_INET, htons(7000), htonl(0x7F000001), {}};
    static nl_sockaddr_in peer{};
    static int16_t peer_length = sizeof peer;
    // The listen row asks for a backlog of 5 but the stack sees 1, so the caller's number is not
    // passed on. The bind and connect rows show port and address in network order, unchanged from
    // the record, followed by the length.
    const std::vector<PassThrough> table = {
        {"listen",
         [](int16_t s, int16_t *e) { return NL_LISTEN(s, 5, e); },
         {4, 1},
         "LISTEN: listen() succeeded log 1 phys 4",
         "LISTEN: listen() failed log 1 phys 4 errno 61"},
        {"bind",
         [](int16_t s, int16_t *e) { return NL_BIND(s, &record, 16, e); },
         {4, htons(7000), static_cast<long>(htonl(0x7F000001)), 16},
         "BIND: bind() succeeded log 1 phys 4",
         "BIND: bind() failed log 1 phys 4 errno 61"},
        {"connect",
         [](int16_t s, int16_t *e) { return NL_CONNECT(s, &record, 16, e); },
         {4, htons(7000), static_cast<long>(htonl(0x7F000001)), 16},
         "CONNECT: connect() succeeded log 1 phys 4",
         "CONNECT: connect() failed errno 61"},
        {"getpeername",
         [](int16_t s, int16_t *e) {
             // The length is both input and output, so each call starts again from the full size.
             peer_length = sizeof peer;
             return NL_GETPEERNAME(s, &peer, &peer_length, e);
         },
         {4, 16},
         "GETPEERNAME: getpeername() succeeded log 1 phys 4 family 2",
         "GETPEERNAME: getpeername() failed log 1 phys 4 errno 61"},
    };
    ASSERT_EQ(open(), 0);
    // Two sockets are opened so that the row calls use logical 1 and descriptor 4, which cannot be
    // mistaken for each other in the arguments or trace.
    ASSERT_EQ(open(), 1);
    for (const PassThrough &row : table) {
        start_recording();
        int16_t err = UNTOUCHED;
        EXPECT_EQ(row.call(1, &err), 0) << row.op;
        EXPECT_EQ(err, UNTOUCHED) << row.op;
        EXPECT_EQ(lib.trace_lines(), Lines{row.succeeded}) << row.op;
        ASSERT_EQ(stack.calls().size(), 1u) << row.op;
        EXPECT_EQ(stack.calls()[0].op, row.op);
        EXPECT_EQ(stack.calls()[0].args, row.args) << row.op;

        start_recording();
        // -2 is used instead of the usual -1 to show that the stack's negative result is returned
        // as it is, not turned into -1.
        stack.answer(row.op, -2, NL_ECONNREFUSED);
        EXPECT_EQ(row.call(1, &err), -2) << row.op;
        EXPECT_EQ(err, NL_ECONNREFUSED) << row.op;
        EXPECT_EQ(lib.trace_lines(), Lines{row.failed}) << row.op;
    }
}

TEST_F(SocketsCalls, BindMarksTheSlotAndKeepsAtMostSixteenBytesOfTheRecord) {
    ASSERT_EQ(open(), 0);
    unsigned char given[20];
    // The bytes run from 0xA0 to 0xB3, each different, so a shifted or shortened copy shows up.
    for (int i = 0; i < 20; ++i)
        given[i] = static_cast<unsigned char>(0xA0 + i);
    int16_t err = 0;
    ASSERT_EQ(NL_BIND(0, reinterpret_cast<nl_sockaddr_in *>(given), 20, &err), 0);
    // The bound flag is what later spares NL_SENDTO its automatic bind.
    EXPECT_EQ(slot_table[0].flags, SLOT_IN_USE | SLOT_BOUND);
    // The caller gave 20 bytes but the slot has room for a 16-byte record; the last four, 0xB0 to
    // 0xB3, must not run into the fields behind it.
    EXPECT_EQ(std::memcmp(&slot_table[0].bound_address, given, 16), 0);

    // A shorter record replaces only its own bytes.
    unsigned char shorter[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(NL_BIND(0, reinterpret_cast<nl_sockaddr_in *>(shorter), 8, &err), 0);
    const unsigned char *stored =
        reinterpret_cast<const unsigned char *>(&slot_table[0].bound_address);
    EXPECT_EQ(std::memcmp(stored, shorter, 8), 0);
    // Bytes 8 to 15 still hold 0xA8 to 0xAF from the first bind, so the stored record can be a mix
    // of two calls when the second is shorter.
    EXPECT_EQ(std::memcmp(stored + 8, given + 8, 8), 0);

    // A refused bind leaves the slot unbound.
    ASSERT_EQ(open(), 1);
    stack.answer("bind", -1, NL_EADDRINUSE);
    EXPECT_EQ(NL_BIND(1, reinterpret_cast<nl_sockaddr_in *>(shorter), 8, &err), -1);
    // The flag is set only after the stack agrees, so a refused socket still counts as unbound.
    EXPECT_EQ(slot_table[1].flags, SLOT_IN_USE);
}

TEST_F(SocketsCalls, AcceptTakesANewSlotAndLeavesTheCallersRecordAlone) {
    ASSERT_EQ(open(), 0);
    start_recording();
    nl_sockaddr_in callers{};
    std::memset(&callers, 0x5A, sizeof callers);
    // An odd length that neither the call nor the stack would produce, so any write to it is
    // noticed.
    int16_t callers_length = 3;
    int16_t err = UNTOUCHED;
    EXPECT_EQ(NL_ACCEPT(0, &callers, &callers_length, &err), 1);
    EXPECT_EQ(err, UNTOUCHED);
    // The new slot is taken before the stack's accept runs, which is why its line comes first.
    EXPECT_EQ(lib.trace_lines(), (Lines{"ACCEPT: NAS succeeded log 1",
                                        "ACCEPT: accept() succeeded log 1 phys 4 family 2"}));
    // The stack gets the listener's descriptor and a length of 16 from the call's own record, not
    // the caller's 3.
    EXPECT_EQ(stack.calls()[0].args, (std::vector<long>{3, 16}));
    EXPECT_EQ(slot_table[1].phys, 4);
    EXPECT_EQ(slot_table[1].service, 0);
    EXPECT_EQ(callers_length, 3);
    nl_sockaddr_in untouched;
    std::memset(&untouched, 0x5A, sizeof untouched);
    // The peer's address is not handed back here: the caller's record keeps its 0x5A filling. A
    // caller who wants the address has to ask with NL_GETPEERNAME.
    EXPECT_EQ(std::memcmp(&callers, &untouched, sizeof callers), 0);
}

TEST_F(SocketsCalls, FailedAcceptFreesItsSlotWithoutAStackCall) {
    ASSERT_EQ(open(), 0);
    start_recording();
    stack.answer("accept", -1, NL_ECONNABORTED);
    int16_t err = 0;
    EXPECT_EQ(NL_ACCEPT(0, nullptr, nullptr, &err), -1);
    EXPECT_EQ(err, NL_ECONNABORTED);
    // The failure line names the listening socket, log 0 phys 3, not the slot that was taken for
    // the new connection.
    EXPECT_EQ(lib.trace_lines(), (Lines{"ACCEPT: NAS succeeded log 1",
                                        "ACCEPT: accept() failed log 0 phys 3 errno 53"}));
    // The new slot has no descriptor yet, so it is freed without a close. This differs from a
    // failed NL_SOCKET, which goes through close_logical.
    EXPECT_EQ(stack.ops(), Lines{"accept"});
    EXPECT_EQ(slot_table[1].flags, 0);
    EXPECT_EQ(MaxCons, 15);
}

TEST_F(SocketsCalls, AcceptWithEverySlotBusyDropsTheWaitingConnection) {
    fill_table();
    start_recording();
    // The full table holds descriptors 3 to 18, so 19 can only be the connection that was waiting.
    stack.answer("accept", 19);
    int16_t err = UNTOUCHED;
    // Even with no slot free the connection is accepted and closed at once, so it does not stay in
    // the listener's queue. The caller sees only -3.
    EXPECT_EQ(NL_ACCEPT(0, nullptr, nullptr, &err), -3);
    EXPECT_EQ(err, UNTOUCHED);
    EXPECT_EQ(MaxCons, 0);
    EXPECT_EQ(lib.trace_lines(),
              (Lines{"NAS: MaxCons exceeded 0 so failing", "ACCEPT: NAS failed log 0 phys 3",
                     "close_physical: closed phys 19 ret 0 errno 0", "ACCEPT: junk_socket is 19"}));
    EXPECT_EQ(stack.ops(), (Lines{"accept", "close"}));
    EXPECT_EQ(stack.calls()[1].args, std::vector<long>{19});

    // Nothing was taken off the queue: nothing to close.
    start_recording();
    stack.answer("accept", -1, NL_EWOULDBLOCK);
    EXPECT_EQ(NL_ACCEPT(0, nullptr, nullptr, &err), -3);
    // The stack's EWOULDBLOCK is not reported either: with a full table the error word is left
    // alone whatever accept answered.
    EXPECT_EQ(err, UNTOUCHED);
    EXPECT_EQ(stack.ops(), Lines{"accept"});
    EXPECT_EQ(lib.trace_lines().back(), "ACCEPT: junk_socket is -1");

    // Any negative result is no connection; none is handed to close.
    start_recording();
    // The test for a connection is "not negative", not "different from -1"; otherwise -2 would be
    // given to close as a descriptor.
    stack.answer("accept", -2, NL_EIO);
    EXPECT_EQ(NL_ACCEPT(0, nullptr, nullptr, &err), -3);
    EXPECT_EQ(err, UNTOUCHED);
    EXPECT_EQ(stack.ops(), Lines{"accept"});
    EXPECT_EQ(lib.trace_lines().back(), "ACCEPT: junk_socket is -2");
    EXPECT_EQ(MaxCons, 0);
}

// The same refusal whatever the arguments, a bad or free socket included; neither the slot
// table nor the stack is touched.
TEST_F(SocketsCalls, SetsockoptIsRefusedWhateverItsArguments) {
    ASSERT_EQ(open(), 0);
    int16_t err = 0;
    ASSERT_EQ(open(), 1);
    // Leaves slot 1 free with an old descriptor in it, one of the bad sockets tried below.
    NL_CLOSESOCKET(1, &err);
    start_recording();
    // A byte copy of the whole table, so a change to any field of any slot is caught at the end.
    logical_socket before[SLOT_COUNT];
    std::memcpy(before, slot_table, sizeof before);
    const int16_t free_count = MaxCons;
    struct Args {
        int16_t s, level, name;
        const char *value;
        int16_t length;
    };
    // The sockets are an open one, the freed one, one on each side of the table and the lowest
    // 16-bit value. The other arguments range from plausible to null and extreme, to show that
    // none of them is looked at.
    for (const Args &a :
         {Args{0, 6, 1, "x", 1}, Args{1, -32768, 4, "abcd", 4}, Args{-1, -1, -1, nullptr, -1},
          Args{16, 0, 0, nullptr, 0}, Args{-32768, 32767, 32767, "y", 32767}}) {
        SCOPED_TRACE(a.s);
        lib.clear_trace();
        err = UNTOUCHED;
        EXPECT_EQ(NL_SETSOCKOPT(a.s, a.level, a.name, a.value, a.length, &err), -1);
        // Even the bad sockets get ENOPROTOOPT and not EBADF, so the refusal comes before any slot
        // check.
        EXPECT_EQ(err, NL_ENOPROTOOPT);
        EXPECT_EQ(lib.trace_lines(),
                  Lines{"SETSOCKOPT: setsockopt() call not supported returning ENOPROTOOPT"});
    }
    // The error pointer may be null here; the result is still -1.
    EXPECT_EQ(NL_SETSOCKOPT(0, 6, 1, "x", 1, nullptr), -1);
    EXPECT_TRUE(stack.calls().empty());
    EXPECT_EQ(std::memcmp(before, slot_table, sizeof before), 0);
    EXPECT_EQ(MaxCons, free_count);
}

TEST_F(SocketsCalls, ByteOrderCallsConvertQuietly) {
    int16_t err = UNTOUCHED;
    // The platform's own conversion is the yardstick, so the checks hold on either byte order; on
    // a little-endian host 0x01020304 becomes 0x04030201.
    EXPECT_EQ(NL_HTONL(0x01020304u, &err), htonl(0x01020304u));
    EXPECT_EQ(NL_NTOHL(htonl(0x01020304u), &err), 0x01020304u);
    EXPECT_EQ(NL_HTONS(0x0102, &err), htons(0x0102));
    EXPECT_EQ(NL_NTOHS(htons(0x0102), &err), 0x0102);
    EXPECT_EQ(err, UNTOUCHED);
    EXPECT_TRUE(lib.trace_lines().empty());
}

// Every call on a caller's socket refuses one outside the table or on a free slot.
TEST_F(SocketsCalls, EveryCallRefusesABadSocketWithEbadf) {
    struct Call {
        // The prefix expected in the trace line, which can differ from the name of the function
        // called.
        const char *name;
        std::function<int16_t(int16_t, int16_t *)> call;
    };
    static char buffer[8];
    static nl_sockaddr_in record{NL_AF_INET, 0, 0, {}};
    static int16_t length = 16;
    // One entry with three bytes, so the refusal cannot be put down to having nothing to write.
    static const nl_write_vector vec[1] = {{"abc", 3}};
    static int16_t one = 1;
    // NL_READSOCKET is expected to report as RECV and NL_WRITESOCKET as SEND, since they trace
    // under those names. The NL_SEND row has length 0, which on a good socket returns 0 quietly;
    // here it must still fail, so the socket is checked before the length.
    const std::vector<Call> calls = {
        {"ACCEPT", [](int16_t s, int16_t *e) { return NL_ACCEPT(s, nullptr, nullptr, e); }},
        {"LISTEN", [](int16_t s, int16_t *e) { return NL_LISTEN(s, 1, e); }},
        {"BIND", [](int16_t s, int16_t *e) { return NL_BIND(s, &record, 16, e); }},
        {"CONNECT", [](int16_t s, int16_t *e) { return NL_CONNECT(s, &record, 16, e); }},
        {"GETPEERNAME",
         [](int16_t s, int16_t *e) { return NL_GETPEERNAME(s, &record, &length, e); }},
        {"RECV", [](int16_t s, int16_t *e) { return NL_RECV(s, buffer, 8, 0, e); }},
        {"RECV", [](int16_t s, int16_t *e) { return NL_READSOCKET(s, buffer, 8, e); }},
        {"RECVFROM",
         [](int16_t s, int16_t *e) { return NL_RECVFROM(s, buffer, 8, 0, &record, &length, e); }},
        {"SEND", [](int16_t s, int16_t *e) { return NL_SEND(s, buffer, 0, 0, e); }},
        {"SEND", [](int16_t s, int16_t *e) { return NL_WRITESOCKET(s, buffer, 8, e); }},
        {"SENDTO",
         [](int16_t s, int16_t *e) { return NL_SENDTO(s, buffer, 8, 0, &record, 16, e); }},
        {"WRITEV", [](int16_t s, int16_t *e) { return NL_WRITESOCKETV(s, vec, 1, e); }},
        {"IOCTL", [](int16_t s, int16_t *e) { return NL_SOCKETIOCTL(s, 1, &one, e); }},
    };
    // Slot 1 was in use and is free again; its stale descriptor must never reach the stack.
    ASSERT_EQ(open(), 0);
    ASSERT_EQ(open(), 1);
    int16_t err = 0;
    NL_CLOSESOCKET(1, &err);
    // One value below the table, the freed slot, the first number past the end and the lowest
    // 16-bit value.
    for (int16_t bad : {int16_t{-1}, int16_t{1}, int16_t{16}, int16_t{-32768}}) {
        for (const Call &c : calls) {
            start_recording();
            // Set back for each call, so an EBADF left by the previous row cannot pass for this
            // one's.
            err = 0;
            EXPECT_EQ(c.call(bad, &err), -1) << c.name << " " << bad;
            EXPECT_EQ(err, NL_EBADF) << c.name << " " << bad;
            EXPECT_EQ(lib.trace_lines(),
                      Lines{std::string(c.name) + ": bad socket log " + std::to_string(bad)})
                << c.name;
            EXPECT_TRUE(stack.calls().empty()) << c.name;
        }
    }
    // Two sockets opened and one closed leave 16 - 2 + 1 = 15, and none of the refusals changed
    // that.
    EXPECT_EQ(MaxCons, 15);
}

}  // namespace
