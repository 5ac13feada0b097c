// The terminal calls on the scripted stack: the setting's checks, what a session takes from it
// at opening, the window size calls on each kind of socket.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qnetlib.h"
#include "sessions/sessions.h"
#include "sessions/terminal.h"
#include "sockets/slots.h"
#include "support/library_fixture.h"
#include "support/scripted_stack.h"

namespace {

using namespace std::string_literals;
using Lines = std::vector<std::string>;

// Each test gets its own library and scripted stack, so no test needs to undo the terminal it set.
// A test scripts what the stack will answer, makes a public call, then checks the result against
// three records: the slot's fields in slot_table, the bytes and calls the stack saw, and the trace
// lines. Answers are used up in the order they were queued, so they have to be queued before the
// call that needs them.
class SessionsTerminal : public ::testing::Test {
  protected:
    SessionsTerminal() {
        lib.write_file("TERM.INI", "[rlogin]\nOther=1\n[telnet]\nNetworkService=2\n");
        stack.add_host("far", {10, 0, 0, 7});
        // Drops whatever setup traced, so that a test can compare the whole trace with its own
        // lines.
        lib.clear_trace();
    }

    int16_t open_profile(const char *section) {
        // An rlogin open reads one NUL from the server after the login record, so that answer must
        // be waiting before NL_OPENCOMS runs. The s suffix keeps the NUL; as a plain C string the
        // answer would be empty.
        if (std::string(section) == "rlogin") stack.answer_recv("\0"s);
        nl_open_request request{0, "TERM.INI", section};
        return NL_OPENCOMS("far", "alice", 0, &request, 0, &err);
    }
    // Opens with no profile file, which gives a session that is neither rlogin nor telnet. No
    // answer is queued because this open expects nothing from the server.
    int16_t open_explicit() {
        nl_open_request request{0, nullptr, "0 5000"};
        return NL_OPENCOMS("far", "alice", 0, &request, 0, &err);
    }

    qtest::Library lib;
    qtest::ScriptedStack stack;
    // A value the tests never expect as an error code: if it is still there after a call, the call
    // did not write err.
    int16_t err = -7;
};

TEST_F(SessionsTerminal, SetTerminalTakesPrintableTypesAndRefusesTheRest) {
    // A known good setting comes first, so that each refusal below can be seen to leave all three
    // values alone.
    ASSERT_EQ(NL_SETTERMINAL("vt220", 80, 24, &err), 0);
    struct Row {
        const char *name;
        std::string type;
        int16_t columns, rows;
    };
    // Each row breaks one rule and keeps the rest valid, so a refusal can only come from the rule
    // its name gives.
    const Row refused[] = {
        {"empty", "", 80, 24},
        {"41 characters", std::string(41, 'x'), 80, 24},
        {"blank inside", "xterm 256", 80, 24},
        {"tab", "a\tb", 80, 24},
        {"control byte", "xterm\x1b", 80, 24},
        {"delete", "\x7f", 80, 24},
        {"high byte", "xterm\xe9", 80, 24},
        {"negative columns", "xterm", -1, 24},
        {"negative rows", "xterm", 80, -32768},
    };
    for (const auto &row : refused) {
        SCOPED_TRACE(row.name);
        lib.clear_trace();
        err = -7;
        EXPECT_EQ(NL_SETTERMINAL(row.type.c_str(), row.columns, row.rows, &err), -1);
        EXPECT_EQ(err, NL_EINVAL);
        // The same refusal with no place for the error code must still return -1 and still trace,
        // which is why two lines are expected below.
        EXPECT_EQ(NL_SETTERMINAL(row.type.c_str(), row.columns, row.rows, nullptr), -1);
        // A refusal leaves the setting as it was, and the bad type out of the trace.
        EXPECT_TRUE(terminal_is_set());
        EXPECT_STREQ(terminal_type(), "vt220");
        EXPECT_EQ(terminal_columns(), 80);
        EXPECT_EQ(terminal_rows(), 24);
        Lines lines = lib.trace_lines();
        ASSERT_EQ(lines.size(), 2u);
        // rfind with position 0 matches only at the start of the line, so this is a prefix test.
        EXPECT_EQ(lines[0].rfind("SETTERMINAL: bad ", 0), 0u) << lines[0];
    }

    struct Taken {
        std::string type;
        int16_t columns, rows;
    };
    // The accepted edges: '!' (0x21) and '~' (0x7e) are the first and last printable characters
    // after the blank, 40 characters is the longest type, and sizes run from 0 to 32767, the
    // largest int16_t.
    const Taken taken[] = {
        {"!", 0, 0}, {std::string(40, '~'), 32767, 32767}, {"xterm-256color", 132, 50}};
    for (const auto &row : taken) {
        SCOPED_TRACE(row.type);
        lib.clear_trace();
        err = -7;
        EXPECT_EQ(NL_SETTERMINAL(row.type.c_str(), row.columns, row.rows, &err), 0);
        // Success leaves err untouched, so callers must go by the return value and not by err.
        EXPECT_EQ(err, -7);
        EXPECT_STREQ(terminal_type(), row.type.c_str());
        EXPECT_EQ(terminal_columns(), row.columns);
        EXPECT_EQ(terminal_rows(), row.rows);
        EXPECT_EQ(lib.trace_lines(),
                  Lines{"SETTERMINAL: type " + row.type + " cols " + std::to_string(row.columns) +
                        " rows " + std::to_string(row.rows)});
    }

    lib.clear_trace();
    // A null type clears the setting before sizes matter: -5 would be refused with a real type but
    // is accepted here.
    EXPECT_EQ(NL_SETTERMINAL(nullptr, -5, -5, &err), 0);
    EXPECT_FALSE(terminal_is_set());
    EXPECT_EQ(lib.trace_lines(), Lines{"SETTERMINAL: cleared"});
}

// Each session takes the setting as it stands when it opens; a slot given back and taken again
// forgets its last owner's terminal.
TEST_F(SessionsTerminal, SessionsTakeTheSettingAtOpening) {
    // This relies on no terminal being set when the test starts. One session opens before the
    // setting, three while it stands and one after it is cleared; the checks run only after the
    // clearing, so the three must hold their own copy of the size.
    int16_t before = open_profile("telnet");
    ASSERT_GE(before, 0);
    ASSERT_EQ(NL_SETTERMINAL("xterm", 132, 50, &err), 0);
    int16_t telnet = open_profile("telnet");
    int16_t rlogin = open_profile("rlogin");
    int16_t port = open_explicit();
    ASSERT_EQ(NL_SETTERMINAL(nullptr, 0, 0, &err), 0);
    int16_t after = open_profile("telnet");
    for (int16_t s : {telnet, rlogin, port}) {
        ASSERT_GE(s, 0);
        EXPECT_EQ(slot_table[s].terminal_set, 1) << s;
        EXPECT_EQ(slot_table[s].columns, 132) << s;
        EXPECT_EQ(slot_table[s].rows, 50) << s;
    }
    for (int16_t s : {before, after}) {
        ASSERT_GE(s, 0);
        EXPECT_EQ(slot_table[s].terminal_set, 0) << s;
        EXPECT_EQ(slot_table[s].columns, 0) << s;
    }

    // Gives the slot a size of its own and a pending flag, so that the zeros checked below prove a
    // reset and not fields that were never filled.
    ASSERT_EQ(NL_SETWINDOWSIZE(telnet, 100, 40, &err), 0);
    slot_table[telnet].rlogin_window_asked = 1;
    close_logical(telnet);
    // The other four sessions are still open, so the slot just closed is the one handed out again.
    // The fields are read only after this call, so the test does not care whether closing or
    // taking the slot clears them.
    EXPECT_EQ(NextAvailableSocket(), telnet);
    EXPECT_EQ(slot_table[telnet].terminal_set, 0);
    EXPECT_EQ(slot_table[telnet].rlogin_window_asked, 0);
    EXPECT_EQ(slot_table[telnet].columns, 0);
    EXPECT_EQ(slot_table[telnet].rows, 0);
}

TEST_F(SessionsTerminal, BadSocketsAndSizesAreRefused) {
    int16_t s = open_explicit();
    ASSERT_EQ(s, 0);
    // Only slot 0 is open. 1 is a valid number whose slot is free, while -1 and -32768 could never
    // index the table; all must give the same error.
    for (int16_t bad : {-1, 1, 15, 16, -32768}) {
        SCOPED_TRACE(bad);
        lib.clear_trace();
        err = -7;
        EXPECT_EQ(NL_SETWINDOWSIZE(bad, 80, 24, &err), -1);
        EXPECT_EQ(err, NL_EBADF);
        err = -7;
        EXPECT_EQ(NL_GETSESSIONMODE(bad, &err), -1);
        EXPECT_EQ(err, NL_EBADF);
        EXPECT_EQ(NL_GETSESSIONMODE(bad, nullptr), -1);
        std::string n = std::to_string(bad);
        EXPECT_EQ(lib.trace_lines(), (Lines{"SETWINDOWSIZE: bad socket log " + n,
                                            "GETSESSIONMODE: bad socket log " + n,
                                            "GETSESSIONMODE: bad socket log " + n}));
    }

    // Stores a size that differs from the refused ones. The second refused call has valid columns
    // (80) and bad rows, so finding 90 still there shows that both are checked before either is
    // stored.
    ASSERT_EQ(NL_SETWINDOWSIZE(s, 90, 30, &err), 0);
    lib.clear_trace();
    err = -7;
    EXPECT_EQ(NL_SETWINDOWSIZE(s, -1, 30, &err), -1);
    EXPECT_EQ(err, NL_EINVAL);
    EXPECT_EQ(NL_SETWINDOWSIZE(s, 80, -1, nullptr), -1);
    EXPECT_EQ(slot_table[s].columns, 90);
    EXPECT_EQ(slot_table[s].rows, 30);
    EXPECT_EQ(lib.trace_lines(), (Lines{"SETWINDOWSIZE: bad size log 0 cols -1 rows 30",
                                        "SETWINDOWSIZE: bad size log 0 cols 80 rows -1"}));
}

// Sockets that are not telnet sessions have no mode, and a size change only records the size
// unless an rlogin server has asked for it.
TEST_F(SessionsTerminal, WindowSizeIsOnlyRecordedWhereNoServerWantsIt) {
    ASSERT_EQ(NL_SETTERMINAL("xterm", 80, 24, &err), 0);
    int16_t rlogin = open_profile("rlogin");
    int16_t port = open_explicit();
    int16_t plain = NL_SOCKET(NL_AF_INET, NL_SOCK_STREAM, 0, &err);
    for (int16_t s : {rlogin, port, plain}) {
        ASSERT_GE(s, 0);
        // Opening the rlogin session already sent its login record, so the calls are cleared
        // before sends are counted.
        stack.clear_calls();
        EXPECT_EQ(NL_GETSESSIONMODE(s, &err), 0);
        EXPECT_EQ(NL_SETWINDOWSIZE(s, 120, 40, &err), 0);
        EXPECT_EQ(slot_table[s].columns, 120);
        EXPECT_EQ(slot_table[s].rows, 40);
        EXPECT_EQ(stack.count("send"), 0) << s;
    }
}

TEST_F(SessionsTerminal, AskedRloginSessionSendsTheWindowMessageOnEachChange) {
    ASSERT_EQ(NL_SETTERMINAL("xterm", 80, 24, &err), 0);
    int16_t s = open_profile("rlogin");
    ASSERT_GE(s, 0);
    int16_t phys = slot_table[s].phys;
    // Sets the flag directly, as if the server's urgent request had already been taken, so no
    // receives need to be scripted.
    slot_table[s].rlogin_window_asked = 1;
    // Marks where the login record ends, so that substr(record) gives just the bytes sent after
    // it.
    size_t record = stack.sent(phys).size();
    lib.clear_trace();
    ASSERT_EQ(NL_SETWINDOWSIZE(s, 300, 0x1234, &err), 0);
    // Rows go before columns, high byte first: 0x1234 rows gives 12 34 and 300 columns, 0x012c,
    // gives 01 2c. The four bytes all differ, so a swapped field or byte order would show.
    EXPECT_EQ(stack.sent(phys).substr(record), "\xff\xff\x73\x73\x12\x34\x01\x2c\0\0\0\0"s);
    EXPECT_EQ(lib.trace_lines(), (Lines{"SETWINDOWSIZE: log 0 cols 300 rows 4660",
                                        "RLOGIN: sent window size log 0 cols 300 rows 4660"}));

    // A send error other than a full buffer reaches the caller, unlike NL_EWOULDBLOCK, which is
    // held over for a later read.
    stack.answer("send", -1, NL_EPIPE);
    err = -7;
    EXPECT_EQ(NL_SETWINDOWSIZE(s, 80, 24, &err), -1);
    EXPECT_EQ(err, NL_EPIPE);
}

// The login record names the type set, at the speed of a fast line; the longest user name
// shrinks by what the longer field takes.
TEST_F(SessionsTerminal, RloginRecordNamesTheTerminalSet) {
    ASSERT_EQ(NL_SETTERMINAL("xterm-256color", 80, 24, &err), 0);
    int16_t s = open_profile("rlogin");
    ASSERT_GE(s, 0);
    EXPECT_EQ(stack.sent(slot_table[s].phys), "\0alice\0alice\0xterm-256color/38400\0"s);

    const std::string type(TERMINAL_TYPE_MAX, 't');
    ASSERT_EQ(NL_SETTERMINAL(type.c_str(), 80, 24, &err), 0);
    // The record holds four NULs, the type, the six characters of "/38400" and the user name
    // twice, hence the division by 2. The expected message below spells out 231 and 232, so
    // changing either constant means changing that text too.
    constexpr int16_t longest = (OPEN_WORK_SIZE - 4 - TERMINAL_TYPE_MAX - 6) / 2;
    for (int16_t length : {longest, static_cast<int16_t>(longest + 1)}) {
        SCOPED_TRACE(length);
        const std::string user(length, 'u');
        stack.answer_recv("\0"s);
        stack.clear_calls();
        lib.clear_trace();
        nl_open_request request{0, "TERM.INI", "rlogin"};
        int16_t t = NL_OPENCOMS("far", user.c_str(), 0, &request, 0, &err);
        if (length == longest) {
            ASSERT_GE(t, 0);
            EXPECT_EQ(stack.sent(slot_table[t].phys),
                      "\0"s + user + "\0"s + user + "\0"s + type + "/38400\0"s);
        } else {
            EXPECT_EQ(t, -3);
            // The length is checked before the socket is made, so a refused name leaves no
            // connection behind.
            EXPECT_EQ(stack.count("socket"), 0);
            EXPECT_EQ(lib.trace_lines().back(),
                      "OPEN: user name of 232 characters too long, at most 231");
        }
    }
}

// Only rlogin sessions that announce a terminal look for the urgent byte, and only until the
// server has asked: every other read is the one receive it always was.
TEST_F(SessionsTerminal, OnlyAnAnnouncingRloginSessionLooksForTheUrgentByte) {
    // These two open before the terminal is set and so announce none; the order of the opens
    // decides which group a session belongs to.
    int16_t unset = open_profile("rlogin");
    int16_t telnet_unset = open_profile("telnet");
    ASSERT_EQ(NL_SETTERMINAL("xterm", 80, 24, &err), 0);
    int16_t telnet = open_profile("telnet");
    int16_t port = open_explicit();
    int16_t rlogin = open_profile("rlogin");
    char buffer[64];
    for (int16_t s : {unset, telnet_unset, telnet, port}) {
        ASSERT_GE(s, 0);
        stack.clear_calls();
        stack.answer_recv("data");
        EXPECT_EQ(NL_READSOCKET(s, buffer, sizeof buffer, &err), 4) << s;
        EXPECT_EQ(stack.count("recv"), 1) << s;
    }

    // Announcing: each read also asks for the urgent byte, before and after the data; the
    // byte is 0x10 first, then 0x80.
    ASSERT_GE(rlogin, 0);
    int16_t phys = slot_table[rlogin].phys;
    size_t record = stack.sent(phys).size();
    stack.clear_calls();
    // Two reads of three receives each: urgent, data, urgent. An empty string stands for a receive
    // failing with NL_EINVAL, meaning no urgent byte is there. The first read gets "one" between
    // two such failures; the second finds 0x10, then "two", then nothing urgent.
    for (const char *answer : {"", "one", "", "\x10", "two", ""}) {
        if (*answer != '\0') {
            stack.answer_recv(answer);
        } else {
            stack.answer("recv", -1, NL_EINVAL);
        }
    }
    EXPECT_EQ(NL_RECV(rlogin, buffer, sizeof buffer, 0, &err), 3);
    EXPECT_EQ(NL_READSOCKET(rlogin, buffer, sizeof buffer, &err), 3);
    // 0x10 is not a window request, so nothing may have been sent yet.
    EXPECT_EQ(stack.sent(phys).size(), record);
    // A read that finds no data still takes the request.
    stack.answer("recv", -1, NL_EINVAL);
    stack.answer("recv", -1, NL_EWOULDBLOCK);
    stack.answer_recv("\x80");
    err = 0;
    EXPECT_EQ(NL_READSOCKET(rlogin, buffer, sizeof buffer, &err), -1);
    EXPECT_EQ(err, NL_EWOULDBLOCK);
    // The answer carries the size taken at opening: 0x18 is 24 rows and 0x50 is 80 columns.
    EXPECT_EQ(stack.sent(phys).substr(record), "\xff\xffss\0\x18\0\x50\0\0\0\0"s);
    std::vector<long> flags;
    for (const auto &call : stack.calls())
        if (call.op == "recv") flags.push_back(call.args[2]);
    // The third argument of recv is its flags, and 1 asks for the urgent byte. Three reads of 1,
    // 0, 1 make the nine entries.
    EXPECT_EQ(flags, (std::vector<long>{1, 0, 1, 1, 0, 1, 1, 0, 1}));

    // The request has now been taken, so a read is back to a single receive and the only scripted
    // answer must go to the data.
    stack.clear_calls();
    stack.answer_recv("three");
    EXPECT_EQ(NL_READSOCKET(rlogin, buffer, sizeof buffer, &err), 5);
    EXPECT_EQ(stack.count("recv"), 1);
}

// A window message that finds no room waits for the next read; one cut short is finished.
TEST_F(SessionsTerminal, WindowMessageWithoutRoomGoesOutLater) {
    ASSERT_EQ(NL_SETTERMINAL("xterm", 80, 24, &err), 0);
    int16_t s = open_profile("rlogin");
    ASSERT_GE(s, 0);
    int16_t phys = slot_table[s].phys;
    slot_table[s].rlogin_window_asked = 1;
    size_t record = stack.sent(phys).size();
    const std::string message = "\xff\xffss\0\x1e\0\x64\0\0\0\0"s;

    // With no byte accepted, the call still succeeds and the whole message stays pending.
    stack.answer("send", -1, NL_EWOULDBLOCK);
    EXPECT_EQ(NL_SETWINDOWSIZE(s, 100, 30, &err), 0);
    EXPECT_EQ(stack.sent(phys).size(), record);
    char buffer[16];
    stack.clear_calls();
    EXPECT_EQ(NL_READSOCKET(s, buffer, sizeof buffer, &err), -1);
    // The pending message goes out before the receive, so it is sent even though this read finds
    // no data and returns -1.
    EXPECT_EQ(stack.ops(), (std::vector<std::string>{"send", "recv"}));
    EXPECT_EQ(stack.sent(phys).substr(record), message);

    // Five of the twelve bytes go, then the buffer is full. Having started, the call waits with
    // select and resends from byte 5 until the rest is out, since a server would take any session
    // data sent in between as part of the message. The size is the same as before, yet a message
    // is still sent.
    stack.answer("send", 5);
    stack.answer("send", -1, NL_EWOULDBLOCK);
    stack.clear_calls();
    EXPECT_EQ(NL_SETWINDOWSIZE(s, 100, 30, &err), 0);
    EXPECT_EQ(stack.ops(), (std::vector<std::string>{"send", "select", "send", "select", "send"}));
    std::vector<std::string> parts;
    for (const auto &call : stack.calls())
        if (call.op == "send") parts.push_back(call.data);
    EXPECT_EQ(parts, (std::vector<std::string>{message, message.substr(5), message.substr(5)}));
}

// A telnet session's mode follows the server's offers that the library agreed to: WILL ECHO,
// then WILL SGA.
TEST_F(SessionsTerminal, TelnetModeTellsTheEchoAndGoAheadTheServerOffered) {
    int16_t s = open_profile("telnet");
    ASSERT_GE(s, 0);
    EXPECT_EQ(NL_GETSESSIONMODE(s, &err), 0);
    char buffer[16];
    stack.answer_recv("\xff\xfb\x01");
    // The input is negotiation only, so the read has no data to return, but it must run for the
    // offer to be processed.
    EXPECT_EQ(NL_READSOCKET(s, buffer, sizeof buffer, &err), -1);
    EXPECT_EQ(NL_GETSESSIONMODE(s, &err), NL_MODE_REMOTE_ECHO);
    stack.answer_recv("\xff\xfb\x03");
    EXPECT_EQ(NL_READSOCKET(s, buffer, sizeof buffer, &err), -1);
    // The second offer adds its bit and keeps the echo bit from the first.
    EXPECT_EQ(NL_GETSESSIONMODE(s, &err), NL_MODE_REMOTE_ECHO | NL_MODE_SGA);
}

}  // namespace
