// The reply limit on the rlogin and rexec verdicts: how the wait is made on the scripted stack, and
// on loopback a server that takes the request and says nothing, with the limit and without it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "qnetlib.h"
#include "sockets/slots.h"
#include "support/elapsed.h"
#include "support/library_fixture.h"
#include "support/scripted_stack.h"
#include "support/sessions_servers.h"
#include "support/sessions_expect.h"

namespace {

using qtest::Failure;
using qtest::last_failure;

using qtest::ms_since;

using namespace std::string_literals;
using Clock = std::chrono::steady_clock;
using qtest::LoopbackServer;
using qtest::ServerConnection;

const char LOOPBACK[] = "127.0.0.1";

// The two openers that wait for a verdict, against a server on loopback at `port`; both requests
// are four NUL-ended fields.
struct Opener {
    const char *name;
    std::function<int16_t(uint16_t port, int16_t *err)> open;
    const char *verdict_step;  // as NL_GETFAILURE names it
    const char *lost_line;     // the trace line of a server that closed instead, up to "log"
};

int16_t open_rlogin(uint16_t port, int16_t *err) {
    qtest::ServicePorts ports({{"login", port}});
    nl_open_request request{0, "TERM.INI", "rlogin"};
    return NL_OPENCOMS(LOOPBACK, "alice", 0, &request, 0, err);
}

int16_t open_rexec(uint16_t port, int16_t * /*err*/) {
    char text[24] = "";
    return NL_REXEC(LOOPBACK, static_cast<int16_t>(port), "bob", "pw", "ls", 1, text, 0);
}

const Opener OPENERS[] = {
    {"rlogin", open_rlogin, "read the login verdict from",
     "OPEN: Connection lost host 127.0.0.1 log "},
    {"rexec", open_rexec, "read the rexec verdict from",
     "rexec: Connection lost host 127.0.0.1 log "},
};

class SessionsReplyLimit : public ::testing::Test {
  protected:
    SessionsReplyLimit() { lib.write_file("TERM.INI", "[rlogin]\n"); }

    qtest::Library lib;
    int16_t err = -7;
};

// A server that reads the request and answers nothing: with a limit of 1000 ms the opening
// ends after it, the verdict step named with NL_ETIMEDOUT and the slot free again.
TEST_F(SessionsReplyLimit, SilentServerEndsTheOpeningAtTheLimit) {
    for (const Opener &opener : OPENERS) {
        SCOPED_TRACE(opener.name);
        lib.clear_trace();
        LoopbackServer server([](ServerConnection &c) {
            c.read_nul_fields(4);
            c.wait_closed();
        });
        ASSERT_EQ(NL_SETSESSIONOPTION(NL_OPT_REPLY_TIMEOUT, 1000, &err), 0);
        const Clock::time_point start = Clock::now();
        EXPECT_EQ(opener.open(server.port(), &err), NL_FAILED);
        const long took = ms_since(start);
        EXPECT_GE(took, 990);
        EXPECT_LT(took, 1500);
        RecordProperty(std::string(opener.name) + "_ms", static_cast<int>(took));

        const Failure failure = last_failure();
        EXPECT_EQ(failure.number, NL_ETIMEDOUT);
        EXPECT_EQ(failure.line, std::string(opener.verdict_step) + " 127.0.0.1 port " +
                                    std::to_string(server.port()) + ": no answer within 1000 ms");
        EXPECT_TRUE(
            lib.trace_has("wait_for_verdict: no verdict from host 127.0.0.1 within "
                          "1000 ms log 0 phys "))
            << lib.trace_raw();
        EXPECT_EQ(err, -7) << "a lost verdict leaves the error word alone";
        EXPECT_EQ(MaxCons, 16);
        server.join();
        EXPECT_TRUE(server.accepted());
    }
}

// Without the limit the opening waits as long as the server is silent, and ends only when the
// server closes, as a lost connection.
TEST_F(SessionsReplyLimit, WithoutTheLimitTheOpeningWaitsForTheServer) {
    for (const Opener &opener : OPENERS) {
        SCOPED_TRACE(opener.name);
        lib.clear_trace();
        std::atomic<bool> release{false};
        LoopbackServer server([&](ServerConnection &c) {
            c.read_nul_fields(4);
            const Clock::time_point start = Clock::now();
            while (!release && ms_since(start) < qtest::SESSION_TIMEOUT_MS)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        });
        std::atomic<bool> done{false};
        int16_t result = 0;
        std::thread opening([&] {
            result = opener.open(server.port(), &err);
            done = true;
        });
        std::this_thread::sleep_for(std::chrono::seconds(2));
        EXPECT_FALSE(done) << "the opening gave up on a server that may still answer";
        release = true;
        opening.join();
        server.join();
        EXPECT_EQ(result, NL_FAILED);
        EXPECT_TRUE(lib.trace_has(opener.lost_line)) << lib.trace_raw();
        EXPECT_FALSE(lib.trace_has("wait_for_verdict"));
        EXPECT_EQ(MaxCons, 16);
    }
}

// With a limit the verdict is waited for in select, for what is left of the limit, and read
// without blocking; a receive that finds nothing after all waits again, and one that fails is
// the receive failure it is without the limit. Without one, the receive blocks as it always did.
TEST(SessionsReplyLimitScripted, TheVerdictIsWaitedForThenReadWithoutBlocking) {
    struct Row {
        const char *name;
        uint32_t limit_ms;
        std::function<void(qtest::ScriptedStack &)> script;
        int16_t result;
        int selects;
        std::string line;  // a line the trace must hold
    };
    const Row rows[] = {
        {"no limit", 0, [](auto &st) { st.answer_recv("\0"s); }, 0, 0,
         "OPEN: complete return log 0 phys 3"},
        {"verdict in time", 60000,
         [](auto &st) {
             st.answer_select(1, 1u << 3);
             st.answer_recv("\0"s);
         },
         0, 1, "OPEN: complete return log 0 phys 3"},
        {"ready but nothing to read", 60000,
         [](auto &st) {
             st.answer_select(1, 1u << 3);
             st.answer("recv", -1, NL_EWOULDBLOCK);
             st.answer_select(1, 1u << 3);
             st.answer_recv("\0"s);
         },
         0, 2, "OPEN: complete return log 0 phys 3"},
        {"receive fails", 60000,
         [](auto &st) {
             st.answer_select(1, 1u << 3);
             st.answer("recv", -1, NL_ECONNRESET);
         },
         NL_FAILED, 1, "OPEN: recv from host far log 0 phys 3 errno 54"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        qtest::Library lib;
        lib.write_file("TERM.INI", "[rlogin]\n");
        qtest::ScriptedStack stack;
        stack.add_host("far", {10, 0, 0, 7});
        int16_t err = 0;
        ASSERT_EQ(
            NL_SETSESSIONOPTION(NL_OPT_REPLY_TIMEOUT, static_cast<int32_t>(row.limit_ms), &err), 0);
        row.script(stack);
        nl_open_request request{0, "TERM.INI", "rlogin"};
        EXPECT_EQ(NL_OPENCOMS("far", "alice", 0, &request, 0, &err), row.result);
        EXPECT_TRUE(lib.trace_has(row.line + "\r\n")) << lib.trace_raw();

        int selects = 0;
        for (const qtest::StackCall &call : stack.calls()) {
            if (call.op == "select") {
                ++selects;
                // nfds, the read word, no write or exception word, at most the limit.
                EXPECT_EQ(call.args[0], 4);
                EXPECT_EQ(call.args[1], 1 << 3);
                EXPECT_EQ(call.args[2], 0);
                EXPECT_EQ(call.args[3], 0);
                const long wait_us = call.args[4] * 1000000 + call.args[5];
                EXPECT_LE(wait_us, row.limit_ms * 1000L);
                EXPECT_GE(wait_us, row.limit_ms * 1000L - 10000000L);
            }
            if (call.op == "recv") {
                EXPECT_EQ(call.args[1], 1) << "the verdict is read alone";
                EXPECT_EQ(call.args[2], row.limit_ms != 0 ? STACK_MSG_DONTWAIT : 0);
            }
        }
        EXPECT_EQ(selects, row.selects);
        if (row.result >= 0) NL_CLOSESOCKET(row.result, &err);
    }
}

}  // namespace
