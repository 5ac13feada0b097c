// Session opening on the scripted stack: services and ports, port strings, the rlogin exchange.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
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

// Drives NL_OPENCOMS on a scripted stack and judges it from outside: the returned slot, the
// caller's error word, the trace lines and the recorded stack calls. A test queues the stack's
// answers in the order the opening will use them, opens through a profile section or a port
// string, then compares. Rows of a loop share one library and one stack, so whatever a row leaves
// behind, such as a moved next_privport, has to be put back before the next. The token and number
// parsers behind the port strings are also tested directly, without a stack.
const std::string ALICE_RECORD = "\0alice\0alice\0vt100/9600\0"s;

class SessionsOpenComs : public ::testing::Test {
  protected:
    // The [rlogin] section deliberately has no NetworkService key, so opening it shows the
    // default, service 1. The trace is cleared last so that a test's first trace line is the
    // opening's own.
    SessionsOpenComs() {
        lib.write_file("TERM.INI",
                       "[rlogin]\nOther=1\n[telnet]\nNetworkService=2\n[five]\nNetworkService=5\n");
        stack.add_host("far", {10, 0, 0, 7});
        lib.clear_trace();
    }

    // A request with a file name makes its last field a section of that file. The result is the
    // logical slot, or a negative number on failure.
    int16_t open_profile(const char *section, const char *user = "alice") {
        nl_open_request request{0, "TERM.INI", section};
        return NL_OPENCOMS("far", user, 0, &request, 0, &err);
    }
    // With a null file name the same last field is read as a port string, "local remote", instead
    // of a section name.
    int16_t open_explicit(const char *ports) {
        nl_open_request request{0, nullptr, ports};
        return NL_OPENCOMS("far", "alice", 0, &request, 0, &err);
    }

    // Host-order port of the last call of op ("bind", "connect"); -1 when there was none.
    long port_of(const std::string &op) const {
        // The loop runs on after a match, so a later call of the same op replaces an earlier one.
        // The recorded argument is in network order and is narrowed to 16 bits before ntohs.
        long port = -1;
        for (const auto &call : stack.calls())
            if (call.op == op) port = ntohs(static_cast<uint16_t>(call.args[1]));
        return port;
    }

    qtest::Library lib;
    qtest::ScriptedStack stack;
    // -7 is a marker: a test that still finds it after a call knows that the library did not write
    // the error word.
    int16_t err = -7;
};

// The profile form: NetworkService chooses the service, the services database the port.
TEST_F(SessionsOpenComs, ProfileServiceChoosesPortAndExchange) {
    struct Row {
        const char *section;
        uint16_t service_port;  // what the services database answers; 0: the lookup fails
        int16_t service;
        long port;
        bool login_record;
        int16_t err_after;
    };
    // The failed lookups fall back to 513 for service 1 and 23 for service 2. "absent" has no
    // section in the file and still opens as service 1. Service 5 connects to the port registered
    // for "login" but sends no login record.
    const Row rows[] = {
        {"rlogin", 2513, 1, 2513, true, -7},  {"absent", 0, 1, 513, true, NL_ENOENT},
        {"telnet", 2023, 2, 2023, false, -7}, {"telnet", 0, 2, 23, false, NL_ENOENT},
        {"five", 2513, 5, 2513, false, -7},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.section + std::string(" service ") + std::to_string(row.service));
        stack.clear_calls();
        lib.clear_trace();
        // The previous row's entry must go first, or a row meant to fail its lookup could still
        // find a port.
        stack.remove_service(row.service == 2 ? "telnet" : "login");
        if (row.service_port != 0) {
            stack.add_service(row.service == 2 ? "telnet" : "login", "tcp", row.service_port);
        } else {
            stack.answer("getservbyname", -1, NL_ENOENT);
        }
        // Only service 1 reads a verdict. The s suffix keeps the single zero byte, which as a
        // plain C string would be an empty text.
        if (row.login_record) stack.answer_recv("\0"s);
        err = -7;
        int16_t s = open_profile(row.section);
        ASSERT_GE(s, 0);
        EXPECT_EQ(slot_table[s].service, row.service);
        int16_t phys = slot_table[s].phys;
        EXPECT_TRUE(stack.nonblocking(phys));
        // The expected record is 24 bytes: a leading zero byte, "alice" twice with its NUL (6 +
        // 6), and the terminal text with its NUL (11).
        EXPECT_EQ(stack.sent(phys), row.login_record ? ALICE_RECORD : "");
        EXPECT_EQ(port_of("connect"), row.port);
        EXPECT_EQ(err, row.err_after);  // a failed lookup leaves its number even on success
        Lines lines = lib.trace_lines();
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[1], row.service_port != 0
                                ? "OPEN: getservbyname worked"
                                : "OPEN: getservbyname fails errno 2 therfore using deafault");
        close_logical(s);
        // A search for a reserved local port moves next_privport down, so it is put back for the
        // next row to start from 1023.
        next_privport = 1023;
    }
}

// A section's Port key names the remote port itself, so no services database is needed; a
// value that names no port fails the opening before any socket is taken.
TEST_F(SessionsOpenComs, ProfilePortKeyGivesTheRemotePort) {
    lib.write_file("PORTS.INI",
                   "[number]\nNetworkService=2\nPort=2323\n[name]\nNetworkService=2\nPort=mud\n"
                   "[rlogin]\nPort=4513\n[zero]\nPort=0\n[big]\nPort=65536\n[mixed]\nPort=23x\n"
                   "[unknown]\nPort=nosuch\n");
    stack.add_service("mud", "tcp", 4000);
    struct Row {
        const char *section;
        long port;  // -1: the opening fails
        const char *line;
    };
    // 65535 is the highest port a key can name: 65536 is refused here, whereas a port string lets
    // a number wrap to 16 bits. "23x" is refused too, though a port string would take its leading
    // digits.
    const Row rows[] = {
        {"number", 2323, "OPEN: port 2323 from the profile"},
        {"name", 4000, "OPEN: port 4000 of service mud from the profile"},
        {"rlogin", 4513, "OPEN: port 4513 from the profile"},
        {"zero", -1, "OPEN: profile Port 0 names no port"},
        {"big", -1, "OPEN: profile Port 65536 names no port"},
        {"mixed", -1, "OPEN: profile Port 23x names no port"},
        {"unknown", -1, "OPEN: profile Port nosuch names no port"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.section);
        stack.clear_calls();
        lib.clear_trace();
        // This is the one row that both opens and runs the login exchange, since its section names
        // no service. A verdict queued for another row would stay unread and be taken by a later
        // receive.
        if (std::string(row.section) == "rlogin") stack.answer_recv("\0"s);
        nl_open_request request{0, "PORTS.INI", row.section};
        const int16_t s = NL_OPENCOMS("far", "alice", 0, &request, 0, &err);
        const Lines lines = lib.trace_lines();
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[1], row.line);
        const bool named =
            std::string(row.section) == "name" || std::string(row.section) == "unknown";
        // "unknown" counts as a lookup too: the name is asked for once, and only the failed answer
        // ends the opening.
        EXPECT_EQ(stack.count("getservbyname"), named ? 1 : 0)
            << "only a service name is looked up, the default service never";
        if (row.port < 0) {
            EXPECT_EQ(s, NL_FAILED);
            EXPECT_EQ(stack.count("socket"), 0);
            char why[128];
            // The opening's failure is kept by the library and can be asked for afterwards, both
            // as a number and as a sentence.
            EXPECT_EQ(NL_GETFAILURE(why, sizeof why, nullptr), NL_EINVAL);
            EXPECT_STREQ(why, "read the profile: its Port names no port or service");
            continue;
        }
        ASSERT_GE(s, 0);
        EXPECT_EQ(port_of("connect"), row.port);
        close_logical(s);
        next_privport = 1023;
    }
}

TEST_F(SessionsOpenComs, RloginSuccessTracesEveryStepAndReadsTheVerdictAlone) {
    // The first byte is the zero verdict, and the ten after it arrive in the same answer. A
    // receive asking for more than one byte would swallow part of the prompt.
    stack.answer_recv("\0Password: "s);
    int16_t s = open_profile("rlogin");
    ASSERT_EQ(s, 0);
    // The order matters: the record is sent and the verdict read while the socket still blocks,
    // and only then is it made non-blocking.
    EXPECT_TRUE(lines_match(
        lib.trace_lines(),
        Lines{"OPEN: new connection", "OPEN: getservbyname worked"} + CONNECT_LINES +
            Lines{"OPEN: host far user alice", "OPEN: before send of 24 bytes to log 0 phys 3",
                  "OPEN: set log 0 phys 3 to be non-blocking",
                  "OPEN: complete return log 0 phys 3"}));
    ASSERT_EQ(stack.count("recv"), 1);
    for (const auto &call : stack.calls())
        if (call.op == "recv") {
            EXPECT_EQ(call.args[1], 1) << "the verdict is read alone";
        }
    EXPECT_EQ(err, -7);

    // What the server sent after its verdict is the caller's to read.
    char buffer[32];
    EXPECT_EQ(NL_READSOCKET(s, buffer, sizeof buffer, &err), 10);
    EXPECT_EQ(std::string(buffer, 10), "Password: ");
}

// No receive is queued, because service 2 is complete once connected; the slot comes back without
// a byte sent or read.
TEST_F(SessionsOpenComs, NonRloginServiceReturnsAtOnce) {
    int16_t s = open_profile("telnet");
    ASSERT_EQ(s, 0);
    EXPECT_TRUE(
        lines_match(lib.trace_lines(),
                    Lines{"OPEN: new connection", "OPEN: getservbyname worked"} + CONNECT_LINES +
                        Lines{"OPEN: non RLOGIN connection successful log 0  phys 3 service 2"}));
    EXPECT_EQ(stack.count("send") + stack.count("recv"), 0);
}

TEST_F(SessionsOpenComs, ExplicitPortStrings) {
    struct Row {
        const char *ports;
        long local;  // host order; -1: the search (first try 1023)
        long remote;
    };
    // A local part that comes to 0 starts the search, whether it is a word, "0" or empty. In "
    // 1023 513 9" the leading blanks end an empty first token, so 1023 becomes the remote port and
    // the rest is ignored. 70000 wraps to 70000 - 65536 = 4464. A tab does not end a token, so
    // "0\t1" is one token whose number stops at the 0.
    const Row rows[] = {
        {"reserved 2000", -1, 2000},
        {"ReSeRvEd 2000", -1, 2000},
        {"0 2000", -1, 2000},
        {"abc 2000", -1, 2000},
        {"1023 513", 1023, 513},
        {"  1023 513 9", -1, 1023},
        {"0", -1, 0},
        {"70000 2000", 4464, 2000},
        {"5000x 2000", 5000, 2000},
        {"0 telnet", -1, 23},
        {"0 70000", -1, 4464},
        {"0\t1 2000", -1, 2000},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.ports);
        stack.clear_calls();
        next_privport = 1023;
        int16_t s = open_explicit(row.ports);
        ASSERT_GE(s, 0);
        // An opening by port string is recorded as service 3 whatever the remote port, so even 513
        // brings no login exchange.
        EXPECT_EQ(slot_table[s].service, 3);
        EXPECT_EQ(port_of("bind"), row.local == -1 ? 1023 : row.local);
        // A successful search leaves the counter one below the port it took, 1023 to 1022. A local
        // port given by the caller leaves it alone.
        EXPECT_EQ(next_privport, row.local == -1 ? 1022 : 1023);
        EXPECT_EQ(port_of("connect"), row.remote);
        EXPECT_EQ(stack.sent(slot_table[s].phys), "");  // no login exchange
        EXPECT_TRUE(stack.nonblocking(slot_table[s].phys));
        close_logical(s);
    }
}

TEST_F(SessionsOpenComs, PortStringTraceLines) {
    ASSERT_EQ(open_explicit("Reserved telnet"), 0);
    // Slot 0 is given back so that the second opening can take it again, which the next line
    // checks.
    ASSERT_EQ(close_logical(0), 0);
    ASSERT_EQ(open_explicit("1023 2000"), 0);
    Lines lines = lib.trace_lines();
    Lines parse;
    // rfind with position 0 matches only at the start of the line, so this keeps the parser's
    // lines and drops the rest of both openings.
    for (const auto &line : lines)
        if (line.rfind("Parse", 0) == 0) parse.push_back(line);
    EXPECT_EQ(parse,
              (Lines{"ParseLocal: got reserved", "ParseLocal: set port no to 0",
                     "ParseRemote: got service name", "ParseRemote: set port no to 23",
                     "ParseLocal: set port no to 1023", "ParseRemote: set port no to 2000"}));
}

TEST(SessionsPortParse, NextTokenAndParseNumber) {
    struct TokenRow {
        const char *text;
        int16_t size;
        const char *token;
        const char *rest;
    };
    // Size 4 leaves room for three characters and the NUL, so "abcdef" is cut to "abc", yet the
    // cursor still passes the whole token and the run of blanks after it.
    const TokenRow tokens[] = {
        {"12 34", 32, "12", "34"}, {"abcdef  x", 4, "abc", "x"},
        {" 12", 32, "", "12"},     {"a\tb c", 32, "a\tb", "c"},
        {"", 32, "", ""},
    };
    for (const auto &row : tokens) {
        SCOPED_TRACE(row.text);
        char buffer[32];
        const char *cursor = row.text;
        EXPECT_EQ(next_token(buffer, row.size, &cursor), static_cast<int16_t>(strlen(row.token)));
        EXPECT_STREQ(buffer, row.token);
        EXPECT_STREQ(cursor, row.rest);
    }
    // With a null buffer the token is passed over and its length is given as 0, but the cursor
    // moves on as usual.
    const char *cursor = "skipped  next";
    EXPECT_EQ(next_token(nullptr, 32, &cursor), 0);
    EXPECT_STREQ(cursor, "next");

    struct NumberRow {
        std::string text;
        int16_t value;
    };
    // Values wrap to signed 16 bits, so 65535 reads as -1, which is the same port once taken as
    // unsigned. A sign must touch its digits. The last row shows that 32 characters are read at
    // most: 31 zeros and the "1", but not the "2".
    const NumberRow numbers[] = {
        {"513", 513},  {" \t-5", -5}, {"+7", 7},
        {"12ab", 12},  {"ab", 0},     {"70000", 4464},
        {"65535", -1}, {"- 5", 0},    {std::string(31, '0') + "12", 1},
    };
    for (const auto &row : numbers) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(parse_number(row.text.c_str()), row.value);
    }
}

// The failures after the ports are chosen: the slot goes back, the error word as each row says.
TEST_F(SessionsOpenComs, LoginExchangeFailures) {
    struct Row {
        const char *name;
        std::function<void(qtest::ScriptedStack &)> script;
        Lines lines;
        int16_t err_after;
    };
    const Lines before_send =
        Lines{"OPEN: host far user alice", "OPEN: before send of 24 bytes to log 0 phys 3"};
    // The error word changes only when a stack call failed with a number, as in the send and recv
    // error rows. A closed connection or a refusal is no failed call, so the marker stays.
    const Row rows[] = {
        {"send", [](auto &st) { st.answer("send", -1, NL_ECONNRESET); },
         before_send + Lines{"OPEN: send log 0 phys 3 len 24 failed error 54"} + close_lines(0, 3),
         NL_ECONNRESET},
        {"connection lost", [](auto &st) { st.answer("recv", 0); },
         before_send + Lines{"OPEN: Connection lost host far log 0 phys 3"} + close_lines(0, 3),
         -7},
        {"recv error", [](auto &st) { st.answer("recv", -1, NL_ETIMEDOUT); },
         before_send + Lines{"OPEN: recv from host far log 0 phys 3 errno 60"} + close_lines(0, 3),
         NL_ETIMEDOUT},
        {"refused",
         [](auto &st) {
             st.answer_recv("\x01");
             // The select answer reports one ready descriptor, with bit 3 set for phys 3; without
             // it the refusal text would not be read.
             st.answer_select(1, 1u << 3);
             st.answer_recv("Permission denied.");
         },
         before_send + Lines{"OPEN: Remote server error Permission denied."} + close_lines(0, 3),
         -7},
        {"refused without text",
         [](auto &st) {
             st.answer_recv("\x01");
             st.answer_select(1, 1u << 3);
             st.answer("recv", 0);
         },
         before_send + Lines{"OPEN: Remote server error "} + close_lines(0, 3), -7},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        row.script(stack);
        err = -7;
        EXPECT_EQ(open_profile("rlogin"), -3);
        Lines lines = lib.trace_lines();
        ASSERT_GE(lines.size(), 2u + CONNECT_LINES.size());
        // Drops the two lines before the connection and those of the connection itself, which
        // leaves the login exchange and the closing to compare.
        lines.erase(lines.begin(), lines.begin() + 2 + CONNECT_LINES.size());
        EXPECT_TRUE(lines_match(lines, row.lines));
        EXPECT_EQ(err, row.err_after);
        // MaxCons back at 16 and no open descriptor show that neither the slot nor the socket
        // leaked; a leak would also shift the "log 0 phys 3" expected by later rows.
        EXPECT_EQ(MaxCons, 16);
        EXPECT_EQ(stack.open_descriptors(), 0);
        lib.clear_trace();
        next_privport = 1023;
    }
}

// After a refusal the server's text is waited for at most two seconds on the stack's select;
// when none comes, or the wait fails, no blocking receive is made and the text is empty. A
// descriptor outside the select word is read non-blocking, between short pauses.
TEST_F(SessionsOpenComs, RefusalTextIsWaitedForAtMostTwoSeconds) {
    struct Row {
        const char *name;
        int16_t phys;
        std::function<void(qtest::ScriptedStack &)> script;
        std::string text;
        int receives;  // after the verdict's
    };
    const Row rows[] = {
        {"text in time", 3, [](auto &st) { st.answer_select(1, 1u << 3); }, "denied", 1},
        {"nothing in time", 3, [](auto &st) { st.answer_select(0, 0); }, "", 0},
        {"the wait fails", 3, [](auto &st) { st.answer("select", -1, NL_EINVAL); }, "", 0},
        {"outside the select word", 20,
         [](auto &st) {
             st.answer("recv", -1, NL_EWOULDBLOCK);
             st.answer("recv", -1, NL_EWOULDBLOCK);
         },
         "denied", 3},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // Fixes the descriptor the opening gets, so that a row can put it inside or outside the 16
        // bits of the select word.
        stack.answer("socket", row.phys);
        stack.answer_recv("\x01");
        row.script(stack);
        // Queued only where it is to be read: a receive made anyway would wait here forever.
        if (row.receives > 0) stack.answer_recv("denied");
        EXPECT_EQ(open_profile("rlogin"), -3);
        // Two closing lines follow the refusal line, which makes it the third from the end.
        EXPECT_EQ(lib.trace_lines()[lib.trace_lines().size() - 3],
                  "OPEN: Remote server error " + row.text);
        EXPECT_EQ(stack.count("recv"), 1 + row.receives);
        std::vector<std::vector<long>> waits;
        for (const auto &call : stack.calls())
            if (call.op == "select") waits.push_back(call.args);
        if (row.phys < 16) {
            // nfds is 3 + 1 = 4, bit 3 is the read word, and the timeout is 2 s and 0 us.
            // Comparing the whole list also proves that there was one wait and no retry.
            EXPECT_EQ(waits, (std::vector<std::vector<long>>{{4, 1 << 3, 0, 0, 2, 0}}));
        } else {
            const auto &calls = stack.calls();
            EXPECT_NE(
                std::find_if(calls.begin(), calls.end(),
                             [&](const qtest::StackCall &c) {
                                 return c.op == "fcntl" && c.args == std::vector<long>{20, 4, 4};
                             }),
                calls.end());
            // Here select watches no descriptor and serves as a 50 ms pause, one for each of the
            // three receives.
            EXPECT_EQ(waits, (std::vector<std::vector<long>>(3, {0, 0, 0, 0, 0, 50000})));
        }
        EXPECT_EQ(MaxCons, 16);
        stack.clear_calls();
        lib.clear_trace();
        next_privport = 1023;
    }
}

// A caller that gives no error word gets the same results; nothing is written through null.
TEST_F(SessionsOpenComs, FailuresWithoutAnErrorWord) {
    // The first opening meets two errors, the lookup's, which it survives, and the send's, which
    // ends it. The second meets the receive's.
    stack.answer("getservbyname", -1, NL_ENOENT);
    stack.answer("send", -1, NL_ECONNRESET);
    nl_open_request request{0, "TERM.INI", "rlogin"};
    EXPECT_EQ(NL_OPENCOMS("far", "alice", 0, &request, 0, nullptr), -3);
    stack.answer("recv", -1, NL_ETIMEDOUT);
    next_privport = 1023;
    EXPECT_EQ(NL_OPENCOMS("far", "alice", 0, &request, 0, nullptr), -3);
    EXPECT_EQ(MaxCons, 16);
}

TEST_F(SessionsOpenComs, UnresolvedHostPassesGetPrivportsResult) {
    nl_open_request request{0, "TERM.INI", "rlogin"};
    // The result is -2, not the -3 of a failed login exchange, so a caller can tell the two apart.
    // The service lookup comes first and has already succeeded.
    EXPECT_EQ(NL_OPENCOMS("nowhere", "alice", 0, &request, 0, &err), -2);
    EXPECT_TRUE(
        lines_match(lib.trace_lines(),
                    {"OPEN: new connection", "OPEN: getservbyname worked",
                     "name=nowhere alias=nowhere", "get_privport: gethostbyname fails name nowhere",
                     "OPEN: get_privport failed ret -2, exiting"}));
    EXPECT_EQ(err, -7);
}

// The name goes into the record twice: 1 + 250 + 250 + 11 = 512 bytes for a name of 249
// characters. One character more would need 514, and is refused before a socket is taken.
TEST_F(SessionsOpenComs, UserNameMustFitTheLoginRecord) {
    std::string longest(OPEN_MAX_USER, 'u');
    stack.answer_recv("\0"s);
    int16_t s = open_profile("rlogin", longest.c_str());
    ASSERT_EQ(s, 0);
    EXPECT_EQ(stack.sent(slot_table[s].phys).size(), 512u);
    close_logical(s);

    stack.clear_calls();
    lib.clear_trace();
    std::string too_long(OPEN_MAX_USER + 1, 'u');
    EXPECT_EQ(open_profile("rlogin", too_long.c_str()), -3);
    EXPECT_TRUE(lines_match(lib.trace_lines(),
                            {"OPEN: new connection", "OPEN: getservbyname worked",
                             "OPEN: user name of 250 characters too long, at most 249"}));
    EXPECT_EQ(stack.count("socket"), 0);
    EXPECT_EQ(MaxCons, 16);

    // Only rlogin sends the name: other services take any.
    EXPECT_EQ(open_profile("telnet", too_long.c_str()), 0);
}

}  // namespace
