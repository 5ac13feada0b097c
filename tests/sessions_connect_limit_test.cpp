// The connect time limit (NL_OPT_CONNECT_TIMEOUT): what reaches the stack on the scripted one; on
// loopback, a listener whose accept queue is full, so that the kernel drops the SYNs, ends an
// opening with the limit, and holds it for the kernel's retries without.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "frame/failure.h"
#include "qnetlib.h"
#include "sessions/sessions.h"
#include "sockets/slots.h"
#include "stack/stack.h"
#include "support/child_process.h"
#include "support/elapsed.h"
#include "support/library_fixture.h"
#include "support/loopback.h"
#include "support/loopback_ipv6.h"
#include "support/scripted_stack.h"
#include "support/sessions_expect.h"
#include "support/private_mounts.h"

namespace {

using qtest::Failure;
using qtest::last_failure;

using qtest::first_address;

using qtest::ms_since;

using namespace std::string_literals;
using Clock = std::chrono::steady_clock;
using qtest::close_lines;
using qtest::Lines;
using qtest::lines_match;
using qtest::operator+;

const uint16_t REMOTE = htons(513);

void set_option(int16_t option, int32_t value) {
    int16_t err = 0;
    ASSERT_EQ(NL_SETSESSIONOPTION(option, value, &err), 0);
}

// ---- On the scripted stack ----

class ConnectLimitScripted : public ::testing::Test {
  protected:
    ConnectLimitScripted() {
        stack.add_host("far", {10, 0, 0, 7});
        stack.add_host_addresses("far", {"2001:db8::7", "10.0.0.7"});
        lib.clear_trace();
    }
    ~ConnectLimitScripted() override { next_privport = 1023; }

    // The connects as recorded: op, then family, port and limit where the op has them.
    std::vector<std::string> connects() const {
        std::vector<std::string> out;
        for (const auto &call : stack.calls()) {
            if (call.op == "connect") out.push_back("connect " + std::to_string(call.args[1]));
            if (call.op == "connect_address") {
                out.push_back("connect_address " + call.data + " " +
                              std::to_string(ntohs(static_cast<uint16_t>(call.args[2]))) + " " +
                              std::to_string(call.args[3]) + " ms");
            }
        }
        return out;
    }

    qtest::Library lib;
    qtest::ScriptedStack stack;
};

// The original connect stays without a limit; with one, the connect that gives up takes its
// place on the same address, and with NL_AF_ANY each address's connect has the limit.
TEST_F(ConnectLimitScripted, LimitReachesEachConnect) {
    struct Row {
        const char *name;
        int32_t limit;
        bool any_family;
        std::vector<std::string> connects;
    };
    const std::string remote = std::to_string(REMOTE);
    const Row rows[] = {
        {"no limit", 0, false, {"connect " + remote}},
        {"limit", 500, false, {"connect_address 10.0.0.7 513 500 ms"}},
        {"limit, any family",
         1500,
         true,
         {"connect_address 2001:db8::7 513 1500 ms", "connect_address 10.0.0.7 513 1500 ms"}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        stack.clear_calls();
        set_option(NL_OPT_CONNECT_TIMEOUT, row.limit);
        set_option(NL_OPT_ADDRESS_FAMILY, row.any_family ? NL_AF_ANY : NL_AF_INET4);
        if (row.any_family) stack.answer("connect_address", -1, NL_ETIMEDOUT);
        const int16_t s = get_privport("far", 0, REMOTE);
        ASSERT_GE(s, 0);
        EXPECT_EQ(connects(), row.connects);
        close_logical(s);
    }
}

// A connect that runs out of time fails as a refused one does, with error 60.
TEST_F(ConnectLimitScripted, TimedOutConnectFailsAsAFailedOne) {
    set_option(NL_OPT_CONNECT_TIMEOUT, 500);
    lib.clear_trace();
    failure_begin();
    stack.answer("connect_address", -1, NL_ETIMEDOUT);
    EXPECT_EQ(get_privport("far", 0, REMOTE), NL_FAILED);
    const Lines expected =
        Lines{"name=far alias=far",       "get_privport: gethostbyname worked name far ",
              "get_privport: local ip 0", "get_privport: any local port start 1023",
              "name=far alias=far",       "get_privport: connect failed log 0 phys 3 errno 60"} +
        close_lines(0, 3);
    EXPECT_TRUE(lines_match(lib.trace_lines(), expected));
    const Failure failure = last_failure();
    EXPECT_EQ(failure.number, NL_ETIMEDOUT);
    EXPECT_EQ(failure.line, "connect to far (10.0.0.7) port 513: connection timed out");
    EXPECT_EQ(MaxCons, SLOT_COUNT);
    EXPECT_EQ(stack.open_descriptors(), 0);
}

// ---- On loopback ----

// A listener on 127.0.0.1 at the port given (host order); -1 when the port is taken.
int listen_on_ipv4_at(uint16_t port, int backlog) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        listen(fd, backlog) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

// A loopback listener whose accept queue is full: backlog 0 with one connection left unaccepted,
// so that the kernel drops every further SYN and a connect there waits for its retries.
class FullQueue {
  public:
    // On 127.0.0.1 or ::1, at a port the kernel picks.
    explicit FullQueue(bool ipv6 = false) {
        listener_ =
            ipv6 ? qtest::listen_on_ipv6_loopback(0, port) : qtest::listen_on_loopback(0, port);
        if (listener_ < 0) {
            problem = "no listener";
            return;
        }
        filler_ = connect_to(ipv6);
        if (!connected_within(filler_, 2000)) problem = "the first connection was not queued";
        // A connect more must now hang: the kernel drops SYNs to a full queue.
        const int probe = connect_to(ipv6);
        if (problem.empty() && connected_within(probe, 300)) {
            problem = "the kernel answers SYNs to a full accept queue";
        }
        if (probe >= 0) close(probe);
    }
    ~FullQueue() {
        if (filler_ >= 0) close(filler_);
        if (listener_ >= 0) close(listener_);
    }
    FullQueue(const FullQueue &) = delete;
    FullQueue &operator=(const FullQueue &) = delete;

    uint16_t port = 0;
    std::string problem;  // "" when SYNs to the listener are dropped

  private:
    // A non-blocking connect begun to the listener.
    int connect_to(bool ipv6) const {
        const int fd =
            socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_storage to{};
        socklen_t length = 0;
        if (ipv6) {
            auto &a = reinterpret_cast<sockaddr_in6 &>(to);
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_loopback;
            a.sin6_port = htons(port);
            length = sizeof a;
        } else {
            auto &a = reinterpret_cast<sockaddr_in &>(to);
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(port);
            length = sizeof a;
        }
        connect(fd, reinterpret_cast<sockaddr *>(&to), length);
        return fd;
    }
    static bool connected_within(int fd, int ms) {
        pollfd p{fd, POLLOUT, 0};
        int err = 0;
        socklen_t length = sizeof err;
        return fd >= 0 && poll(&p, 1, ms) == 1 &&
               getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &length) == 0 && err == 0;
    }

    int listener_ = -1;
    int filler_ = -1;
};

class ConnectLimit : public ::testing::Test {
  protected:
    ConnectLimit() { lib.clear_trace(); }

    int16_t open_plain(const char *host, uint16_t port) {
        const std::string ports = "0 " + std::to_string(port);
        const nl_open_request request{0, nullptr, ports.c_str()};
        return NL_OPENCOMS(host, "alice", 0, &request, 0, &err);
    }

    qtest::Library lib;
    int16_t err = 0;
};

// With 500 ms an opening to a host that drops the SYNs ends in under a second, as a failed
// connect does, with error 60: for NL_OPENCOMS and for NL_REXEC.
TEST_F(ConnectLimit, OpeningEndsWithinTheLimit) {
    FullQueue queue;
    ASSERT_EQ(queue.problem, "");
    set_option(NL_OPT_CONNECT_TIMEOUT, 500);
    const std::string failure_line =
        "connect to 127.0.0.1 port " + std::to_string(queue.port) + ": connection timed out";
    const std::vector<std::pair<const char *, std::function<int16_t()>>> openings = {
        {"NL_OPENCOMS", [&] { return open_plain("127.0.0.1", queue.port); }},
        {"NL_REXEC",
         [&] {
             char text[24];
             return NL_REXEC("127.0.0.1", static_cast<int16_t>(queue.port), "u", "p", "c", 1, text,
                             0);
         }},
    };
    for (const auto &opening : openings) {
        SCOPED_TRACE(opening.first);
        // In a child, so that an opening the limit does not end is ended after 5 s.
        const std::string report = qtest::run_in_child(
            [&] {
                lib.clear_trace();
                const int16_t open_before = real_stack_open_count();
                const auto start = Clock::now();
                std::string out = std::to_string(opening.second());
                const long took = ms_since(start);
                const Failure failure = last_failure();
                out += took >= 500 && took < 1000 ? " within the limit"
                                                  : " in " + std::to_string(took) + " ms";
                out += ", " + std::to_string(failure.number) + " " + failure.line;
                out += lib.trace_raw().find(" errno 60\r\n") != std::string::npos ? ", traced"
                                                                                  : ", untraced";
                out += real_stack_open_count() == open_before && MaxCons == SLOT_COUNT
                           ? ", nothing kept"
                           : ", something kept";
                return out;
            },
            5);
        EXPECT_EQ(report, "-3 within the limit, 60 " + failure_line + ", traced, nothing kept");
    }
}

// Without the option the same opening is still waiting after 3 s (in a child, ended then), in
// the connect: the line before it is the last one traced.
TEST_F(ConnectLimit, WithoutTheLimitTheOpeningStillWaitsAfterThreeSeconds) {
    FullQueue queue;
    ASSERT_EQ(queue.problem, "");
    const std::string report = qtest::run_in_child(
        [&] { return "returned " + std::to_string(open_plain("127.0.0.1", queue.port)); }, 3);
    EXPECT_EQ(report, "timed out");
    const Lines lines = lib.trace_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "name=127.0.0.1 alias=127.0.0.1");
}

// After a connect with a limit the socket is blocking, as after the original connect, for the
// login exchange that follows: on the IPv4 path and on the any-family one.
TEST_F(ConnectLimit, SocketIsBlockingAfterTheLimitedConnect) {
    set_option(NL_OPT_CONNECT_TIMEOUT, 2000);
    for (const bool ipv6 : {false, true}) {
        SCOPED_TRACE(ipv6 ? "::1" : "127.0.0.1");
        set_option(NL_OPT_ADDRESS_FAMILY, ipv6 ? NL_AF_ANY : NL_AF_INET4);
        uint16_t port = 0;
        const int listener =
            ipv6 ? qtest::listen_on_ipv6_loopback(4, port) : qtest::listen_on_loopback(4, port);
        ASSERT_GE(listener, 0);
        const int16_t s = get_privport(ipv6 ? "::1" : "127.0.0.1", 0, htons(port));
        ASSERT_GE(s, 0) << lib.trace_raw();
        const int fd = real_stack_linux_fd(slot_table[s].phys);
        EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
        close_logical(s);
        close(listener);
    }
}

// Each address has the limit: a name of ::1 and 127.0.0.1 (a private /etc/hosts in a mount
// namespace of a child's own) whose first address drops the SYNs opens at the second once the
// limit has passed.
TEST_F(ConnectLimit, EachAddressHasTheLimit) {
    if (geteuid() != 0) GTEST_SKIP() << "a private /etc/hosts needs a mount namespace: root";
    lib.write_file("hosts", "127.0.0.1 localhost\n::1 both.test\n127.0.0.1 both.test\n");
    const std::string hosts = lib.path("hosts");
    const std::string report = qtest::run_in_child(
        [&]() -> std::string {
            if (std::string why = qtest::mount_private_hosts(hosts); !why.empty()) return why;
            const bool v6_first = first_address("both.test") == "::1";
            FullQueue first(v6_first);
            uint16_t port = first.port;
            const int second =
                v6_first ? listen_on_ipv4_at(port, 4) : qtest::listen_on_ipv6_loopback(4, port);
            if (second < 0 || !first.problem.empty()) return "no listeners: " + first.problem;
            NL_SETSESSIONOPTION(NL_OPT_CONNECT_TIMEOUT, 400, &err);
            NL_SETSESSIONOPTION(NL_OPT_ADDRESS_FAMILY, NL_AF_ANY, &err);
            const auto start = Clock::now();
            const int16_t s = open_plain("both.test", port);
            const long took = ms_since(start);
            pollfd p{second, POLLIN, 0};
            std::string out = s >= 0 && poll(&p, 1, 0) == 1 ? "opened at the second" : "not";
            out += took >= 400 && took < 1000 ? " after the limit" : " in " + std::to_string(took);
            out += lib.trace_raw().find(" errno 60\r\n") != std::string::npos ? ", first timed out"
                                                                              : ", no time out";
            return out;
        },
        20);
    EXPECT_EQ(report, "opened at the second after the limit, first timed out");
}

}  // namespace
