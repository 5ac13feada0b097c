// TCP keepalive on sessions: the options a setting puts on the socket (scripted stack), and a peer
// that stops answering, behind a veth pair, found by the next read, receive or send.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "qnetlib.h"
#include "sockets/slots.h"
#include "stack/stack.h"
#include "support/elapsed.h"
#include "support/library_fixture.h"
#include "support/scripted_stack.h"
#include "support/sessions_servers.h"
#include "support/veth_pair.h"

namespace {

using qtest::ms_since;

using namespace std::string_literals;
using Clock = std::chrono::steady_clock;
using qtest::VethPair;

// The openers that set a session up, on the scripted stack with an accepting server.
struct Opener {
    const char *name;
    std::function<int16_t()> open;
};

const Opener OPENERS[] = {
    {"rlogin",
     [] {
         nl_open_request request{0, "TERM.INI", "rlogin"};
         int16_t err = 0;
         return NL_OPENCOMS("far", "alice", 0, &request, 0, &err);
     }},
    {"rexec",
     [] {
         char text[24] = "";
         return NL_REXEC("far", 512, "bob", "pw", "ls", 1, text, 0);
     }},
};

struct Scripted {
    Scripted() {
        lib.write_file("TERM.INI", "[rlogin]\n");
        stack.add_host("far", {10, 0, 0, 7});
        stack.answer_recv("\0"s);
    }
    qtest::Library lib;
    qtest::ScriptedStack stack;
};

// The setsockopt calls after TCP_NODELAY, as (level, option, value); the connect must come first.
std::vector<std::vector<long>> keepalive_calls(const qtest::ScriptedStack &stack) {
    std::vector<std::vector<long>> out;
    bool connected = false;
    for (const qtest::StackCall &call : stack.calls()) {
        if (call.op == "connect") connected = true;
        if (call.op != "setsockopt" || call.args[2] == STACK_TCP_NODELAY) continue;
        EXPECT_TRUE(connected) << "keepalive set before the connect";
        out.push_back({call.args[1], call.args[2], call.args[3]});
    }
    return out;
}

// Each setting gives probes after that long idle, at most four of them spread over as long
// again, and the same twice the setting for unacknowledged data (capped at the stack's 32767 s);
// 0 puts nothing on the socket.
TEST(SessionsKeepaliveScripted, SettingGivesTheProbesAndTheDataLimit) {
    struct Row {
        int32_t setting;
        long idle, interval, probes, user_timeout;
    };
    const Row rows[] = {
        {0, 0, 0, 0, 0},  {1, 1, 1, 1, 2},      {2, 2, 1, 2, 4},
        {7, 7, 1, 4, 14}, {60, 60, 15, 4, 120}, {32767, 32767, 8191, 4, 32767},
    };
    for (const Opener &opener : OPENERS) {
        for (const Row &row : rows) {
            SCOPED_TRACE(std::string(opener.name) + " " + std::to_string(row.setting));
            Scripted t;
            int16_t err = 0;
            ASSERT_EQ(NL_SETSESSIONOPTION(NL_OPT_KEEPALIVE, row.setting, &err), 0);
            const int16_t s = opener.open();
            ASSERT_EQ(s, 0);
            const auto calls = keepalive_calls(t.stack);
            if (row.setting == 0) {
                EXPECT_TRUE(calls.empty());
                EXPECT_FALSE(t.lib.trace_has("session_keepalive"));
                continue;
            }
            EXPECT_EQ(calls, (std::vector<std::vector<long>>{
                                 {STACK_SOL_SOCKET, STACK_SO_KEEPALIVE, 1},
                                 {STACK_IPPROTO_TCP, STACK_TCP_KEEPIDLE, row.idle},
                                 {STACK_IPPROTO_TCP, STACK_TCP_KEEPINTVL, row.interval},
                                 {STACK_IPPROTO_TCP, STACK_TCP_KEEPCNT, row.probes},
                                 {STACK_IPPROTO_TCP, STACK_TCP_USER_TIMEOUT, row.user_timeout},
                             }));
            EXPECT_TRUE(t.lib.trace_has(
                "session_keepalive: probes after " + std::to_string(row.idle) + " s idle, " +
                std::to_string(row.probes) + " of them " + std::to_string(row.interval) +
                " s apart, unacknowledged data given " + std::to_string(row.user_timeout) +
                " s log 0 phys 3\r\n"))
                << t.lib.trace_raw();
        }
    }
}

// A stack that refuses an option (an older kernel without a limit on unacknowledged data): the
// refusal is traced, the other options are set all the same and the session opens.
TEST(SessionsKeepaliveScripted, RefusedOptionIsTracedAndTheSessionOpens) {
    for (const Opener &opener : OPENERS) {
        SCOPED_TRACE(opener.name);
        Scripted t;
        t.stack.answer_by("setsockopt",
                          [](const qtest::StackCall &call) -> std::optional<qtest::StackAnswer> {
                              if (call.args[2] != STACK_TCP_USER_TIMEOUT) return std::nullopt;
                              qtest::StackAnswer refused;
                              refused.result = -1;
                              refused.error = NL_ENOPROTOOPT;
                              return refused;
                          });
        int16_t err = 0;
        ASSERT_EQ(NL_SETSESSIONOPTION(NL_OPT_KEEPALIVE, 60, &err), 0);
        EXPECT_EQ(opener.open(), 0);
        EXPECT_EQ(keepalive_calls(t.stack).size(), 5u);
        EXPECT_TRUE(
            t.lib.trace_has("session_keepalive: TCP_USER_TIMEOUT failed log 0 phys 3 errno 42\r\n"))
            << t.lib.trace_raw();
        EXPECT_FALSE(t.lib.trace_has("session_keepalive: probes after"));
    }
}

// ---- A dead peer behind a veth pair ----

// A listener of side B at its address; the port the kernel picked goes to port. -1 on failure.
int listen_in_b(const VethPair &link, uint16_t &port) {
    int fd = -1;
    link.run_in(VethPair::B, [&] {
        const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        inet_pton(AF_INET, VethPair::ADDRESS_B, &address.sin_addr);
        socklen_t length = sizeof address;
        if (s >= 0 && bind(s, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
            listen(s, 4) == 0 &&
            getsockname(s, reinterpret_cast<sockaddr *>(&address), &length) == 0) {
            port = ntohs(address.sin_port);
            fd = s;
        } else if (s >= 0) {
            close(s);
        }
    });
    return fd;
}

int accept_within(int listener, int ms) {
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return -1;
    return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

// From now on side B drops every packet, in and out, as a host that lost power would; ARP is
// left alone, so that side A learns of no unreachable host, only of silence.
bool silence_side_b(const VethPair &link) {
    bool done = false;
    link.run_in(VethPair::B, [&] {
        done = std::system(
                   "nft 'add table inet qnetlib_test; "
                   "add chain inet qnetlib_test in { type filter hook input priority 0; "
                   "policy drop; }; "
                   "add chain inet qnetlib_test out { type filter hook output priority 0; "
                   "policy drop; }' >/dev/null 2>&1") == 0;
    });
    return done;
}

// With keepalive 2 s, a peer that stops answering fails the next NL_READSOCKET and NL_RECV of an
// idle session, and the next NL_SEND of one whose data goes unacknowledged, each with
// NL_ETIMEDOUT, after NL_SELECT reported it readable; all within 10 s of the silence.
TEST(SessionsKeepalive, SilentPeerFailsTheNextCallWithTimedOut) {
    VethPair link;
    if (!link.ready()) GTEST_SKIP() << link.why();
    if (std::system("command -v nft >/dev/null 2>&1") != 0) GTEST_SKIP() << "no nft (nftables)";
    qtest::Library lib;
    uint16_t port = 0;
    const int listener = listen_in_b(link, port);
    ASSERT_GE(listener, 0);
    int16_t err = 0;
    ASSERT_EQ(NL_SETSESSIONOPTION(NL_OPT_KEEPALIVE, 2, &err), 0);

    // Three sessions from side A: one to read, one to receive on, one to send on.
    constexpr int SESSIONS = 3;
    const std::string ports = "0 " + std::to_string(port);
    int16_t s[SESSIONS];
    int peer[SESSIONS];
    for (int i = 0; i < SESSIONS; ++i) {
        ASSERT_TRUE(link.run_in(VethPair::A, [&] {
            nl_open_request request{0, nullptr, ports.c_str()};
            s[i] = NL_OPENCOMS(VethPair::ADDRESS_B, "", 0, &request, 0, &err);
        }));
        ASSERT_GE(s[i], 0) << lib.trace_raw();
        peer[i] = accept_within(listener, qtest::SESSION_TIMEOUT_MS);
        ASSERT_GE(peer[i], 0);
        ASSERT_EQ(send(peer[i], "hello", 5, MSG_NOSIGNAL), 5);
        EXPECT_EQ(qtest::read_session(s[i], "hello"), "hello");
    }

    ASSERT_TRUE(silence_side_b(link));
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(NL_SEND(s[2], "lost", 4, 0, &err), 4) << "error " << err;
    uint16_t waiting = (1u << SESSIONS) - 1;
    while (waiting != 0 && ms_since(start) < 10000) {
        const long left = 10000 - ms_since(start);
        nl_fd_set readable{};
        for (int i = 0; i < SESSIONS; ++i)
            if (waiting & (1u << i)) readable.fds_bits[0] |= static_cast<uint16_t>(1u << s[i]);
        nl_timeval timeout{static_cast<int32_t>(left / 1000),
                           static_cast<int32_t>((left % 1000) * 1000)};
        ASSERT_GE(NL_SELECT(16, &readable, nullptr, nullptr, &timeout, &err), 0);
        for (int i = 0; i < SESSIONS; ++i) {
            if (!(waiting & (1u << i)) || !(readable.fds_bits[0] & (1u << s[i]))) continue;
            waiting = static_cast<uint16_t>(waiting & ~(1u << i));
            RecordProperty("session_" + std::to_string(i) + "_ms",
                           static_cast<int>(ms_since(start)));
        }
    }
    EXPECT_EQ(waiting, 0) << "sessions still not readable 10 s after the peer fell silent";

    char buffer[16];
    err = 0;
    EXPECT_EQ(NL_READSOCKET(s[0], buffer, sizeof buffer, &err), -1);
    EXPECT_EQ(err, NL_ETIMEDOUT);
    err = 0;
    EXPECT_EQ(NL_RECV(s[1], buffer, sizeof buffer, 0, &err), -1);
    EXPECT_EQ(err, NL_ETIMEDOUT);
    err = 0;
    EXPECT_EQ(NL_SEND(s[2], "more", 4, 0, &err), -1);
    EXPECT_EQ(err, NL_ETIMEDOUT);

    for (int i = 0; i < SESSIONS; ++i) {
        NL_CLOSESOCKET(s[i], &err);
        close(peer[i]);
    }
    close(listener);
}

}  // namespace
