// Remote execution on the scripted stack: the request, the verdict, refusals, the output drain.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "qnetlib.h"
#include "sessions/sessions.h"
#include "sockets/slots.h"
#include "support/library_fixture.h"
#include "support/scripted_stack.h"
#include "support/sessions_expect.h"

namespace {

using namespace std::string_literals;
using qtest::close_lines;
using qtest::CONNECT_LINES;
using qtest::Lines;
using qtest::lines_match;
using qtest::operator+;

// Distinctive enough that finding it in a trace can only mean the password was written there. Its
// 9 characters are part of the request lengths calculated below.
const char PASSWORD[] = "pw-s3cret";

// The tests script the stack, run NL_REXEC through the helper and compare the bytes sent, the
// caller's error text, the calls and the trace. A request connects, sends one record and reads a
// one-byte verdict; after that it returns the socket, drains the output and closes, or reports the
// refusal. TearDown adds the password check to all of them.
class SessionsRexec : public ::testing::Test {
  protected:
    SessionsRexec() {
        stack.add_host("far", {10, 0, 0, 7});
        lib.clear_trace();
        // The filler shows afterwards which bytes of the buffer the library wrote and that it
        // stopped at its terminator.
        std::memset(text, 'x', sizeof text);
    }
    // Whatever a test did, the password reached the wire only.
    void TearDown() override {
        EXPECT_EQ(lib.trace_raw().find(PASSWORD), std::string::npos) << lib.trace_raw();
    }

    // A nonzero keep_open returns the accepted socket to the caller; with 0 the output is drained
    // and the socket closed. The port is given in host order.
    int16_t rexec(int16_t keep_open, const char *command = "ls -l", const char *user = "bob",
                  const char *password = PASSWORD) {
        return NL_REXEC("far", 512, user, password, command, keep_open, text, 0);
    }

    // The lines after get_privport's, up to the verdict.
    static Lines sent_lines(int length) {
        return {"rexec: connect worked log 0 phys 3 host far uid = bob len = 3",
                "rexec: before send of " + std::to_string(length) + " bytes to log 0 phys 3"};
    }

    qtest::Library lib;
    qtest::ScriptedStack stack;
    // A refusal needs at most 24 bytes here: the status byte, 22 characters and the terminator.
    char text[40];
};

// The result 0 is a slot number here. After a drain, 0 means success and the slot has already been
// released.
TEST_F(SessionsRexec, AcceptedKeepOpenReturnsTheSocket) {
    stack.answer_recv("\0"s);
    int16_t s = rexec(1);
    ASSERT_EQ(s, 0);
    // An empty first field, then user, password and command, each with its terminator: 1 + 4 + 10
    // + 6 = 21 bytes, the length in the trace.
    EXPECT_EQ(stack.sent(3), "\0bob\0pw-s3cret\0ls -l\0"s);
    EXPECT_EQ(slot_table[s].service, 0);
    EXPECT_TRUE(stack.nonblocking(3));
    EXPECT_EQ(stack.count("recv"), 1);
    for (const auto &call : stack.calls()) {
        if (call.op == "connect") {
            EXPECT_EQ(ntohs(static_cast<uint16_t>(call.args[1])), 512);
        }
        if (call.op == "recv") {
            // The verdict is read as a single byte, so output that follows it stays on the socket
            // for the caller.
            EXPECT_EQ(call.args[1], 1);
        }
    }
    EXPECT_TRUE(lines_match(
        lib.trace_lines(),
        Lines{"rexec: host far inport 512 ruid bob cmd ls -l"} + CONNECT_LINES + sent_lines(21) +
            Lines{"rexec: worked on socket log 0 phys 3", "rexec: returning log 0 phys 3"}));
    EXPECT_EQ(text[0], 'x');  // the error text is written on refusal only
}

// The server finds the fields by counting NULs, so an empty password and an empty command still
// send theirs. Leaving one out would shift the fields after it.
TEST_F(SessionsRexec, EmptyFieldsKeepTheirTerminators) {
    stack.answer_recv("\0"s);
    ASSERT_EQ(rexec(1, "", "bob", ""), 0);
    EXPECT_EQ(stack.sent(3), "\0bob\0\0\0"s);
}

// The port parameter is a signed 16-bit number, in which 40000 is -25536. Both the trace and the
// connect must treat it as unsigned.
TEST_F(SessionsRexec, PortsAbove32767AreTracedAsTheyAre) {
    stack.answer_recv("\0"s);
    ASSERT_EQ(NL_REXEC("far", static_cast<int16_t>(40000), "bob", PASSWORD, "ls", 1, text, 0), 0);
    ASSERT_FALSE(lib.trace_lines().empty());
    EXPECT_EQ(lib.trace_lines()[0], "rexec: host far inport 40000 ruid bob cmd ls");
    for (const auto &call : stack.calls()) {
        if (call.op == "connect") {
            EXPECT_EQ(ntohs(static_cast<uint16_t>(call.args[1])), 40000);
        }
    }
}

TEST_F(SessionsRexec, RequestMustFitItsBuffer) {
    // 4 bytes of terminators leave 142 for user, password and command together.
    std::string command(142 - 3 - strlen(PASSWORD), 'c');
    stack.answer_recv("\0"s);
    ASSERT_EQ(rexec(1, command.c_str()), 0);
    EXPECT_EQ(stack.sent(3).size(), 146u);
    close_logical(0);

    stack.clear_calls();
    lib.clear_trace();
    // One more character makes 147 bytes. The request is refused as a whole, not cut.
    command.push_back('c');
    EXPECT_EQ(rexec(1, command.c_str()), -3);
    EXPECT_TRUE(
        lines_match(lib.trace_lines(), {"rexec: host far inport 512 ruid bob cmd " + command,
                                        "rexec: request of 147 bytes too long, at most 146"}));
    // The length is checked before the connector is called, so no slot or descriptor has to be
    // given back.
    EXPECT_EQ(stack.count("socket"), 0);
    EXPECT_EQ(MaxCons, 16);
}

TEST_F(SessionsRexec, Failures) {
    struct Row {
        const char *name;
        std::function<void(qtest::ScriptedStack &)> script;
        int16_t result;
        Lines lines;  // after the "rexec: host" line and get_privport's lines
    };
    // A failed send and a lost connection give -3; a refusal by the server gives -4, which tells
    // the caller that the error text has been filled in.
    const Row rows[] = {
        {"send", [](auto &st) { st.answer("send", -1, NL_EPIPE); }, -3,
         sent_lines(21) + Lines{"rexec: send log 0 phys 3 len 21 failed error 32"} +
             close_lines(0, 3)},
        {"connection lost", [](auto &st) { st.answer("recv", 0); }, -3,
         sent_lines(21) + Lines{"rexec: Connection lost host far log 0 phys 3"} +
             close_lines(0, 3)},
        {"refused, short text",
         [](auto &st) {
             st.answer_recv("\x01");
             st.answer_select(1, 1u << 3);
             st.answer_recv("Login incorrect.");
         },
         -4,
         sent_lines(21) + Lines{"rexec: Remote server error Login incorrect."} + close_lines(0, 3)},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        lib.clear_trace();
        next_privport = 1023;
        row.script(stack);
        EXPECT_EQ(rexec(0), row.result);
        Lines lines = lib.trace_lines();
        ASSERT_GE(lines.size(), 1u + CONNECT_LINES.size());
        // Drops the "rexec: host" line and the connector's lines, which are the same in all rows.
        lines.erase(lines.begin(), lines.begin() + 1 + CONNECT_LINES.size());
        EXPECT_TRUE(lines_match(lines, row.lines));
        EXPECT_EQ(MaxCons, 16);
        EXPECT_EQ(stack.open_descriptors(), 0);
    }
    // Left by the last row: the status byte comes first, then the message, whole because its 16
    // characters are below the limit of 22.
    EXPECT_STREQ(text, "\x01Login incorrect.");

    lib.clear_trace();
    // An unknown host keeps the connector's -2.
    EXPECT_EQ(NL_REXEC("nowhere", 512, "bob", PASSWORD, "ls", 0, text, 0), -2);
    EXPECT_EQ(lib.trace_lines().back(), "rexec: get_privport failed");
}

// This message is written without a line end, so the next one follows on the same line. The test
// therefore searches the raw trace instead of the split lines.
TEST_F(SessionsRexec, VerdictReceiveErrorLineHasNoLineEnd) {
    stack.answer("recv", -1, NL_ECONNRESET);
    EXPECT_EQ(rexec(0), -3);
    std::string raw = lib.trace_raw();
    size_t at = raw.find("rexec: recv on chan 3 failed errno 54");
    ASSERT_NE(at, std::string::npos);
    // The next line, close_physical's, starts right after it with its own tick prefix.
    std::string rest = raw.substr(at + strlen("rexec: recv on chan 3 failed errno 54"));
    EXPECT_NE(rest.find(" : QNETLIB : close_physical: closed phys 3"), std::string::npos);
    // The digit is the start of the next message's tick count, proof that nothing stands between
    // the two.
    EXPECT_TRUE(rest[0] >= '0' && rest[0] <= '9');
    EXPECT_EQ(MaxCons, 16);
}

TEST_F(SessionsRexec, RefusalTextIsCutTo22Characters) {
    struct Row {
        std::string message;
        std::string expected;  // the caller's text after the status byte
    };
    // "Permission denied for " is exactly 22 characters including its last blank. The empty
    // message stands for a server that closes after the status byte.
    const Row rows[] = {
        {"Permission denied for this user name", "Permission denied for "},
        {"", ""},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.message);
        lib.clear_trace();
        std::memset(text, 'x', sizeof text);
        stack.answer_recv("\x01");
        stack.answer_select(1, 1u << 3);
        if (row.message.empty()) {
            stack.answer("recv", 0);  // the server closes after its status byte
        } else {
            stack.answer_recv(row.message);
        }
        EXPECT_EQ(rexec(0), -4);
        // The text is read up to its NUL, so this checks the content and the next two lines check
        // the end.
        EXPECT_EQ(std::string(text), "\x01" + row.expected);
        EXPECT_EQ(text[1 + row.expected.size()], '\0');
        // For the cut message the terminator is at index 23 and the filler must begin at 24; for
        // the empty one these are 1 and 2.
        EXPECT_EQ(text[2 + row.expected.size()], 'x');  // nothing beyond the terminator
        Lines lines = lib.trace_lines();
        EXPECT_NE(
            std::find(lines.begin(), lines.end(), "rexec: Remote server error " + row.expected),
            lines.end());
        for (const auto &call : stack.calls())
            if (call.op == "recv" && call.args[1] != 1) {
                // Up to 143 bytes are asked for although 22 are kept, so the cut happens after the
                // receive.
                EXPECT_EQ(call.args[1], 143);
            }
        stack.clear_calls();
    }
}

// The drain waits in select before each receive and stops at the end of the data.
TEST_F(SessionsRexec, DrainReadsUntilTheServerCloses) {
    stack.answer_recv("\0"s);
    stack.answer_select(1, 1 << 3);
    stack.answer_recv("first chunk");
    stack.answer_select(1, 1 << 3);
    stack.answer("recv", -1, NL_EWOULDBLOCK);  // a wake-up without data: traced, then waited again
    stack.answer_select(1, 1 << 3);
    stack.answer("recv", 0);
    EXPECT_EQ(rexec(0), 0);
    Lines lines = lib.trace_lines();
    lines.erase(lines.begin(), lines.begin() + 1 + CONNECT_LINES.size());
    EXPECT_TRUE(lines_match(lines, sent_lines(21) +
                                       Lines{"rexec: worked on socket log 0 phys 3",
                                             "get_any_output: read 11 bytes buf first chunk",
                                             "get_any_output Recv failed errno 35"} +
                                       close_lines(0, 3) + Lines{"rexec: closing log 0 phys 3"}));
    std::vector<std::string> drain;
    for (const auto &call : stack.calls()) {
        if (call.op == "select" || call.op == "recv") drain.push_back(call.op);
        if (call.op == "select") {
            // One descriptor, read set only, waiting at most what is left of five seconds.
            EXPECT_EQ(call.args[0], 4);
            EXPECT_EQ(call.args[1], 1 << 3);
            EXPECT_EQ(call.args[2] | call.args[3], 0);
            // The two fields are joined into microseconds. The five seconds cover the whole drain,
            // so later waits may be shorter, but a wait of 0 would be polling.
            long wait_us = call.args[4] * 1000000 + call.args[5];
            EXPECT_GT(wait_us, 0);
            EXPECT_LE(wait_us, 5000000);
        }
        if (call.op == "recv" && call.args[1] != 1) {
            EXPECT_EQ(call.args[1], 99);
        }
    }
    // The first receive is the verdict, which is made without a select; after it, waits and
    // receives alternate.
    EXPECT_EQ(drain, (std::vector<std::string>{"recv", "select", "recv", "select", "recv", "select",
                                               "recv"}));
    EXPECT_EQ(MaxCons, 16);
    EXPECT_EQ(stack.open_descriptors(), 0);
}

// Once the server has accepted the request, trouble in the drain is traced but does not change the
// result, which stays 0.
TEST_F(SessionsRexec, DrainStopsAtAnErrorAndSurvivesAFailedIoctl) {
    stack.answer_recv("\0"s);
    // Fails the switch to non-blocking; the drain still goes on to its select and receive.
    stack.answer("fcntl", -1, NL_EBADF);
    stack.answer_select(1, 1 << 3);
    stack.answer("recv", -1, NL_ECONNRESET);
    EXPECT_EQ(rexec(0), 0);
    Lines lines = lib.trace_lines();
    // Skips three more lines than the connector's: the two of the request and "worked on socket".
    lines.erase(lines.begin(), lines.begin() + 1 + CONNECT_LINES.size() + 3);
    EXPECT_TRUE(lines_match(
        lines, Lines{"get_any_output Ioctl failed errno 9", "get_any_output Recv failed errno 54"} +
                   close_lines(0, 3) + Lines{"rexec: closing log 0 phys 3"}));
}

// A descriptor beyond the 16-bit select word cannot be waited on: the drain pauses briefly
// (a select on no descriptor) before each receive instead.
TEST_F(SessionsRexec, DrainBeyondTheSelectWordPausesBeforeEachReceive) {
    // Bit 20 has no place in a 16-bit word, so this descriptor takes the pausing path.
    stack.answer("socket", 20);
    stack.answer_recv("\0"s);
    stack.answer("recv", -1, NL_EWOULDBLOCK);
    stack.answer_recv("late output");
    stack.answer("recv", 0);
    EXPECT_EQ(rexec(0), 0);
    std::vector<std::string> drain;
    for (const auto &call : stack.calls()) {
        if (call.op == "select" || call.op == "recv") drain.push_back(call.op);
        if (call.op == "select") {
            EXPECT_EQ(call.args[0], 0);
            EXPECT_EQ(call.args[1] | call.args[2] | call.args[3], 0);
            // A pause is at most 50 milliseconds, so the receive that follows, not the select,
            // finds out whether data has come.
            EXPECT_LE(call.args[4] * 1000000 + call.args[5], 50000);
        }
    }
    // The same alternation as with a real wait; the receive without data is followed by another
    // pause and try.
    EXPECT_EQ(drain, (std::vector<std::string>{"recv", "select", "recv", "select", "recv", "select",
                                               "recv"}));
    EXPECT_NE(lib.trace_raw().find("get_any_output: read 11 bytes buf late output"),
              std::string::npos);
}

// Every line of the raw trace opens with its tick and module name and holds printable bytes only.
::testing::AssertionResult only_whole_printable_lines(const std::string &raw) {
    size_t start = 0;
    while (start < raw.size()) {
        size_t end = raw.find("\r\n", start);
        if (end == std::string::npos) end = raw.size();
        std::string line = raw.substr(start, end - start);
        size_t digits = line.find_first_not_of("0123456789");
        // The line must begin with at least one digit, followed directly by the 13 characters of
        // the module prefix.
        if (digits == 0 || line.compare(digits, 13, " : QNETLIB : ") != 0)
            return ::testing::AssertionFailure() << "a line of its own: " << line;
        // Bytes above 0x7F are rejected whichever way char is signed: as negative values they are
        // below 0x20, otherwise they are above 0x7E.
        for (char c : line)
            if (c < 0x20 || c > 0x7E)
                return ::testing::AssertionFailure() << "raw byte in " << line;
        start = end + 2;
    }
    return ::testing::AssertionSuccess();
}

// Text of the caller and of the server goes to the wire and back to the caller as it came, and
// into the trace escaped: it can neither forge a line nor drive the terminal of its reader.
TEST_F(SessionsRexec, OutsideTextIsEscapedInTheTraceOnly) {
    const std::string host = "far\x1b]0;x\x07";
    // The text imitates a line end and a trace line of the library. Its first 22 characters end
    // with the escape byte, so "[2J" is dropped.
    const std::string refusal = "no\r\n1 : QNETLIB : ok\\\x1b[2J";  // the caller gets 22 of them
    stack.add_host(host, {10, 0, 0, 7});
    stack.answer_recv("\x01");
    stack.answer_select(1, 1 << 3);
    stack.answer_recv(refusal);
    EXPECT_EQ(NL_REXEC(host.c_str(), 512, "bob\n", PASSWORD, "ls\x1b[2J", 0, text, 0), -4);
    // The control characters reach the server unchanged; escaping them here would alter the user
    // name and the command.
    EXPECT_EQ(stack.sent(3), "\0bob\n\0pw-s3cret\0ls\x1b[2J\0"s);
    EXPECT_EQ(std::string(text), "\x01" + refusal.substr(0, 22));

    EXPECT_TRUE(only_whole_printable_lines(lib.trace_raw()));
    const std::string shown_host = "far\\x1B]0;x\\x07";
    Lines lines = lib.trace_lines();
    // The backslash of the text is doubled, which keeps it apart from the escapes. The limit of 22
    // and the user length of 4 count the original bytes, not the longer escaped form.
    for (const std::string &expected : {
             "rexec: host " + shown_host + " inport 512 ruid bob\\x0A cmd ls\\x1B[2J",
             "name=" + shown_host + " alias=" + shown_host,
             "get_privport: gethostbyname worked name " + shown_host + " ",
             "rexec: connect worked log 0 phys 3 host " + shown_host + " uid = bob\\x0A len = 4",
             "rexec: Remote server error no\\x0D\\x0A1 : QNETLIB : ok\\\\\\x1B"s,
         }) {
        EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << expected;
    }
}

// Drained output is traced with all its bytes, NULs included, escaped.
TEST_F(SessionsRexec, DrainedOutputIsTracedWholeAndEscaped) {
    stack.answer_recv("\0"s);
    stack.answer_select(1, 1 << 3);
    stack.answer_recv("out\0put\x1b[2J"s);
    stack.answer_select(1, 1 << 3);
    stack.answer("recv", 0);
    EXPECT_EQ(rexec(0), 0);
    EXPECT_TRUE(only_whole_printable_lines(lib.trace_raw()));
    Lines lines = lib.trace_lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "get_any_output: read 11 bytes buf out\\x00put\\x1B[2J"),
              lines.end());
}

}  // namespace
