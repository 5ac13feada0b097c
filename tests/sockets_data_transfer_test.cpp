// The data transfer calls and the control call on the scripted stack: results, error words,
// trace lines, the automatic bind, the broadcast rewrite, writev and the input flush.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>
#include <vector>

#include "qnetlib.h"
#include "sessions/sessions.h"
#include "telnet/telnet.h"
#include "sockets/slots.h"
#include "stack/stack.h"
#include "support/library_fixture.h"
#include "support/scripted_stack.h"

namespace {

using Lines = std::vector<std::string>;

// A mark for the error word, different from every error expected in these tests. It is stored
// before a call, and finding it afterwards shows that the call did not write there. This matters
// most where a result of 0 has several meanings, such as end of stream, nothing to send, or a
// flush that stopped early.
constexpr int16_t UNTOUCHED = 777;

// Logical socket 0 on descriptor 3, ready before each test.
class SocketsDataTransfer : public qtest::LibraryTest {
  protected:
    // Checking for 0 matters, because the tests use slot 0 and descriptor 3 as fixed numbers. The
    // recording is cleared last, so the opening calls and lines do not appear in what the tests
    // compare.
    void SetUp() override {
        int16_t err = 0;
        ASSERT_EQ(NL_SOCKET(NL_AF_INET, NL_SOCK_STREAM, NL_IPPROTO_TCP, &err), 0);
        start_recording();
    }
    void start_recording() {
        lib.clear_trace();
        stack.clear_calls();
    }

    qtest::ScriptedStack stack;
};

// One receive outcome: what the stack answers, what the call returns, the error word, the lines.
struct Receive {
    const char *what;
    // The stack's result, which can differ from the value the caller gets in other tables;
    // together with error and data it makes up one scripted answer.
    long result;
    int16_t error;
    std::string data;
    int16_t expected;
    // The error word expected afterwards; UNTOUCHED where the call must not write it.
    int16_t err;
    Lines recv_lines;
    // Kept apart from recv_lines because the two calls trace differently at end of stream: NL_RECV
    // stops after the eof line, while NL_RECVFROM adds its usual line with "got 0".
    Lines recvfrom_lines;
};

const std::vector<Receive> &receives() {
    // EWOULDBLOCK returns -1 like any failure but gets no "failed" line, since an empty socket is
    // normal in non-blocking use. ECONNRESET gets that line first and the normal one after it.
    static const std::vector<Receive> table = {
        {"data",
         5,
         0,
         "hello",
         5,
         UNTOUCHED,
         {"RECV: log 0 phys 3 want 10 got 5"},
         {"RECVFROM: log 0 phys 3 want 10 got 5 family 2"}},
        {"nothing waiting",
         -1,
         NL_EWOULDBLOCK,
         "",
         -1,
         NL_EWOULDBLOCK,
         {"RECV: log 0 phys 3 want 10 got -1"},
         {"RECVFROM: log 0 phys 3 want 10 got -1 family 2"}},
        {"failure",
         -1,
         NL_ECONNRESET,
         "",
         -1,
         NL_ECONNRESET,
         {"RECV: failed log 0 phys 3 errno 54", "RECV: log 0 phys 3 want 10 got -1"},
         {"RECVFROM: failed log 0 phys 3 errno 54",
          "RECVFROM: log 0 phys 3 want 10 got -1 family 2"}},
        {"end of stream",
         0,
         0,
         "",
         0,
         UNTOUCHED,
         {"RECV: got eof log 0 phys 3"},
         {"RECVFROM: got eof log 0 phys 3", "RECVFROM: log 0 phys 3 want 10 got 0 family 2"}},
    };
    return table;
}

qtest::StackAnswer answer_of(const Receive &r) {
    qtest::StackAnswer a;
    a.result = r.result;
    a.error = r.error;
    a.data = r.data;
    // NL_RECVFROM prints the family from the address record, so a data answer has to carry one for
    // "family 2" to appear.
    a.address.sin_family = NL_AF_INET;
    return a;
}

TEST_F(SocketsDataTransfer, RecvOutcomes) {
    for (const Receive &r : receives()) {
        start_recording();
        stack.answer("recv", answer_of(r));
        char buffer[10];
        int16_t err = UNTOUCHED;
        EXPECT_EQ(NL_RECV(0, buffer, 10, 2, &err), r.expected) << r.what;
        EXPECT_EQ(err, r.err) << r.what;
        EXPECT_EQ(lib.trace_lines(), r.recv_lines) << r.what;
        // The last number is the caller's flags, 2 here, passed on as given.
        EXPECT_EQ(stack.calls()[0].args, (std::vector<long>{3, 10, 2})) << r.what;
    }
}

TEST_F(SocketsDataTransfer, RecvfromOutcomesAlwaysEndWithTheFamilyLine) {
    for (const Receive &r : receives()) {
        start_recording();
        stack.answer("recvfrom", answer_of(r));
        char buffer[10];
        nl_sockaddr_in from{};
        // The family is printed even when nothing arrived, so the record gets a known value first;
        // otherwise the line for a failed read would depend on what the record held.
        from.sin_family = NL_AF_INET;
        int16_t from_length = sizeof from;
        int16_t err = UNTOUCHED;
        EXPECT_EQ(NL_RECVFROM(0, buffer, 10, 0, &from, &from_length, &err), r.expected) << r.what;
        EXPECT_EQ(err, r.err) << r.what;
        EXPECT_EQ(lib.trace_lines(), r.recvfrom_lines) << r.what;
    }
}

TEST_F(SocketsDataTransfer, RecvfromAndSendtoNeedAnAddressRecord) {
    char buffer[4];
    int16_t length = 16;
    int16_t err = 0;
    EXPECT_EQ(NL_RECVFROM(0, buffer, 4, 0, nullptr, &length, &err), -1);
    EXPECT_EQ(err, NL_EINVAL);
    err = 0;
    EXPECT_EQ(NL_SENDTO(0, buffer, 4, 0, nullptr, 16, &err), -1);
    EXPECT_EQ(err, NL_EINVAL);
    // The missing record is found before the stack is used at all.
    EXPECT_TRUE(stack.calls().empty());
    // The slot is not marked bound, so NL_SENDTO refuses the missing record before its automatic
    // bind.
    EXPECT_EQ(slot_table[0].flags, SLOT_IN_USE);
    EXPECT_EQ(lib.trace_lines(), (Lines{"RECVFROM: no address record log 0 phys 3",
                                        "SENDTO: no address record log 0 phys 3"}));
}

TEST_F(SocketsDataTransfer, ReadsocketFiltersOnlyTelnetConnections) {
    // The literal is split because a hex escape takes in every hex digit that follows; without the
    // break, "\x03cd" would be read as one escape.
    const std::string with_command =
        "ab\xff\xfb\x03"
        "cd";  // IAC WILL SGA inside text
    char buffer[16];
    int16_t err = UNTOUCHED;

    stack.answer_recv(with_command);
    EXPECT_EQ(NL_READSOCKET(0, buffer, 16, &err), 7);
    // Without a telnet session all 7 bytes, two letters, three command bytes and two letters, come
    // through as they arrived.
    EXPECT_EQ(std::string(buffer, 7), with_command);
    EXPECT_EQ(stack.calls()[0].args, (std::vector<long>{3, 16, 0}));

    // From here on the same slot counts as a telnet connection, and that alone switches the filter
    // on.
    session_attach(0, SERVICE_TELNET);
    start_recording();
    stack.answer_recv(with_command);
    // The three command bytes are taken out of the text: 7 - 3 = 4. The caller's count is thus
    // smaller than the "got 7" in the trace.
    EXPECT_EQ(NL_READSOCKET(0, buffer, 16, &err), 4);
    EXPECT_EQ(std::string(buffer, 4), "abcd");
    // The filter answers WILL SGA with DO SGA on the same descriptor, so a read can also send.
    EXPECT_EQ(stack.sent(3), "\xff\xfd\x03");
    Lines lines = lib.trace_lines();
    // The filter may trace more about the command; only the first two lines are fixed here.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "RECV: log 0 phys 3 want 16 got 7");
    EXPECT_EQ(lines[1], "TELNET buffer cnt 7");

    // Only commands: the filter's EWOULDBLOCK.
    stack.answer_recv("\xff\xfd\x01");
    // A result of 0 would look like end of stream, so a piece without text is reported as if
    // nothing had arrived yet.
    EXPECT_EQ(NL_READSOCKET(0, buffer, 16, &err), -1);
    EXPECT_EQ(err, NL_EWOULDBLOCK);

    // End of stream and an empty socket are passed on without the filter.
    start_recording();
    stack.answer("recv", 0);
    EXPECT_EQ(NL_READSOCKET(0, buffer, 16, &err), 0);
    err = UNTOUCHED;
    EXPECT_EQ(NL_READSOCKET(0, buffer, 16, &err), -1);
    EXPECT_EQ(err, NL_EWOULDBLOCK);
    // No TELNET line appears for either read, which shows that the filter runs only when bytes
    // were received.
    EXPECT_EQ(lib.trace_lines(),
              (Lines{"RECV: got eof log 0 phys 3", "RECV: log 0 phys 3 want 16 got -1"}));
}

// One send outcome, for send and sendto alike.
struct Send {
    const char *what;
    int16_t length;
    // What the stack answers; the "none taken" row is the one where it differs from expected.
    long result;
    int16_t error;
    int16_t expected;
    int16_t err;
    Lines lines;  // "%s" stands for the call's name
};

// Puts the call's name into the shared lines. Each line must contain "%s": without it, find
// returns npos and replace throws.
Lines named(const Lines &lines, const std::string &call) {
    Lines out;
    for (std::string line : lines) {
        line.replace(line.find("%s"), 2, call);
        out.push_back(line);
    }
    return out;
}

const std::vector<Send> &sends() {
    // A part of the data taken is a success, and the caller has to send the rest: 4 of 10 leaves
    // 6. Zero bytes taken for a non-empty send becomes -1 with EWOULDBLOCK, so that 0 is left to
    // mean that there was nothing to send.
    static const std::vector<Send> table = {
        {"all taken", 10, 10, 0, 10, UNTOUCHED, {"%s: log 0 phys 3 want 10 wrote 10"}},
        {"part taken", 10, 4, 0, 4, UNTOUCHED, {"%s: log 0 phys 3 want 10 wrote 4"}},
        {"none taken", 10, 0, 0, -1, NL_EWOULDBLOCK, {"%s: log 0 phys 3 wrote zero bytes"}},
        {"failure",
         10,
         -1,
         NL_EPIPE,
         -1,
         NL_EPIPE,
         {"%s: failed log 0 phys 3 errno 32", "%s: log 0 phys 3 want 10 wrote -1"}},
    };
    return table;
}

TEST_F(SocketsDataTransfer, SendOutcomes) {
    // Ten characters without a closing NUL, so only the length can tell the call where to stop.
    const char data[10] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
    for (const Send &row : sends()) {
        start_recording();
        stack.answer("send", row.result, row.error);
        int16_t err = UNTOUCHED;
        EXPECT_EQ(NL_SEND(0, data, row.length, 1, &err), row.expected) << row.what;
        EXPECT_EQ(err, row.err) << row.what;
        EXPECT_EQ(lib.trace_lines(), named(row.lines, "SEND")) << row.what;
        EXPECT_EQ(stack.calls()[0].args, (std::vector<long>{3, 10, 1})) << row.what;
    }
    // Nothing to send: no stack call, no line.
    start_recording();
    int16_t err = UNTOUCHED;
    // The zero length is answered before the stack is called, which also keeps it apart from the
    // "none taken" case.
    EXPECT_EQ(NL_SEND(0, data, 0, 0, &err), 0);
    EXPECT_EQ(NL_WRITESOCKET(0, data, 0, &err), 0);
    EXPECT_EQ(err, UNTOUCHED);
    EXPECT_TRUE(stack.calls().empty());
    EXPECT_TRUE(lib.trace_lines().empty());

    EXPECT_EQ(NL_WRITESOCKET(0, data, 3, &err), 3);
    // NL_WRITESOCKET has no flags argument, and the stack sees 0 for it.
    EXPECT_EQ(stack.calls()[0].args, (std::vector<long>{3, 3, 0}));
    EXPECT_EQ(stack.calls()[0].data, "012");
}

TEST_F(SocketsDataTransfer, SendtoOutcomes) {
    nl_sockaddr_in to{NL_AF_INET, htons(9), htonl(0x7F000001), {}};
    // Marked as bound by hand, so the automatic bind stays out of the way and each row makes
    // exactly one stack call.
    slot_table[0].flags |= SLOT_BOUND;
    for (const Send &row : sends()) {
        start_recording();
        stack.answer("sendto", row.result, row.error);
        int16_t err = UNTOUCHED;
        EXPECT_EQ(NL_SENDTO(0, "0123456789", row.length, 0, &to, 16, &err), row.expected)
            << row.what;
        EXPECT_EQ(err, row.err) << row.what;
        EXPECT_EQ(lib.trace_lines(), named(row.lines, "SENDTO")) << row.what;
        EXPECT_EQ(stack.ops(), Lines{"sendto"}) << row.what;
    }
}

TEST_F(SocketsDataTransfer, FirstSendtoBindsToAnyPortOnce) {
    nl_sockaddr_in to{NL_AF_INET, htons(9), htonl(0x7F000001), {}};
    int16_t err = 0;
    EXPECT_EQ(NL_SENDTO(0, "x", 1, 0, &to, 16, &err), 1);
    EXPECT_EQ(NL_SENDTO(0, "y", 1, 0, &to, 16, &err), 1);
    // The first send sets the bound flag, and the second finds it and goes straight to the stack.
    EXPECT_EQ(stack.ops(), (Lines{"bind", "sendto", "sendto"}));
    // Port 0 and address 0 leave the choice of both to the stack; 16 is the record's length.
    EXPECT_EQ(stack.calls()[0].args, (std::vector<long>{3, 0, 0, 16}));
    EXPECT_EQ(slot_table[0].flags, SLOT_IN_USE | SLOT_BOUND);
    // The arguments are descriptor, port, address, data length, flags, record length and, last,
    // whether this is a limited broadcast.
    EXPECT_EQ(stack.calls()[1].args,
              (std::vector<long>{3, htons(9), static_cast<long>(htonl(0x7F000001)), 1, 0, 16, 0}));
}

TEST_F(SocketsDataTransfer, SendtoOfNothingStillBinds) {
    nl_sockaddr_in to{NL_AF_INET, htons(9), htonl(0x7F000001), {}};
    int16_t err = UNTOUCHED;
    EXPECT_EQ(NL_SENDTO(0, "", 0, 0, &to, 16, &err), 0);
    EXPECT_EQ(err, UNTOUCHED);
    // The bind comes before the check for an empty length. The socket can then receive on its new
    // port although no datagram has left.
    EXPECT_EQ(stack.ops(), Lines{"bind"});
    EXPECT_EQ(slot_table[0].flags, SLOT_IN_USE | SLOT_BOUND);
}

TEST_F(SocketsDataTransfer, FailedAutomaticBindSendsNothingAndIsTriedAgain) {
    nl_sockaddr_in to{NL_AF_INET, htons(9), htonl(0x7F000001), {}};
    stack.answer("bind", -1, NL_EADDRINUSE);
    int16_t err = 0;
    EXPECT_EQ(NL_SENDTO(0, "x", 1, 0, &to, 16, &err), -1);
    EXPECT_EQ(err, NL_EADDRINUSE);
    EXPECT_EQ(lib.trace_lines(), Lines{"RECVFROM: bind failed errno 48"});
    EXPECT_EQ(stack.ops(), Lines{"bind"});
    // The failed bind must not set the flag, or the next send would skip the bind.
    EXPECT_EQ(slot_table[0].flags, SLOT_IN_USE);

    EXPECT_EQ(NL_SENDTO(0, "x", 1, 0, &to, 16, &err), 1);
    // The scripted refusal held for one call only, so the second attempt binds normally and then
    // sends.
    EXPECT_EQ(stack.ops(), (Lines{"bind", "bind", "sendto"}));
}

// Only the caller's 255.255.255.255 is the limited broadcast: the stack is told so, and the
// caller's record keeps 0 in its place. An address 0 of the caller's own is sent as it is.
TEST_F(SocketsDataTransfer, SendtoRewritesTheLimitedBroadcastInTheCallersRecord) {
    struct Row {
        const char *what;
        uint32_t address;  // network order
        uint32_t sent_to;  // the address the stack gets, and the record keeps
        // 1 when the stack is told to broadcast. It needs this extra word, because the address
        // alone is 0 in both of the first two rows.
        long broadcast;
    };
    const Row rows[] = {
        {"limited broadcast", 0xFFFFFFFFu, 0, 1},
        {"this host", 0, 0, 0},
        {"a directed broadcast", htonl(0x0A0000FF), htonl(0x0A0000FF), 0},
    };
    slot_table[0].flags |= SLOT_BOUND;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        start_recording();
        // Built anew for each row, since the call can write to it.
        nl_sockaddr_in to{NL_AF_INET, htons(9), row.address, {}};
        int16_t err = 0;
        EXPECT_EQ(NL_SENDTO(0, "x", 1, 0, &to, 16, &err), 1);
        EXPECT_EQ(stack.calls()[0].args,
                  (std::vector<long>{3, htons(9), row.sent_to, 1, 0, 16, row.broadcast}));
        EXPECT_EQ(to.sin_addr, row.sent_to);
        EXPECT_EQ(to.sin_port, htons(9));
    }
}

TEST_F(SocketsDataTransfer, WritevWritesOnlyTheFirstEntryWithBytes) {
    const nl_write_vector vec[4] = {{"", 0}, {"", 0}, {"0123456789", 10}, {"abcdefghij", 10}};
    stack.answer("send", 7);
    int16_t err = UNTOUCHED;
    // At most one entry is written per call, here index 2 after the two empty ones, and the stack
    // took 7 of its 10 bytes. The caller has to go on from that count; "abcdefghij" is not
    // touched.
    EXPECT_EQ(NL_WRITESOCKETV(0, vec, 4, &err), 7);
    EXPECT_EQ(stack.ops(), Lines{"send"});
    EXPECT_EQ(stack.calls()[0].data, "0123456789");
    EXPECT_EQ(lib.trace_lines(),
              (Lines{"WRITEV: log 0 buff 2 len 10", "SEND: log 0 phys 3 want 10 wrote 7"}));
}

TEST_F(SocketsDataTransfer, WritevOfNothingWritesNothing) {
    // Exactly as many entries as counted, so reading one more would be caught.
    const nl_write_vector empty[3] = {{"a", 0}, {"b", 0}, {"c", 0}};
    int16_t err = UNTOUCHED;
    EXPECT_EQ(NL_WRITESOCKETV(0, empty, 3, &err), 0);
    // A negative count is treated like an empty list, and so is a null list with a count of 2
    // below; neither sets an error.
    EXPECT_EQ(NL_WRITESOCKETV(0, empty, -4, &err), 0);
    EXPECT_EQ(NL_WRITESOCKETV(0, nullptr, 2, &err), 0);
    EXPECT_EQ(err, UNTOUCHED);
    EXPECT_TRUE(stack.calls().empty());
    // One line per call, each with buffer 0 and length 0 whatever the reason for having nothing to
    // write.
    EXPECT_EQ(lib.trace_lines(), (Lines{"WRITEV: log 0 buff 0 len 0", "WRITEV: log 0 buff 0 len 0",
                                        "WRITEV: log 0 buff 0 len 0"}));
}

TEST_F(SocketsDataTransfer, IoctlMakesTheSocketNonBlocking) {
    int16_t on = 1;
    int16_t err = UNTOUCHED;
    EXPECT_EQ(NL_SOCKETIOCTL(0, NL_IOCTL_NONBLOCK, &on, &err), 0);
    EXPECT_EQ(stack.calls()[0].args, (std::vector<long>{3, 4, 4}));
    EXPECT_TRUE(stack.nonblocking(3));
    EXPECT_EQ(err, UNTOUCHED);
    // Success is silent; only the failure below leaves a line.
    EXPECT_TRUE(lib.trace_lines().empty());

    stack.answer("fcntl", -1, NL_EINVAL);
    EXPECT_EQ(NL_SOCKETIOCTL(0, NL_IOCTL_NONBLOCK, &on, &err), -1);
    EXPECT_EQ(err, NL_EINVAL);
    // The line prints the caller's request and argument, not the values given to fcntl.
    EXPECT_EQ(lib.trace_lines(), Lines{"IOCTL: fcntl() failed request 1 arg 1 error 22"});
}

TEST_F(SocketsDataTransfer, IoctlRefusesOtherRequestsWithoutTouchingTheSocket) {
    struct Refused {
        int16_t request;
        // False passes a null pointer, which the trace shows as arg 0, just like a real 0.
        bool with_argument;
        int16_t argument;
        std::string line;
    };
    // For request 1 only the argument 1 is taken: 0 does not switch the socket back to blocking,
    // and 2 is not read as "on".
    const std::vector<Refused> table = {
        {1, true, 0, "IOCTL: invalid request: request 1 arg 0 error 22"},
        {1, false, 0, "IOCTL: invalid request: request 1 arg 0 error 22"},
        {1, true, 2, "IOCTL: invalid request: request 1 arg 2 error 22"},
        {21, true, 1, "IOCTL: invalid request: request 21 arg 1 error 22"},
    };
    for (const Refused &row : table) {
        start_recording();
        int16_t argument = row.argument;
        int16_t err = 0;
        EXPECT_EQ(NL_SOCKETIOCTL(0, row.request, row.with_argument ? &argument : nullptr, &err),
                  -1);
        EXPECT_EQ(err, NL_EINVAL);
        EXPECT_EQ(lib.trace_lines(), Lines{row.line});
        EXPECT_TRUE(stack.calls().empty());
    }
    // Checked after all rows, so a refusal that still changed the mode would be seen.
    EXPECT_FALSE(stack.nonblocking(3));
}

TEST_F(SocketsDataTransfer, IoctlFlushReadsInHundredsUntilTheSocketIsEmpty) {
    // 250 bytes need reads of 100, 100 and 50, and then one more that finds nothing.
    stack.answer_recv(std::string(250, 'z'));
    int16_t err = UNTOUCHED;
    EXPECT_EQ(NL_SOCKETIOCTL(0, NL_IOCTL_FLUSH, nullptr, &err), 0);
    // The flush returns 0 and still writes the error word: EWOULDBLOCK comes from the last read,
    // the one that found the socket empty.
    EXPECT_EQ(err, NL_EWOULDBLOCK);
    // The bytes waiting are asked first, and again before the read that finds the socket empty.
    EXPECT_EQ(stack.ops(),
              (Lines{"input_waiting", "recv", "recv", "recv", "input_waiting", "recv"}));
    for (const qtest::StackCall &call : stack.calls()) {
        if (call.op == "recv") {
            // The don't-wait flag goes with each read, so the flush cannot hang on a blocking
            // socket.
            EXPECT_EQ(call.args, (std::vector<long>{3, 100, STACK_MSG_DONTWAIT}));
        }
    }
    EXPECT_EQ(lib.trace_lines(),
              (Lines{"IOCTL: performing flush", "RECV: log 0 phys 3 want 100 got 100",
                     "RECV: log 0 phys 3 want 100 got 100", "RECV: log 0 phys 3 want 100 got 50",
                     "RECV: log 0 phys 3 want 100 got -1"}));
}

// The flush reads only what waits at the call, and never waits: with nothing there it reads once
// (the read does not wait on a blocking socket), bytes that come in behind are left alone, and a
// stack that cannot count fails the flush before any read.
TEST_F(SocketsDataTransfer, IoctlFlushReadsOnlyWhatWaitsAtTheCall) {
    struct Row {
        const char *what;
        long waiting;  // the stack's count at the call (-1: it fails with EINVAL)
        // Can come to more than the count says, which plays a peer whose data arrives while the
        // flush runs.
        int pieces;    // 100-byte pieces the stack has to give, whatever the count
        Lines ops;
        int16_t err;
        Lines lines;
    };
    // In the second row 150 bytes were counted, so two reads of 100 cover them. The second count
    // then finds bytes that came later, and the flush ends without reading those and without an
    // error. In the third row the error word gets EINVAL, but the result is still 0.
    const Row rows[] = {
        {"nothing waiting",
         0,
         0,
         {"input_waiting", "recv"},
         NL_EWOULDBLOCK,
         {"IOCTL: performing flush", "RECV: log 0 phys 3 want 100 got -1"}},
        {"a peer that keeps sending",
         150,
         6,
         {"input_waiting", "recv", "recv", "input_waiting"},
         UNTOUCHED,
         {"IOCTL: performing flush", "RECV: log 0 phys 3 want 100 got 100",
          "RECV: log 0 phys 3 want 100 got 100"}},
        {"the count fails",
         -1,
         1,
         {"input_waiting"},
         NL_EINVAL,
         {"IOCTL: performing flush", "IOCTL: flush failed log 0 phys 3 errno 22"}},
    };
    char rest[100];
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        if (row.waiting < 0) {
            stack.answer("input_waiting", -1, NL_EINVAL);
        } else {
            // Only the first count is scripted; a second one in the same flush gets the stack's
            // own answer from what is still queued.
            stack.answer("input_waiting", row.waiting);
        }
        for (int i = 0; i < row.pieces; ++i)
            stack.answer_recv(std::string(100, 'p'));
        // Clears the recorded calls, while the answers queued above stay in place for the flush to
        // use.
        start_recording();
        int16_t err = UNTOUCHED;
        EXPECT_EQ(NL_SOCKETIOCTL(0, NL_IOCTL_FLUSH, nullptr, &err), 0);
        EXPECT_EQ(stack.ops(), row.ops);
        EXPECT_EQ(err, row.err);
        EXPECT_EQ(lib.trace_lines(), row.lines);
        // What the row left queued is read away.
        while (sockdos->recv(3, rest, sizeof rest, 0) > 0)
            continue;
    }
}

TEST_F(SocketsDataTransfer, IoctlFlushStopsAtEndOfStreamAndAFailure) {
    stack.answer_recv("abc");
    stack.answer("recv", 0);
    int16_t err = UNTOUCHED;
    EXPECT_EQ(NL_SOCKETIOCTL(0, NL_IOCTL_FLUSH, nullptr, &err), 0);
    // Two reads: the text, then the end of the stream, after which there is nothing more to ask
    // for.
    EXPECT_EQ(stack.count("recv"), 2);
    // End of stream is not an error, so the word keeps its mark; together with the result 0 the
    // caller cannot tell it from a flush that stopped at its count.
    EXPECT_EQ(err, UNTOUCHED);

    stack.clear_calls();
    stack.answer_recv("abc");
    stack.answer("recv", -1, NL_ECONNRESET);
    stack.answer_recv("never read");
    // A broken connection also returns 0, so the error word is the only place where the caller can
    // see it.
    EXPECT_EQ(NL_SOCKETIOCTL(0, NL_IOCTL_FLUSH, nullptr, &err), 0);
    // The third queued piece stays unread, because a real failure ends the loop at once.
    EXPECT_EQ(stack.count("recv"), 2);
    EXPECT_EQ(err, NL_ECONNRESET);
}

// A piece that held only telnet commands is answered and the flush reads on, until the receive
// itself finds the socket empty.
TEST_F(SocketsDataTransfer, IoctlFlushOnTelnetReadsPastPiecesOfCommands) {
    session_attach(0, SERVICE_TELNET);
    stack.answer_recv("\xff\xfb\x01");  // WILL ECHO: answered DO ECHO
    stack.answer_recv("more");
    stack.answer_recv("\xff\xf1");  // NOP
    stack.answer_recv("last");
    int16_t err = UNTOUCHED;
    EXPECT_EQ(NL_SOCKETIOCTL(0, NL_IOCTL_FLUSH, nullptr, &err), 0);
    // Four pieces and one last read that finds nothing. The two pieces of bare commands end in the
    // filter's EWOULDBLOCK, and stopping there would have left "more" or "last" behind.
    EXPECT_EQ(stack.count("recv"), 5);
    EXPECT_EQ(err, NL_EWOULDBLOCK);
    // Flushed input is still filtered: WILL ECHO gets its DO ECHO, and NOP asks for no reply.
    // Dropping the bytes unread would leave the peer's offer unanswered.
    EXPECT_EQ(stack.sent(3), "\xff\xfd\x01");
}

// A read that empties a session's queue acknowledges at once; a full read, an empty one and any
// read of a plain socket leave the kernel's delayed acknowledgement alone.
TEST_F(SocketsDataTransfer, SessionReadsThatEmptyTheQueueAcknowledgeAtOnce) {
    struct Row {
        const char *what;
        int16_t service;
        std::string arrives;  // "" for nothing waiting
        // Expected when the read got something but less than the 10 bytes asked for, since a short
        // read means that the queue is now empty.
        bool acknowledged;
    };
    // The fourth row fills all 10 bytes, so more may be waiting and the acknowledgement is left
    // alone. The last row gets the same 3 bytes as the first, but with service 0 the slot is no
    // session.
    const Row rows[] = {
        {"rlogin, part of the buffer", 1, "abc", true},
        {"telnet, part of the buffer", 2, "abc", true},
        {"explicit ports, part of the buffer", 3, "abc", true},
        {"session, the whole buffer", 3, "0123456789", false},
        {"session, nothing waiting", 3, "", false},
        {"plain socket", 0, "abc", false},
    };
    char buffer[10];
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        // Attached before the recording starts, so that stack calls made by attaching, if any, are
        // not counted. Each row replaces the service of the row before.
        session_attach(0, row.service);
        start_recording();
        if (row.arrives.empty()) {
            stack.answer("recv", -1, NL_EWOULDBLOCK);
        } else {
            stack.answer_recv(row.arrives);
        }
        int16_t err = 0;
        NL_RECV(0, buffer, sizeof buffer, 0, &err);
        ASSERT_EQ(stack.count("setsockopt"), row.acknowledged ? 1 : 0);
        if (row.acknowledged) {
            // It has to be the last call: only after the receive is it known whether the queue was
            // emptied.
            EXPECT_EQ(stack.calls().back().args, (std::vector<long>{3, 6, 12, 1}));
        }
    }
}

}  // namespace
