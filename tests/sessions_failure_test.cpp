// Why an opening or lookup failed: NL_GETFAILURE after each failing step on the scripted stack,
// its record per thread, and NL_STRERROR's words.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "qnetlib.h"
#include "sessions/sessions.h"
#include "sockets/slots.h"
#include "support/library_fixture.h"
#include "support/scripted_stack.h"
#include "support/sessions_expect.h"

namespace {

using qtest::Failure;
using qtest::last_failure;

class SessionsFailure : public ::testing::Test {
  public:
    // The [rlogin] section is left empty and still opens port 513, while [telnet] needs
    // NetworkService=2 to reach port 23. The second host is registered under its own address, for
    // the failure line that has no separate name to show. Clearing the trace last leaves each test
    // with its own lines only.
    SessionsFailure() {
        lib.write_file("TERM.INI", "[rlogin]\n[telnet]\nNetworkService=2\n");
        stack.add_host("far", {10, 0, 0, 7});
        stack.add_host("10.0.0.8", {10, 0, 0, 8});
        lib.clear_trace();
    }
    // next_privport is a global that outlives the fixture, so it goes back to 1023 for the next
    // test, whose expected lines may name that port.
    ~SessionsFailure() override { next_privport = 1023; }

    // With a profile, spec is the section to look up in it; with a null profile, spec is itself
    // the port pair, local then remote, so "0 23" means remote port 23.
    int16_t open(const char *profile, const char *spec, const char *host = "far") {
        nl_open_request request{0, profile, spec};
        return NL_OPENCOMS(host, "alice", 0, &request, 0, &err);
    }

    qtest::Library lib;
    qtest::ScriptedStack stack;
    int16_t err = -7;
};

// Scripts a refusal in the order an opener meets it: the verdict byte 1, a select that reports one
// ready descriptor (bit 3, mask 8), then the server's text. The two recv answers are handed out in
// the order queued here, so swapping them would make the text the verdict.
void refuse_with(qtest::ScriptedStack &st, const char *text) {
    st.answer_recv("\x01");
    st.answer_select(1, 1u << 3);
    st.answer_recv(text);
}

// Each step that can fail names itself, the host and port where it has them, and the reason; the
// result, error word and trace stay what they are without the record.
TEST_F(SessionsFailure, EachFailedStepIsNamed) {
    // The script queues the stack's answers, then the call runs the step that meets them; number
    // and line are what the record must hold afterwards.
    struct Row {
        const char *name;
        std::function<void(qtest::ScriptedStack &)> script;
        std::function<int16_t(SessionsFailure &)> call;
        int16_t number;
        std::string line;
    };
    const auto rlogin = [](SessionsFailure &t) { return t.open("TERM.INI", "rlogin"); };
    const auto rexec = [](SessionsFailure &) {
        // The buffer dies with the lambda, which does no harm: the tests read the reason from the
        // library's record, not from here.
        char text[24] = "";
        return NL_REXEC("far", 512, "alice", "secret", "ls", 1, text, 0);
    };
    // For rows that fail without a scripted answer, because the host is unknown or the arguments
    // are refused.
    const auto none = [](qtest::ScriptedStack &) {};
    // Rows follow the order of an opening: look up, socket, bind, connect, send, verdict. A recv
    // of 0 in place of the verdict counts as NL_ECONNRESET but has its own words. In a refusal the
    // server's line end is dropped and a control byte is written out, so 0x1b appears as \x1B.
    const Row rows[] = {
        {"name not resolved", none, [](auto &t) { return t.open(nullptr, "0 23", "nowhere"); },
         NL_HOST_NOT_FOUND, "look up nowhere: host not found"},
        {"socket", [](auto &st) { st.answer("socket", -1, NL_EMFILE); }, rlogin, NL_EMFILE,
         "create a socket: too many open files"},
        {"explicit bind", [](auto &st) { st.answer("bind", -1, NL_EADDRINUSE); },
         [](auto &t) { return t.open(nullptr, "1023 513"); }, NL_EADDRINUSE,
         "bind port 1023: address already in use"},
        {"search bind", [](auto &st) { st.answer("bind", -1, NL_EINVAL); }, rlogin, NL_EINVAL,
         "bind port 1023: invalid argument"},
        {"connect refused", [](auto &st) { st.answer("connect", -1, NL_ECONNREFUSED); }, rlogin,
         NL_ECONNREFUSED, "connect to far (10.0.0.7) port 513: connection refused"},
        {"connect to an address", [](auto &st) { st.answer("connect", -1, NL_ETIMEDOUT); },
         [](auto &t) { return t.open("TERM.INI", "telnet", "10.0.0.8"); }, NL_ETIMEDOUT,
         "connect to 10.0.0.8 port 23: connection timed out"},
        {"login send", [](auto &st) { st.answer("send", -1, NL_EPIPE); }, rlogin, NL_EPIPE,
         "send the login request to far port 513: broken pipe"},
        {"login connection lost", [](auto &st) { st.answer("recv", 0); }, rlogin, NL_ECONNRESET,
         "read the login verdict from far port 513: connection closed before the answer"},
        {"login verdict receive", [](auto &st) { st.answer("recv", -1, NL_ECONNRESET); }, rlogin,
         NL_ECONNRESET, "read the login verdict from far port 513: connection reset by peer"},
        {"login refused", [](auto &st) { refuse_with(st, "Permission denied.\r\n"); }, rlogin,
         NL_EACCES, "login at far port 513: refused by the server: Permission denied."},
        {"login refused, hostile text", [](auto &st) { refuse_with(st, "\x1b[2Jgo\n"); }, rlogin,
         NL_EACCES, "login at far port 513: refused by the server: \\x1B[2Jgo"},
        {"login refused without text",
         [](auto &st) {
             // Here the connection ends after the verdict, not before it, so this is still a
             // refusal with NL_EACCES; with no text to quote, the line stops without a second
             // colon.
             st.answer_recv("\x01");
             st.answer_select(1, 1u << 3);
             st.answer("recv", 0);
         },
         rlogin, NL_EACCES, "login at far port 513: refused by the server"},
        {"no request", none,
         [](auto &t) { return NL_OPENCOMS("far", "alice", 0, nullptr, 0, &t.err); }, NL_EINVAL,
         "open: no request record"},
        {"rexec refused", [](auto &st) { refuse_with(st, "Login incorrect."); }, rexec, NL_EACCES,
         "rexec at far port 512: refused by the server: Login incorrect."},
        {"rexec verdict receive", [](auto &st) { st.answer("recv", -1, NL_ETIMEDOUT); }, rexec,
         NL_ETIMEDOUT, "read the rexec verdict from far port 512: connection timed out"},
        {"rexec request too long", none,
         [](auto &) {
             // The command alone is 200 characters, so the request cannot be built, whatever the
             // user and password add.
             const std::string command(200, 'c');
             return NL_REXEC("far", 512, "alice", "secret", command.c_str(), 1, nullptr, 0);
         },
         NL_EMSGSIZE, "build the rexec request: user, password and command together too long"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        row.script(stack);
        err = -7;
        EXPECT_LT(row.call(*this), 0);
        // Taken before the record is read, so the comparison below shows whether reading it added
        // anything to the trace.
        const std::string trace = lib.trace_raw();
        const Failure f = last_failure();
        EXPECT_EQ(f.number, row.number);
        EXPECT_EQ(f.line, row.line);
        EXPECT_EQ(lib.trace_raw(), trace) << "NL_GETFAILURE writes no trace line";
        // A failed call must leave this count as it found it, or the rows after it would start
        // from a different state.
        EXPECT_EQ(MaxCons, 16);
        lib.clear_trace();
        // All rows share one fixture, and an opening may move this on; the "search bind" row
        // expects its search to start at 1023.
        next_privport = 1023;
    }
}

// A call that works clears what an earlier one left; so does each lookup, for itself.
TEST_F(SessionsFailure, WorkingCallClearsTheRecord) {
    // The scripted refusal serves one connect only, so the same opening succeeds the second time.
    stack.answer("connect", -1, NL_ECONNREFUSED);
    ASSERT_LT(open(nullptr, "0 23"), 0);
    ASSERT_EQ(last_failure().number, NL_ECONNREFUSED);

    const int16_t s = open(nullptr, "0 23");
    ASSERT_GE(s, 0);
    EXPECT_EQ(last_failure().number, 0);
    EXPECT_EQ(last_failure().line, "");
    NL_CLOSESOCKET(s, &err);

    ASSERT_EQ(NL_GETHOSTBYNAME("nowhere", &err), nullptr);
    EXPECT_EQ(last_failure().number, NL_HOST_NOT_FOUND);
    EXPECT_EQ(last_failure().line, "look up nowhere: host not found");
    const char address[4] = {10, 9, 8, 7};
    ASSERT_EQ(NL_GETHOSTBYADDR(address, 4, NL_AF_INET, &err), nullptr);
    // Only the start of the line is compared: it must show the four bytes as a dotted address, and
    // the reason after it is left open.
    EXPECT_EQ(last_failure().line.rfind("look up address 10.9.8.7: ", 0), 0u)
        << last_failure().line;
    ASSERT_NE(NL_GETHOSTBYNAME("far", &err), nullptr);
    EXPECT_EQ(last_failure().number, 0);
    EXPECT_EQ(last_failure().line, "");
}

// The line is cut to the buffer; a missing buffer is refused.
TEST_F(SessionsFailure, LineIsCutToTheBuffer) {
    ASSERT_EQ(NL_GETHOSTBYNAME("nowhere", &err), nullptr);
    struct Row {
        int16_t size;
        const char *text;
    };
    // The size includes the terminator: 8 leaves room for the seven characters of "look up", 1 for
    // the terminator alone, and 40 holds the whole line of 31. Cutting the text does not change
    // the number returned.
    const Row rows[] = {{1, ""}, {8, "look up"}, {40, "look up nowhere: host not found"}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.size);
        char buf[40];
        std::memset(buf, 'x', sizeof buf);
        EXPECT_EQ(NL_GETFAILURE(buf, row.size, &err), NL_HOST_NOT_FOUND);
        EXPECT_STREQ(buf, row.text);
    }
    char buf[4];
    // A null buffer, a zero size and a negative size are each refused with -1, although a failure
    // is on record.
    for (const auto &[b, size] : {std::pair<char *, int16_t>{nullptr, 4}, {buf, 0}, {buf, -1}}) {
        err = 0;
        EXPECT_EQ(NL_GETFAILURE(b, size, &err), -1);
        EXPECT_EQ(err, NL_EINVAL);
    }
    // The error word may be null too, even when the call has an error to report.
    EXPECT_EQ(NL_GETFAILURE(nullptr, 1, nullptr), -1);
}

// Each thread learns about its own calls only.
TEST_F(SessionsFailure, RecordBelongsToTheCallingThread) {
    ASSERT_EQ(NL_GETHOSTBYNAME("nowhere", &err), nullptr);
    Failure before{}, after{};
    // The new thread reads first, while the main thread's failure is still on record, and must
    // find nothing; then it makes a failure of its own.
    std::thread other([&] {
        before = last_failure();
        int16_t e = 0;
        NL_GETHOSTBYNAME("elsewhere", &e);
        after = last_failure();
    });
    // The join must come before the checks, since the thread writes both variables.
    other.join();
    EXPECT_EQ(before.number, 0);
    EXPECT_EQ(before.line, "");
    EXPECT_EQ(after.line, "look up elsewhere: host not found");
    EXPECT_EQ(last_failure().line, "look up nowhere: host not found");
}

// A missing profile file means rlogin: the trace says so, and so does a failure that follows.
TEST_F(SessionsFailure, MissingProfileFileIsTold) {
    stack.answer("connect", -1, NL_ECONNREFUSED);
    // Telnet is asked for, yet port 513 in the failure line shows that rlogin was used.
    EXPECT_LT(open("SESSION.INI", "telnet"), 0);
    EXPECT_NE(lib.trace_raw().find("OPEN: profile file SESSION.INI not found, service 1 (rlogin) "
                                   "by default\r\n"),
              std::string::npos)
        << lib.trace_raw();
    EXPECT_EQ(last_failure().line,
              "connect to far (10.0.0.7) port 513: connection refused (profile file SESSION.INI "
              "not found, so rlogin)");

    // A file that is there, whatever its sections, draws no such line.
    lib.clear_trace();
    stack.answer("connect", -1, NL_ECONNREFUSED);
    // The section is missing here but the file is not: the opening still goes to port 513, without
    // the note about the profile.
    EXPECT_LT(open("TERM.INI", "nosection"), 0);
    EXPECT_EQ(lib.trace_raw().find("not found"), std::string::npos) << lib.trace_raw();
    EXPECT_EQ(last_failure().line, "connect to far (10.0.0.7) port 513: connection refused");
}

// A QNETLIB_SERVICES that names no readable file is told when a service lookup misses.
TEST_F(SessionsFailure, UnreadableServicesFileIsTraced) {
    struct Row {
        const char *value;
        bool told;
    };
    const std::string readable = lib.path("TERM.INI");
    // "/" exists but is a directory, so it counts as unreadable. TERM.INI is no services file, but
    // it can be read, and that is enough to keep the line out.
    const Row rows[] = {{"/nonexistent/services", true}, {"/", true}, {readable.c_str(), false}};
    // Without this the lookup of "login" would succeed and the services file would not be
    // reported.
    stack.remove_service("login");
    for (const Row &row : rows) {
        SCOPED_TRACE(row.value);
        setenv("QNETLIB_SERVICES", row.value, 1);
        lib.clear_trace();
        const int16_t s = open("TERM.INI", "rlogin");
        // The variable belongs to the whole process, so it is removed straight after the opening,
        // before any check.
        unsetenv("QNETLIB_SERVICES");
        const std::string line =
            "OPEN: services file " + std::string(row.value) + " of QNETLIB_SERVICES cannot be read";
        EXPECT_EQ(lib.trace_raw().find(line) != std::string::npos, row.told) << lib.trace_raw();
        // Whether the opening succeeds is not tested here; a session that did open is closed so
        // that it does not carry over into the next row.
        if (s >= 0) NL_CLOSESOCKET(s, &err);
        next_privport = 1023;
    }
}

// The words of every kind of number the library writes, and of numbers it never writes.
TEST(ErrorTexts, EveryNumberHasWords) {
    struct Row {
        int16_t number;
        const char *text;
    };
    // Lookup failures and socket errors share one function, so their numbers must not overlap. A
    // number without words is printed in the fallback text, down to the smallest int16_t.
    const Row rows[] = {
        {NL_ECONNREFUSED, "connection refused"},
        {NL_ETIMEDOUT, "connection timed out"},
        {NL_EACCES, "permission denied"},
        {NL_EWOULDBLOCK, "operation would block"},
        {NL_ENOPROTOOPT, "protocol not available"},
        {NL_EINVAL, "invalid argument"},
        {NL_EHOSTUNREACH, "no route to host"},
        {NL_HOST_NOT_FOUND, "host not found"},
        {NL_TRY_AGAIN, "name server not answering, try again"},
        {NL_NO_RECOVERY, "name server failure"},
        {NL_NO_DATA, "host has no address"},
        {0, "unknown error 0"},
        {111, "unknown error 111"},  // Linux's ECONNREFUSED is no number of the library
        {-32768, "unknown error -32768"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.number);
        EXPECT_STREQ(NL_STRERROR(row.number), row.text);
    }
    // Every number the header names has words of its own.
    for (int16_t n = 1; n <= NL_EHOSTUNREACH; ++n) {
        const std::string text = NL_STRERROR(n);
        // These six are passed over, so the test says nothing about their text.
        if (n == 15 || n == 18 || n == 26 || n == 31 || n == 33 || n == 59) continue;
        // Searching back from position 0 can match only at the start, so this rejects the fallback
        // "unknown error N" alone.
        EXPECT_EQ(text.rfind("unknown", 0), std::string::npos) << n;
    }
}

}  // namespace
