// The telnet receive filter: byte strings in, data out, answers sent and masks after, fed whole
// and cut at every position.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "frame/trace.h"
#include "qnetlib.h"
#include "telnet/telnet.h"
#include "sessions/sessions.h"
#include "sockets/slots.h"
#include "support/library_fixture.h"
#include "support/scripted_stack.h"

namespace {

const std::string IAC = "\xff";
const std::string WILL = "\xfb";
const std::string WONT = "\xfc";
const std::string DO = "\xfd";
const std::string DONT = "\xfe";
const std::string SB = "\xfa";
const std::string SE = "\xf0";
const std::string NOP = "\xf1";
const std::string ECHO = "\x01";
const std::string SGA = "\x03";
const std::string TERMTYPE = "\x18";
const std::string BINARY = std::string("\0", 1);

std::string opt(int code) {
    return std::string(1, static_cast<char>(code));
}

uint32_t bit(int option) {
    return static_cast<uint32_t>(1) << option;
}

// The answer masks of a slot, in the slot's order.
struct Masks {
    uint32_t do_sent = 0, dont_sent = 0, will_sent = 0, wont_sent = 0;
    bool operator==(const Masks &) const = default;
};

void PrintTo(const Masks &m, std::ostream *os) {
    *os << "do " << m.do_sent << " dont " << m.dont_sent << " will " << m.will_sent << " wont "
        << m.wont_sent;
}

struct Outcome {
    std::string data;
    std::string answers;
    Masks masks;
};

struct Case {
    const char *name;
    std::string in;
    std::string data;
    std::string answers;
    Masks masks;
};

const std::string TERMTYPE_SEND = IAC + SB + TERMTYPE + "\x01" + IAC + SE;
const std::string TERMTYPE_IS =
    IAC + SB + TERMTYPE + std::string("\0", 1) + "xterm-256color" + IAC + SE;
const std::string NAWS = "\x1f";
// 80 columns, 255 rows: the 255 doubled.
const std::string NAWS_80_255 = IAC + SB + NAWS + std::string("\0\x50\0", 3) + IAC + IAC + IAC + SE;

// The fixtures of a session whose caller set a terminal (xterm-256color, 80 x 255): the type and
// size go to a server that asked for them and only then; the rest as without a terminal.
const std::vector<Case> &terminal_cases() {
    static const std::vector<Case> table = {
        {"do termtype, then send",
         IAC + DO + TERMTYPE + "a" + TERMTYPE_SEND + "b",
         "ab",
         IAC + WILL + TERMTYPE + TERMTYPE_IS,
         {0, 0, bit(24), 0}},
        {"do naws sends the size",
         IAC + DO + NAWS + "c",
         "c",
         IAC + WILL + NAWS + NAWS_80_255,
         {0, 0, bit(31), 0}},
        {"send before will gets nothing", TERMTYPE_SEND + "d", "d", "", {}},
        {"send with more bytes gets nothing",
         IAC + DO + TERMTYPE + IAC + SB + TERMTYPE + "\x01\x01" + IAC + SE,
         "",
         IAC + WILL + TERMTYPE,
         {0, 0, bit(24), 0}},
        {"dont termtype and dont naws refused once",
         IAC + DONT + TERMTYPE + IAC + DONT + NAWS + "e" + IAC + DONT + TERMTYPE + IAC + DONT +
             NAWS,
         "e",
         IAC + WONT + TERMTYPE + IAC + WONT + NAWS,
         {0, 0, 0, bit(24) | bit(31)}},
        {"withdrawn termtype gets no type, asked again agrees again",
         IAC + DO + TERMTYPE + IAC + DONT + TERMTYPE + TERMTYPE_SEND + IAC + DO + TERMTYPE + "f" +
             TERMTYPE_SEND,
         "f",
         IAC + WILL + TERMTYPE + IAC + WONT + TERMTYPE + IAC + WILL + TERMTYPE + TERMTYPE_IS,
         {0, 0, bit(24), bit(24)}},
        {"echo turned off and on again gets its do again, and once while on",
         IAC + WILL + ECHO + IAC + WILL + ECHO + IAC + WONT + ECHO + "h" + IAC + WILL + ECHO + IAC +
             WILL + ECHO,
         "h",
         IAC + DO + ECHO + IAC + DO + ECHO,
         {bit(1), 0, 0, 0}},
        {"a will answering the library's do needs no second do",
         IAC + DO + SGA + IAC + WILL + SGA + IAC + WONT + SGA + IAC + WILL + SGA,
         "",
         IAC + WONT + SGA + IAC + DO + SGA + IAC + DO + SGA,
         {bit(3), 0, 0, bit(3)}},
        {"echo, sga and others as without a terminal",
         IAC + WILL + ECHO + IAC + DO + SGA + IAC + DO + opt(40) + IAC + WILL + TERMTYPE,
         "",
         IAC + DO + ECHO + IAC + WONT + SGA + IAC + DO + SGA + IAC + WONT + opt(40) + IAC + WONT +
             TERMTYPE,
         {bit(1) | bit(3), 0, 0, bit(3) | bit(24)}},
    };
    return table;
}

// The fixtures: what arrives, the data the caller gets, the answers on the wire, the masks.
const std::vector<Case> &cases() {
    static const std::vector<Case> table = {
        {"plain data", "login: ", "login: ", "", {}},
        {"do echo",
         IAC + DO + ECHO,
         "",
         IAC + WONT + ECHO + IAC + DO + ECHO,
         {bit(1), 0, 0, bit(1)}},
        {"will sga between text",
         "ab" + IAC + WILL + SGA + "cd",
         "abcd",
         IAC + DO + SGA,
         {bit(3), 0, 0, 0}},
        {"wont echo is not answered", "x" + IAC + WONT + ECHO, "x", "", {}},
        {"dont termtype", IAC + DONT + TERMTYPE, "", IAC + WONT + TERMTYPE, {0, 0, 0, bit(24)}},
        {"will termtype",
         IAC + WILL + TERMTYPE + "t",
         "t",
         IAC + WONT + TERMTYPE,
         {0, 0, 0, bit(24)}},
        {"dont echo", IAC + DONT + ECHO, "", IAC + DO + ECHO, {bit(1), 0, 0, 0}},
        {"dont sga", IAC + DONT + SGA, "", IAC + DO + SGA, {bit(3), 0, 0, 0}},
        {"echo off and on again: one do, as the once-per-connection masks want",
         IAC + WILL + ECHO + IAC + WONT + ECHO + IAC + WILL + ECHO,
         "",
         IAC + DO + ECHO,
         {bit(1), 0, 0, 0}},
        {"answer already sent",
         IAC + DO + ECHO + "1" + IAC + WILL + ECHO + "2" + IAC + DONT + ECHO,
         "12",
         IAC + WONT + ECHO + IAC + DO + ECHO,
         {bit(1), 0, 0, bit(1)}},
        {"unknown do refused once",
         IAC + DO + opt(31) + "a" + IAC + DO + opt(31),
         "a",
         IAC + WONT + opt(31),
         {0, 0, 0, bit(31)}},
        {"unknown will refused once",
         IAC + WILL + opt(5) + IAC + WILL + opt(5) + "b",
         "b",
         IAC + DONT + opt(5),
         {0, bit(5), 0, 0}},
        {"options of 32 and more refused once",
         IAC + DO + opt(40) + IAC + DO + opt(40) + IAC + WILL + opt(255) + "d" + IAC + WILL +
             opt(255) + IAC + DO + opt(32),
         "d",
         IAC + WONT + opt(40) + IAC + DONT + opt(255) + IAC + WONT + opt(32),
         {}},
        {"options 32 apart from echo are answered apart from it",
         IAC + DO + opt(33) + IAC + DO + ECHO + IAC + DO + opt(65) + IAC + WILL + opt(161) + IAC +
             WILL + ECHO + IAC + DO + opt(225),
         "",
         IAC + WONT + opt(33) + IAC + WONT + ECHO + IAC + DO + ECHO + IAC + WONT + opt(65) + IAC +
             DONT + opt(161) + IAC + WONT + opt(225),
         {bit(1), 0, 0, bit(1)}},
        {"unknown wont and dont not answered",
         IAC + WONT + opt(40) + IAC + DONT + opt(5) + "c",
         "c",
         "",
         {}},
        {"iac iac is one 255",
         "a" + IAC + IAC + "b",
         "a\xff"
         "b",
         "",
         {}},
        {"doubled 255s in a row", IAC + IAC + IAC + IAC + "z" + IAC + IAC, "\xff\xffz\xff", "", {}},
        {"subnegotiation removed whole",
         "x" + IAC + SB + TERMTYPE + "\x01" + IAC + SE + "y",
         "xy",
         "",
         {}},
        {"subnegotiation with a doubled 255",
         IAC + SB + TERMTYPE + std::string("\x00vt", 3) + IAC + IAC + "x" + IAC + SE + "z",
         "z",
         "",
         {}},
        {"command ends an unfinished subnegotiation",
         IAC + SB + TERMTYPE + "\x01" + IAC + DO + SGA + "q",
         "q",
         IAC + WONT + SGA + IAC + DO + SGA,
         {bit(3), 0, 0, bit(3)}},
        {"two-byte commands removed", "a" + IAC + NOP + "b" + IAC + SE + "c", "abc", "", {}},
        {"cr nul is cr", std::string("a\r\0b\r\0\0", 7), std::string("a\rb\r\0", 5), "", {}},
        {"cr nul after cr and before cr lf",
         std::string("\r\r\0\r\n\r\0", 7),
         "\r\r\r\n\r",
         "",
         {}},
        {"a nul not after a cr is data",
         std::string("\0x\n\0", 4),
         std::string("\0x\n\0", 4),
         "",
         {}},
        {"commands between a cr and its nul",
         "\r" + IAC + NOP + std::string("\0", 1) + IAC + DO + opt(13) + std::string("\0", 1) +
             "\r" + IAC + IAC + std::string("\0", 1),
         std::string("\r\0\r\xff\0", 5),
         IAC + WONT + opt(13),
         {0, 0, 0, bit(13)}},
        {"cr nul around commands",
         std::string("\r\0", 2) + IAC + WILL + SGA + std::string("\r\0", 2) + IAC + SB + "\r" +
             std::string("\0", 1) + IAC + SE + std::string("\0\r\0", 3),
         std::string("\r\r\0\r", 4),
         IAC + DO + SGA,
         {bit(3), 0, 0, 0}},
        {"binary refused without the option, and the cr nul rule kept",
         IAC + DO + BINARY + IAC + WILL + BINARY + std::string("\r\0", 2) + IAC + DO + BINARY,
         "\r",
         IAC + WONT + BINARY + IAC + DONT + BINARY,
         {0, bit(0), 0, bit(0)}},
        {"server opening",
         IAC + DO + opt(24) + IAC + DO + opt(32) + IAC + DO + opt(35) + IAC + DO + opt(39) + IAC +
             WILL + ECHO + IAC + WILL + SGA + IAC + DO + opt(31) + "\r\nlogin: ",
         "\r\nlogin: ",
         IAC + WONT + opt(24) + IAC + WONT + opt(32) + IAC + WONT + opt(35) + IAC + WONT + opt(39) +
             IAC + DO + ECHO + IAC + DO + SGA + IAC + WONT + opt(31),
         {bit(1) | bit(3), 0, 0, bit(24) | bit(31)}},
    };
    return table;
}

// The fixtures of a session opened to agree to BINARY: it agrees when asked and asks itself, both
// ways, after the server's first request; while the server's data is binary a CR NUL keeps its
// NUL. Each direction changes by RFC 1143's rules, so nothing is answered twice.
const std::string CR_NUL("\r\0", 2);
const std::vector<Case> &binary_cases() {
    static const std::vector<Case> table = {
        {"do binary agreed, then asked the other way",
         IAC + DO + BINARY + CR_NUL,
         "\r",
         IAC + WILL + BINARY + IAC + DO + BINARY,
         {bit(0), 0, bit(0), 0}},
        {"will binary agreed: cr nul and a doubled 255 are data",
         IAC + WILL + BINARY + "a" + CR_NUL + "b\r" + IAC + IAC + std::string("\0\0\r", 3),
         std::string("a\r\0b\r\xff\0\0\r", 9),
         IAC + DO + BINARY + IAC + WILL + BINARY,
         {bit(0), 0, bit(0), 0}},
        {"any first request has both asked, the answers to it first",
         "x" + IAC + DO + ECHO + "y",
         "xy",
         IAC + WONT + ECHO + IAC + DO + ECHO + IAC + WILL + BINARY + IAC + DO + BINARY,
         {bit(0) | bit(1), 0, bit(0), bit(1)}},
        {"the server's agreement to the asks is not answered",
         IAC + WILL + SGA + IAC + WILL + BINARY + IAC + DO + BINARY + CR_NUL + IAC + WILL + BINARY +
             IAC + DO + BINARY,
         CR_NUL,
         IAC + DO + SGA + IAC + WILL + BINARY + IAC + DO + BINARY,
         {bit(0) | bit(3), 0, bit(0), 0}},
        {"asks refused: not answered, not asked again",
         IAC + WILL + SGA + IAC + WONT + BINARY + IAC + DONT + BINARY + CR_NUL + IAC + WILL + SGA +
             IAC + WONT + BINARY,
         "\r",
         IAC + DO + SGA + IAC + WILL + BINARY + IAC + DO + BINARY,
         {bit(0) | bit(3), 0, bit(0), 0}},
        {"a first refusal is not asked against",
         IAC + WONT + BINARY + IAC + DONT + BINARY + CR_NUL,
         "\r",
         IAC + WILL + BINARY,
         {0, 0, bit(0), 0}},
        {"withdrawn both ways: acknowledged, and the cr nul rule again",
         IAC + WILL + BINARY + CR_NUL + IAC + WONT + BINARY + CR_NUL + IAC + DO + BINARY + IAC +
             DONT + BINARY,
         std::string("\r\0\r", 3),
         IAC + DO + BINARY + IAC + WILL + BINARY + IAC + DONT + BINARY + IAC + WONT + BINARY,
         {bit(0), bit(0), bit(0), bit(0)}},
        {"turned on again: agreed again",
         IAC + WILL + BINARY + IAC + WONT + BINARY + IAC + WILL + BINARY + CR_NUL,
         CR_NUL,
         IAC + DO + BINARY + IAC + WILL + BINARY + IAC + DONT + BINARY + IAC + DO + BINARY,
         {bit(0), bit(0), bit(0), 0}},
        {"a cr on one side of a change owes no nul on the other",
         "\r" + IAC + WILL + BINARY + std::string("\0\r", 2) + IAC + WONT + BINARY +
             std::string("\0", 1),
         std::string("\r\0\r\0", 4),
         IAC + DO + BINARY + IAC + WILL + BINARY + IAC + DONT + BINARY,
         {bit(0), bit(0), bit(0), 0}},
        {"other options answered as without it",
         IAC + DO + opt(40) + IAC + WILL + opt(5) + IAC + DO + TERMTYPE,
         "",
         IAC + WONT + opt(40) + IAC + WILL + BINARY + IAC + DO + BINARY + IAC + DONT + opt(5) +
             IAC + WONT + TERMTYPE,
         {bit(0), bit(5), bit(0), bit(24)}},
    };
    return table;
}

class SocketsTelnetFilter : public qtest::LibraryTest {
  protected:
    void SetUp() override { open(); }

    void open() {
        int16_t err = 0;
        s = NL_SOCKET(NL_AF_INET, NL_SOCK_STREAM, NL_IPPROTO_TCP, &err);
        ASSERT_EQ(s, 0);
        if (terminal || binary) {
            slot_table[s].terminal_set = terminal ? 1 : 0;
            slot_table[s].columns = 80;
            slot_table[s].rows = 255;
            session_attach(s, SERVICE_TELNET);
        } else {
            telnet_open(s, "", 0, 0);  // the filter on a socket of its own, fresh for each test
        }
    }

    // Sessions opened from now on announce a terminal, as NL_OPENCOMS sets them up.
    void set_terminal() {
        int16_t err = 0;
        ASSERT_EQ(NL_SETTERMINAL("xterm-256color", 80, 255, &err), 0);
        terminal = true;
        reopen();
    }

    // A new connection on the same slot: masks and receive state start afresh.
    void reopen() {
        int16_t err = 0;
        NL_CLOSESOCKET(s, &err);
        open();
        stack.clear_calls();
    }

    std::string answers() const {
        std::string sent;
        for (const auto &call : stack.calls())
            if (call.op == "send") sent += call.data;
        return sent;
    }

    // Each piece is one receive, in a buffer of exactly its size so nothing beyond is readable.
    Outcome feed(const std::vector<std::string> &pieces) {
        Outcome out;
        for (const std::string &piece : pieces) {
            auto buffer = std::make_unique<char[]>(piece.size());
            std::memcpy(buffer.get(), piece.data(), piece.size());
            int16_t err = 0;
            int16_t count = static_cast<int16_t>(piece.size());
            int16_t n = process_telnet_command(s, buffer.get(), buffer.get(), count, &err);
            if (n == -1) {
                EXPECT_EQ(err, NL_EWOULDBLOCK);
            } else {
                EXPECT_GT(n, 0);
                EXPECT_LE(n, count);
                EXPECT_EQ(err, 0);
                out.data.append(buffer.get(), static_cast<size_t>(n));
            }
        }
        out.answers = answers();
        const logical_socket &slot = slot_table[s];
        out.masks = {slot.do_sent, slot.dont_sent, slot.will_sent, slot.wont_sent};
        return out;
    }

    void expect_outcome(const Case &c, const Outcome &got, const std::string &how) {
        EXPECT_EQ(got.data, c.data) << c.name << ", " << how;
        EXPECT_EQ(got.answers, c.answers) << c.name << ", " << how;
        EXPECT_EQ(got.masks, c.masks) << c.name << ", " << how;
    }

    // The low 32 bits of an address, as the trace prints positions.
    static std::string at(const char *p) {
        char text[16];
        std::snprintf(text, sizeof text, "%x",
                      static_cast<unsigned>(reinterpret_cast<uintptr_t>(p) & 0xffffffffu));
        return text;
    }

    // Filters bytes in a buffer of the test's own and returns the result and the trace lines.
    int16_t filter(std::string &bytes, int16_t &err) {
        lib.clear_trace();
        stack.clear_calls();
        int16_t n = process_telnet_command(s, bytes.data(), bytes.data(),
                                           static_cast<int16_t>(bytes.size()), &err);
        return n;
    }

    // Every fixture fed whole, cut at every position and byte by byte.
    void check_cases(const std::vector<Case> &table = cases()) {
        for (const Case &c : table) {
            reopen();
            expect_outcome(c, feed({c.in}), "whole");
            for (size_t cut = 1; cut < c.in.size(); ++cut) {
                reopen();
                expect_outcome(c, feed({c.in.substr(0, cut), c.in.substr(cut)}),
                               "cut at " + std::to_string(cut));
            }
            std::vector<std::string> bytes;
            for (char b : c.in)
                bytes.emplace_back(1, b);
            reopen();
            expect_outcome(c, feed(bytes), "byte by byte");
        }
    }

    // Sessions opened from now on agree to BINARY, as NL_OPENCOMS sets them up.
    void set_binary() {
        int16_t err = 0;
        ASSERT_EQ(NL_SETSESSIONOPTION(NL_OPT_BINARY, 1, &err), 0);
        binary = true;
        reopen();
    }

    qtest::ScriptedStack stack;
    int16_t s = -1;
    bool terminal = false;
    bool binary = false;
};

TEST_F(SocketsTelnetFilter, WholeCutAtEveryPositionAndByteByByteGiveTheSameResult) {
    check_cases();
}

// Without the answer trace, requests whose answers went out already skip telnet_reply: the
// answers and masks must come out the same.
TEST_F(SocketsTelnetFilter, TheSameResultWithTheAnswerTraceOff) {
    lib.write_file("TALVIX.INI", qtest::trace_section(lib.dir(), TRACE_ERROR));
    lib.restart();
    reopen();
    check_cases();
}

TEST_F(SocketsTelnetFilter, ASocketNotInUseIsRefused) {
    for (int16_t bad : {int16_t{-1}, int16_t{5}, int16_t{16}}) {
        std::string bytes = "x" + IAC + DO + ECHO;
        int16_t err = 0;
        lib.clear_trace();
        EXPECT_EQ(process_telnet_command(bad, bytes.data(), bytes.data(), 4, &err), -1) << bad;
        EXPECT_EQ(err, NL_EBADF) << bad;
        EXPECT_EQ(lib.trace_lines(),
                  std::vector<std::string>{"PTC: bad socket log " + std::to_string(bad)});
    }
    EXPECT_TRUE(answers().empty());
}

TEST_F(SocketsTelnetFilter, CommandFreeDataIsLeftInPlace) {
    std::string bytes = "no commands here";
    int16_t err = 0;
    EXPECT_EQ(filter(bytes, err), 16);
    EXPECT_EQ(bytes, "no commands here");
    EXPECT_EQ(lib.trace_lines(),
              std::vector<std::string>{"No commands don't copy buffer count 16"});
}

TEST_F(SocketsTelnetFilter, OnlyCommandsTraceTheAnswersAndReturnWouldBlock) {
    std::string bytes = IAC + DO + ECHO;
    const char *b = bytes.data();
    int16_t err = 0;
    EXPECT_EQ(filter(bytes, err), -1);
    EXPECT_EQ(err, NL_EWOULDBLOCK);
    std::vector<std::string> expected = {
        "PTC: got DO ECHO",
        "telnet_reply answer WONT already sent?",
        "telnet_reply answer DO already sent?",
        "telnet_reply: sent answer 0xfc to cmd 0x1",
        "telnet_reply: sent answer 0xfd to cmd 0x1",
        "process_telnet_command copying buffer from " + at(b) + " to " + at(b) + " done " +
            at(b + 3) + " at " + at(b + 3),
        "process_telnet_command returning EWOULDBLOCK from " + at(b) + " done " + at(b + 3),
    };
    EXPECT_EQ(lib.trace_lines(), expected);

    // Asked again on the same connection: traced, nothing sent.
    bytes = IAC + DO + ECHO;
    b = bytes.data();
    EXPECT_EQ(filter(bytes, err), -1);
    EXPECT_TRUE(answers().empty());
    expected = {
        "PTC: got DO ECHO",
        "telnet_reply answer WONT already sent?",
        "telnet_reply answer DO already sent?",
        "process_telnet_command copying buffer from " + at(b) + " to " + at(b) + " done " +
            at(b + 3) + " at " + at(b + 3),
        "process_telnet_command returning EWOULDBLOCK from " + at(b) + " done " + at(b + 3),
    };
    EXPECT_EQ(lib.trace_lines(), expected);
}

TEST_F(SocketsTelnetFilter, TraceNamesEachKindOfCommand) {
    struct Traced {
        std::string in;
        std::vector<std::string> lines;  // without the closing copy line
    };
    const std::vector<Traced> table = {
        {"ab" + IAC + WILL + SGA + "cd",
         {"PTC: got WILL SGA", "telnet_reply answer DO already sent?",
          "telnet_reply: sent answer 0xfd to cmd 0x3"}},
        {"a" + IAC + DO + opt(40),
         {"PTC: got DO UNKWOWN (0x28)", "telnet_reply answer WONT already sent?",
          "telnet_reply: sent answer 0xfc to cmd 0x28"}},
        {"a" + IAC + WONT + opt(31), {"PTC: got WONT UNKWOWN (0x1f)"}},
        {"a" + IAC + NOP + "b", {"PTC: UNKNOWN COMMAND (0xf1)"}},
        {"a" + IAC + IAC + "b", {}},
        {"a" + IAC + SB + TERMTYPE + "\x01" + IAC + SE, {"PTC: got SB", "PTC: got SE"}},
    };
    for (const Traced &t : table) {
        reopen();
        std::string bytes = t.in;
        int16_t err = 0;
        ASSERT_GT(filter(bytes, err), 0);
        std::vector<std::string> lines = lib.trace_lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back().rfind("process_telnet_command copying buffer from ", 0), 0u);
        lines.pop_back();
        EXPECT_EQ(lines, t.lines) << t.in;
    }
}

TEST_F(SocketsTelnetFilter, RunsJoinInPlaceAndTheCopyLineShowsThePositions) {
    std::string bytes = "ab" + IAC + WILL + SGA + "cd";
    const char *b = bytes.data();
    int16_t err = 0;
    EXPECT_EQ(filter(bytes, err), 4);
    EXPECT_EQ(bytes.substr(0, 4), "abcd");
    EXPECT_EQ(lib.trace_lines().back(), "process_telnet_command copying buffer from " + at(b) +
                                            " to " + at(b + 2) + " done " + at(b + 5) + " at " +
                                            at(b + 7));
}

// The bytes of each send call, in order.
std::vector<std::string> sends(const qtest::ScriptedStack &stack) {
    std::vector<std::string> out;
    for (const auto &call : stack.calls())
        if (call.op == "send") out.push_back(call.data);
    return out;
}

const std::string DO_ECHO_ANSWERS = IAC + WONT + ECHO + IAC + DO + ECHO;

// The answers of one read leave in one send; what the stack does not take waits in the slot and
// goes out, whole, before the caller's next bytes.
TEST_F(SocketsTelnetFilter, AnswersTheStackTakesInPartWaitAndGoBeforeTheCallersBytes) {
    session_attach(s, SERVICE_TELNET);
    stack.answer("send", -1, NL_ENOBUFS);  // an older failure: its number must not show later
    std::string bytes = "x" + IAC + DO + ECHO + "y";
    int16_t err = 0;
    EXPECT_EQ(filter(bytes, err), 2);
    EXPECT_EQ(bytes.substr(0, 2), "xy");
    EXPECT_EQ(err, 0);
    EXPECT_EQ(sends(stack), std::vector<std::string>{DO_ECHO_ANSWERS});
    // Each answer's first failed send is traced with that send's number; none counts as sent.
    std::vector<std::string> lines = lib.trace_lines();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 3, lines.begin() + 6),
              (std::vector<std::string>{
                  "telnet_reply: write failed answer 0xfc cmd 0x1 socket 3, errno 55",
                  "telnet_reply: write failed answer 0xfd cmd 0x1 socket 3, errno 55",
                  "telnet_reply: write failed socket 3, errno 55, 6 answer bytes wait"}));

    // The next read tries again; asked again, nothing new is queued.
    stack.clear_calls();
    lib.clear_trace();
    stack.answer("send", 2);
    stack.answer_recv(IAC + DO + ECHO + IAC + DO + ECHO);
    char buffer[16];
    EXPECT_EQ(NL_READSOCKET(s, buffer, sizeof buffer, &err), -1);
    EXPECT_EQ(sends(stack), std::vector<std::string>{DO_ECHO_ANSWERS});
    EXPECT_EQ(stack.sent(3), DO_ECHO_ANSWERS.substr(0, 2));
    EXPECT_EQ(lib.trace_lines()[0],
              "telnet_reply: write failed socket 3, errno 0, 4 answer bytes wait");

    // A send that ends inside the second answer: the first is sent, the second waits untraced.
    stack.clear_calls();
    lib.clear_trace();
    stack.answer("send", 3);
    EXPECT_EQ(NL_READSOCKET(s, buffer, sizeof buffer, &err), -1);
    EXPECT_EQ(stack.sent(3), DO_ECHO_ANSWERS.substr(0, 5));
    lines = lib.trace_lines();
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 2),
              (std::vector<std::string>{
                  "telnet_reply: sent answer 0xfc to cmd 0x1",
                  "telnet_reply: write failed socket 3, errno 0, 1 answer bytes wait"}));

    stack.clear_calls();
    lib.clear_trace();
    EXPECT_EQ(NL_WRITESOCKET(s, "hi", 2, &err), 2);
    EXPECT_EQ(lib.trace_lines()[0], "telnet_reply: sent answer 0xfd to cmd 0x1");
    EXPECT_EQ(sends(stack), (std::vector<std::string>{DO_ECHO_ANSWERS.substr(5), "hi"}));
    EXPECT_EQ(stack.sent(3), DO_ECHO_ANSWERS + "hi");
    EXPECT_EQ(telnet_of(s).pending_length, 0);
}

// The caller's own commands share the stream with the answers: when the stack takes a write only
// up to a place inside one of them, the answers of the next read wait until the caller has sent
// the rest, and then follow it at once.
TEST_F(SocketsTelnetFilter, AnswersNeverLandInsideTheCallersCommand) {
    const std::string commands[] = {
        IAC + IAC,                                                // a literal 255
        IAC + "\xf4",                                             // IAC IP
        IAC + WILL + opt(34),                                     // a request of its own
        IAC + SB + TERMTYPE + std::string("\0vt", 3) + IAC + SE,  // a report
        IAC + SB + NAWS + std::string("\0", 1) + IAC + IAC + std::string("\0\x18", 2) + IAC + SE,
    };
    for (const std::string &command : commands) {
        for (size_t cut = 1; cut < command.size(); ++cut) {
            SCOPED_TRACE(::testing::PrintToString(command) + " cut at " + std::to_string(cut));
            reopen();
            session_attach(s, SERVICE_TELNET);
            const std::string caller = "a" + command + "z";
            int16_t err = 0;
            stack.answer("send", static_cast<long>(cut + 1));
            EXPECT_EQ(NL_WRITESOCKET(s, caller.data(), static_cast<int16_t>(caller.size()), &err),
                      static_cast<int16_t>(cut + 1));

            lib.clear_trace();
            stack.answer_recv(IAC + DO + ECHO);
            char buffer[8];
            EXPECT_EQ(NL_READSOCKET(s, buffer, sizeof buffer, &err), -1);
            EXPECT_EQ(err, NL_EWOULDBLOCK);
            EXPECT_EQ(stack.sent(3), caller.substr(0, cut + 1));
            const std::vector<std::string> lines = lib.trace_lines();
            EXPECT_NE(std::find(lines.begin(), lines.end(),
                                "telnet_reply: answers wait for the caller's command socket 3"),
                      lines.end());

            const std::string rest = caller.substr(cut + 1);
            EXPECT_EQ(NL_WRITESOCKET(s, rest.data(), static_cast<int16_t>(rest.size()), &err),
                      static_cast<int16_t>(rest.size()));
            EXPECT_EQ(stack.sent(3), caller + DO_ECHO_ANSWERS);
            EXPECT_EQ(telnet_of(s).pending_length, 0);
        }
    }
}

// While an answer waits, each of the caller's write calls gives EWOULDBLOCK and sends none of
// its bytes; once the answer is out they go.
TEST_F(SocketsTelnetFilter, AWaitingAnswerHoldsBackEveryWriteCall) {
    const char data[] = "data";
    const nl_write_vector vector[2] = {{data, 0}, {data, 4}};
    struct Write {
        const char *name;
        int16_t (*call)(int16_t socket, const nl_write_vector *v, int16_t *err);
    };
    const Write writes[] = {
        {"send", [](int16_t socket, const nl_write_vector *v,
                    int16_t *err) { return NL_SEND(socket, v[1].data, 4, 0, err); }},
        {"writesocket", [](int16_t socket, const nl_write_vector *v,
                           int16_t *err) { return NL_WRITESOCKET(socket, v[1].data, 4, err); }},
        {"writesocketv", [](int16_t socket, const nl_write_vector *v,
                            int16_t *err) { return NL_WRITESOCKETV(socket, v, 2, err); }},
    };
    for (const Write &w : writes) {
        SCOPED_TRACE(w.name);
        reopen();
        session_attach(s, SERVICE_TELNET);
        stack.answer("send", -1, NL_EWOULDBLOCK);
        std::string bytes = IAC + DO + ECHO;
        int16_t err = 0;
        EXPECT_EQ(filter(bytes, err), -1);

        stack.answer("send", -1, NL_EWOULDBLOCK);
        lib.clear_trace();
        err = 0;
        EXPECT_EQ(w.call(s, vector, &err), -1);
        EXPECT_EQ(err, NL_EWOULDBLOCK);
        EXPECT_TRUE(stack.sent(3).empty());
        std::vector<std::string> lines = lib.trace_lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "SEND: log 0 phys 3 wrote zero bytes");

        EXPECT_EQ(w.call(s, vector, &err), 4);
        EXPECT_EQ(stack.sent(3), DO_ECHO_ANSWERS + "data");
    }
}

// Waiting answers go out at the next read, before its receive, and ahead of that read's own
// answers; a read that finds no data still sends them.
TEST_F(SocketsTelnetFilter, WaitingAnswersGoOutAtTheNextReadAheadOfItsAnswers) {
    session_attach(s, SERVICE_TELNET);
    stack.answer("send", -1, NL_EWOULDBLOCK);
    std::string bytes = IAC + DO + ECHO;
    int16_t err = 0;
    EXPECT_EQ(filter(bytes, err), -1);

    stack.clear_calls();
    stack.answer("send", -1, NL_EWOULDBLOCK);
    stack.answer_recv("x" + IAC + WILL + SGA);
    char buffer[16];
    EXPECT_EQ(NL_READSOCKET(s, buffer, sizeof buffer, &err), 1);
    EXPECT_EQ(stack.ops(), (std::vector<std::string>{"send", "recv", "setsockopt", "send"}));
    EXPECT_EQ(sends(stack),
              (std::vector<std::string>{DO_ECHO_ANSWERS, DO_ECHO_ANSWERS + IAC + DO + SGA}));
    EXPECT_EQ(stack.sent(3), DO_ECHO_ANSWERS + IAC + DO + SGA);

    reopen();
    session_attach(s, SERVICE_TELNET);
    stack.answer("send", 1);
    bytes = IAC + DO + ECHO;
    EXPECT_EQ(filter(bytes, err), -1);
    stack.clear_calls();
    EXPECT_EQ(NL_READSOCKET(s, buffer, sizeof buffer, &err), -1);  // nothing to read
    EXPECT_EQ(err, NL_EWOULDBLOCK);
    EXPECT_EQ(stack.ops(), (std::vector<std::string>{"send", "recv"}));
    EXPECT_EQ(stack.sent(3), DO_ECHO_ANSWERS);
}

// Only a failure that ends the connection drops waiting answers, traced with its own number.
TEST_F(SocketsTelnetFilter, AHardFailureDropsTheWaitingAnswers) {
    session_attach(s, SERVICE_TELNET);
    stack.answer("send", 4);
    std::string bytes = IAC + DO + ECHO;
    int16_t err = 0;
    EXPECT_EQ(filter(bytes, err), -1);
    stack.answer("send", -1, NL_ECONNRESET);
    stack.answer("send", -1, NL_ECONNRESET);
    lib.clear_trace();
    EXPECT_EQ(NL_WRITESOCKET(s, "hi", 2, &err), -1);
    EXPECT_EQ(err, NL_ECONNRESET);
    EXPECT_EQ(lib.trace_lines(),
              (std::vector<std::string>{
                  "telnet_reply: write failed socket 3, errno 54, 2 answer bytes dropped",
                  "SEND: failed log 0 phys 3 errno 54", "SEND: log 0 phys 3 want 2 wrote -1"}));
    EXPECT_EQ(telnet_of(s).pending_length, 0);
}

TEST_F(SocketsTelnetFilter, ATerminalIsAnnouncedOnlyToAServerThatAsks) {
    set_terminal();
    check_cases(terminal_cases());
    // A request after the type has left is answered again; requests that come before it has
    // left are answered by it.
    reopen();
    Outcome got = feed({IAC + DO + TERMTYPE + TERMTYPE_SEND + TERMTYPE_SEND, "x" + TERMTYPE_SEND});
    EXPECT_EQ(got.answers, IAC + WILL + TERMTYPE + TERMTYPE_IS + TERMTYPE_IS);
    lib.write_file("TALVIX.INI", qtest::trace_section(lib.dir(), TRACE_ERROR));
    lib.restart();
    ASSERT_EQ(NL_SETTERMINAL("xterm-256color", 80, 255, nullptr), 0);
    reopen();
    check_cases(terminal_cases());
}

TEST_F(SocketsTelnetFilter, BinaryIsAgreedAndAskedForWithTheOption) {
    set_binary();
    check_cases(binary_cases());
    lib.write_file("TALVIX.INI", qtest::trace_section(lib.dir(), TRACE_ERROR));
    lib.restart();
    ASSERT_EQ(NL_SETSESSIONOPTION(NL_OPT_BINARY, 1, nullptr), 0);
    reopen();
    check_cases(binary_cases());
}

// The window size goes out on each change while NAWS stands agreed, and never before or after.
TEST_F(SocketsTelnetFilter, WindowSizeChangesFollowTheAgreement) {
    set_terminal();
    int16_t err = 0;
    stack.clear_calls();
    EXPECT_EQ(NL_SETWINDOWSIZE(s, 100, 30, &err), 0);
    EXPECT_EQ(stack.sent(3), "");

    std::string bytes = IAC + DO + NAWS;
    EXPECT_EQ(filter(bytes, err), -1);
    const std::string naws_100_30 = IAC + SB + NAWS + std::string("\0\x64\0\x1e", 4) + IAC + SE;
    EXPECT_EQ(sends(stack), std::vector<std::string>{IAC + WILL + NAWS + naws_100_30});

    stack.clear_calls();
    EXPECT_EQ(NL_SETWINDOWSIZE(s, 0x1ff, 0x100, &err), 0);
    EXPECT_EQ(sends(stack), std::vector<std::string>{IAC + SB + NAWS + "\x01" + IAC + IAC + "\x01" +
                                                     std::string("\0", 1) + IAC + SE});
    EXPECT_EQ(lib.trace_lines().back(), "telnet_reply: sent window size cols 511 rows 256");

    bytes = IAC + DONT + NAWS;
    EXPECT_EQ(filter(bytes, err), -1);
    EXPECT_EQ(sends(stack), std::vector<std::string>{IAC + WONT + NAWS});
    stack.clear_calls();
    EXPECT_EQ(NL_SETWINDOWSIZE(s, 90, 40, &err), 0);
    EXPECT_TRUE(stack.calls().empty());

    // Asked again, the session agrees again and sends the size it has now.
    bytes = IAC + DO + NAWS + IAC + DO + NAWS;
    EXPECT_EQ(filter(bytes, err), -1);
    const std::string naws_90_40 = IAC + SB + NAWS + std::string("\0\x5a\0\x28", 4) + IAC + SE;
    EXPECT_EQ(sends(stack), std::vector<std::string>{IAC + WILL + NAWS + naws_90_40});
}

// A size change while the last report still waits for the stack: the newest size follows it
// once it has left, and only one report of a kind ever waits.
TEST_F(SocketsTelnetFilter, AWaitingWindowReportIsFollowedByTheNewestSize) {
    set_terminal();
    int16_t err = 0;
    stack.answer("send", -1, NL_EWOULDBLOCK);
    std::string bytes = IAC + DO + NAWS;
    EXPECT_EQ(filter(bytes, err), -1);
    for (int16_t columns : {81, 82, 83}) {
        stack.answer("send", -1, NL_EWOULDBLOCK);
        EXPECT_EQ(NL_SETWINDOWSIZE(s, columns, 255, &err), 0);
    }
    EXPECT_EQ(telnet_of(s).pending_length, (IAC + WILL + NAWS + NAWS_80_255).size());
    char buffer[8];
    // The waiting report leaves at the next read, and the newest follows it at once.
    EXPECT_EQ(NL_READSOCKET(s, buffer, sizeof buffer, &err), -1);
    const std::string naws_83 = IAC + SB + NAWS + std::string("\0\x53\0", 3) + IAC + IAC + IAC + SE;
    EXPECT_EQ(stack.sent(3), IAC + WILL + NAWS + NAWS_80_255 + naws_83);
    EXPECT_EQ(NL_WRITESOCKET(s, "z", 1, &err), 1);
    EXPECT_EQ(stack.sent(3), IAC + WILL + NAWS + NAWS_80_255 + naws_83 + "z");
}

// The session mode follows what the server said and the library agreed to, also when the
// requests that change it arrive among data and settled requests with the answer trace off.
// The mode is what the answers on the wire agreed. A session without a terminal says DO once per
// connection, so a server that turned echo off and on again gets no second DO and echo stays
// off; with a terminal the DO goes out again and echo is on.
TEST_F(SocketsTelnetFilter, SessionModeFollowsTheServersEchoAndGoAhead) {
    const std::string text(40, 't');
    const int16_t ECHO_ON = NL_MODE_REMOTE_ECHO;
    const struct Step {
        std::string in;
        int16_t plain, with_terminal;
    } steps[] = {
        {IAC + WILL + ECHO + text, ECHO_ON, ECHO_ON},
        {IAC + WILL + SGA + text + IAC + WILL + ECHO + text, ECHO_ON | NL_MODE_SGA,
         ECHO_ON | NL_MODE_SGA},
        {IAC + WILL + ECHO + text + IAC + WONT + ECHO + text, NL_MODE_SGA, NL_MODE_SGA},
        {IAC + WILL + SGA + text + IAC + WILL + ECHO + text, NL_MODE_SGA, ECHO_ON | NL_MODE_SGA},
        {text + IAC + WONT + SGA + text + IAC + WONT + ECHO + text, 0, 0},
        {IAC + DO + ECHO + text + IAC + DONT + SGA, 0, 0},
        {IAC + WILL + ECHO + text, 0, ECHO_ON},
    };
    for (bool with_terminal : {false, true}) {
        if (with_terminal) set_terminal();
        for (uint32_t mask : {0xFFFFu, static_cast<uint32_t>(TRACE_ERROR)}) {
            SCOPED_TRACE(std::to_string(mask) + (with_terminal ? " with a terminal" : ""));
            lib.write_file("TALVIX.INI", qtest::trace_section(lib.dir(), mask));
            lib.restart();
            if (with_terminal) {
                ASSERT_EQ(NL_SETTERMINAL("xterm-256color", 80, 255, nullptr), 0);
            }
            reopen();
            session_attach(s, SERVICE_TELNET);
            int16_t err = 0;
            EXPECT_EQ(NL_GETSESSIONMODE(s, &err), 0);
            for (const Step &step : steps) {
                std::string bytes = step.in;
                filter(bytes, err);
                EXPECT_EQ(NL_GETSESSIONMODE(s, &err),
                          with_terminal ? step.with_terminal : step.plain)
                    << "step " << (&step - steps);
            }
        }
    }
}

// Long command-free reads are looked through in wide steps: a CR NUL or a command at any
// place of a read, and a NUL that is data, are each found there.
TEST_F(SocketsTelnetFilter, LongReadsFindWhatTheyHoldAtEveryPlace) {
    const std::string text(600, 'a');
    const struct Mark {
        std::string in, out;
    } marks[] = {
        {std::string("\r\0", 2), "\r"},
        {IAC + NOP, ""},
        {std::string("\0", 1), std::string("\0", 1)},
    };
    for (const Mark &mark : marks) {
        for (size_t at = 0; at + mark.in.size() <= text.size(); ++at) {
            reopen();
            std::string in = text;
            in.replace(at, mark.in.size(), mark.in);
            std::string want = text.substr(0, at) + mark.out + text.substr(at + mark.in.size());
            EXPECT_EQ(feed({in}).data, want) << "at " << at;
        }
    }
}

// The same in binary data, where a CR NUL is two data bytes and only the doubled 255 is undone.
TEST_F(SocketsTelnetFilter, LongBinaryReadsKeepEveryCrNulAtEveryPlace) {
    set_binary();
    const std::string text(600, 'a');
    const struct Mark {
        std::string in, out;
    } marks[] = {
        {CR_NUL, CR_NUL},
        {IAC + IAC, "\xff"},
        {IAC + NOP, ""},
        {"\r" + IAC + IAC + std::string("\0", 1), std::string("\r\xff\0", 3)},
    };
    for (const Mark &mark : marks) {
        for (size_t at = 0; at + mark.in.size() <= text.size(); ++at) {
            reopen();
            feed({IAC + WILL + BINARY});
            std::string in = text;
            in.replace(at, mark.in.size(), mark.in);
            std::string want = text.substr(0, at) + mark.out + text.substr(at + mark.in.size());
            EXPECT_EQ(feed({in}).data, want) << "at " << at;
        }
    }
}

// NL_GETSESSIONMODE tells each direction's BINARY, as the answers on the wire agreed it; without
// the option neither is ever on.
TEST_F(SocketsTelnetFilter, SessionModeTellsEachDirectionsBinary) {
    const int16_t IN = NL_MODE_BINARY_IN, OUT = NL_MODE_BINARY_OUT;
    const struct Step {
        std::string in;
        int16_t with_option;
    } steps[] = {
        {"t" + IAC + DO + BINARY + "t", OUT},
        {IAC + WILL + BINARY, IN | OUT},
        {IAC + WONT + BINARY + "t", OUT},
        {IAC + WILL + BINARY + "t" + IAC + DONT + BINARY, IN},
        {IAC + DO + BINARY + IAC + WILL + BINARY, IN | OUT},
        {IAC + DONT + BINARY + "t" + IAC + WONT + BINARY, 0},
    };
    for (bool with_option : {false, true}) {
        for (uint32_t mask : {0xFFFFu, static_cast<uint32_t>(TRACE_ERROR)}) {
            SCOPED_TRACE(std::to_string(mask) + (with_option ? " with the option" : ""));
            lib.write_file("TALVIX.INI", qtest::trace_section(lib.dir(), mask));
            lib.restart();
            binary = false;
            if (with_option) set_binary();
            reopen();
            int16_t err = 0;
            for (const Step &step : steps) {
                std::string bytes = step.in;
                filter(bytes, err);
                EXPECT_EQ(NL_GETSESSIONMODE(s, &err), with_option ? step.with_option : 0)
                    << "step " << (&step - steps);
            }
        }
    }
}

TEST_F(SocketsTelnetFilter, ACutCommandDoesNotOutliveItsConnection) {
    std::string bytes = "a" + IAC;
    int16_t err = 0;
    EXPECT_EQ(filter(bytes, err), 1);
    reopen();
    bytes = DO + ECHO;
    EXPECT_EQ(filter(bytes, err), 2);
    EXPECT_EQ(bytes, DO + ECHO);
    EXPECT_TRUE(answers().empty());
}

}  // namespace
