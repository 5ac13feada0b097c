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

class SessionsTerminal : public ::testing::Test {
  protected:
    SessionsTerminal() {
        lib.write_file("TERM.INI", "[rlogin]\nOther=1\n[telnet]\nNetworkService=2\n");
        stack.add_host("far", {10, 0, 0, 7});
        lib.clear_trace();
    }

    int16_t open_profile(const char *section) {
        if (std::string(section) == "rlogin") stack.answer_recv("\0"s);
        nl_open_request request{0, "TERM.INI", section};
        return NL_OPENCOMS("far", "alice", 0, &request, 0, &err);
    }
    int16_t open_explicit() {
        nl_open_request request{0, nullptr, "0 5000"};
        return NL_OPENCOMS("far", "alice", 0, &request, 0, &err);
    }

    qtest::Library lib;
    qtest::ScriptedStack stack;
    int16_t err = -7;
};

TEST_F(SessionsTerminal, SetTerminalTakesPrintableTypesAndRefusesTheRest) {
    ASSERT_EQ(NL_SETTERMINAL("vt220", 80, 24, &err), 0);
    struct Row {
        const char *name;
        std::string type;
        int16_t columns, rows;
    };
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
        EXPECT_EQ(NL_SETTERMINAL(row.type.c_str(), row.columns, row.rows, nullptr), -1);
        // A refusal leaves the setting as it was, and the bad type out of the trace.
        EXPECT_TRUE(terminal_is_set());
        EXPECT_STREQ(terminal_type(), "vt220");
        EXPECT_EQ(terminal_columns(), 80);
        EXPECT_EQ(terminal_rows(), 24);
        Lines lines = lib.trace_lines();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0].rfind("SETTERMINAL: bad ", 0), 0u) << lines[0];
    }

    struct Taken {
        std::string type;
        int16_t columns, rows;
    };
    const Taken taken[] = {
        {"!", 0, 0}, {std::string(40, '~'), 32767, 32767}, {"xterm-256color", 132, 50}};
    for (const auto &row : taken) {
        SCOPED_TRACE(row.type);
        lib.clear_trace();
        err = -7;
        EXPECT_EQ(NL_SETTERMINAL(row.type.c_str(), row.columns, row.rows, &err), 0);
        EXPECT_EQ(err, -7);
        EXPECT_STREQ(terminal_type(), row.type.c_str());
        EXPECT_EQ(terminal_columns(), row.columns);
        EXPECT_EQ(terminal_rows(), row.rows);
        EXPECT_EQ(lib.trace_lines(),
                  Lines{"SETTERMINAL: type " + row.type + " cols " + std::to_string(row.columns) +
                        " rows " + std::to_string(row.rows)});
    }

    lib.clear_trace();
    EXPECT_EQ(NL_SETTERMINAL(nullptr, -5, -5, &err), 0);
    EXPECT_FALSE(terminal_is_set());
    EXPECT_EQ(lib.trace_lines(), Lines{"SETTERMINAL: cleared"});
}

// Each session takes the setting as it stands when it opens; a slot given back and taken again
// forgets its last owner's terminal.
TEST_F(SessionsTerminal, SessionsTakeTheSettingAtOpening) {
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

    ASSERT_EQ(NL_SETWINDOWSIZE(telnet, 100, 40, &err), 0);
    slot_table[telnet].rlogin_window_asked = 1;
    close_logical(telnet);
    EXPECT_EQ(NextAvailableSocket(), telnet);
    EXPECT_EQ(slot_table[telnet].terminal_set, 0);
    EXPECT_EQ(slot_table[telnet].rlogin_window_asked, 0);
    EXPECT_EQ(slot_table[telnet].columns, 0);
    EXPECT_EQ(slot_table[telnet].rows, 0);
}

TEST_F(SessionsTerminal, BadSocketsAndSizesAreRefused) {
    int16_t s = open_explicit();
    ASSERT_EQ(s, 0);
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
    slot_table[s].rlogin_window_asked = 1;
    size_t record = stack.sent(phys).size();
    lib.clear_trace();
    ASSERT_EQ(NL_SETWINDOWSIZE(s, 300, 0x1234, &err), 0);
    EXPECT_EQ(stack.sent(phys).substr(record), "\xff\xff\x73\x73\x12\x34\x01\x2c\0\0\0\0"s);
    EXPECT_EQ(lib.trace_lines(), (Lines{"SETWINDOWSIZE: log 0 cols 300 rows 4660",
                                        "RLOGIN: sent window size log 0 cols 300 rows 4660"}));

    stack.answer("send", -1, NL_EPIPE);
    err = -7;
    EXPECT_EQ(NL_SETWINDOWSIZE(s, 80, 24, &err), -1);
    EXPECT_EQ(err, NL_EPIPE);
}

}  // namespace
