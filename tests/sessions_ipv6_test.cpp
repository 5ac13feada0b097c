// Sessions to IPv6 hosts (NL_AF_ANY): the connector's walk over a host's addresses on the scripted
// stack; on [::1], the data calls, rlogin and rexec against servers of the tests' own, a private
// /etc/hosts, and the real daemons started inetd style; and the default that stays IPv4.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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
#include "support/library_fixture.h"
#include "support/loopback.h"
#include "support/loopback_ipv6.h"
#include "support/scripted_stack.h"
#include "support/sessions_expect.h"
#include "support/sessions_servers.h"
#include "support/test_user.h"
#include "support/private_mounts.h"

namespace {

using qtest::every_byte;
using qtest::Failure;
using qtest::last_failure;

using qtest::first_address;

using namespace std::string_literals;
using qtest::close_lines;
using qtest::Lines;
using qtest::lines_match;
using qtest::Loopback;
using qtest::read_session;
using qtest::ServerConnection;
using qtest::operator+;

const uint16_t REMOTE = htons(513);

void any_family() {
    int16_t err = 0;
    ASSERT_EQ(NL_SETSESSIONOPTION(NL_OPT_ADDRESS_FAMILY, NL_AF_ANY, &err), 0);
}

// ---- The connector on the scripted stack ----

class SessionsIpv6Scripted : public ::testing::Test {
  protected:
    SessionsIpv6Scripted() {
        stack.add_host_addresses("dual", {"2001:db8::7", "10.0.0.7"});
        any_family();
        lib.clear_trace();
        failure_begin();
    }
    ~SessionsIpv6Scripted() override { next_privport = 1023; }

    qtest::Library lib{"[AliasList]\nnick=dual\n"};
    qtest::ScriptedStack stack;
};

// Lines of a call that resolved "dual", named so or through its alias.
Lines resolved_dual(const std::string &host = "dual") {
    return {"name=" + host + " alias=dual",
            "get_privport: getaddrinfo worked name " + host + " addresses 2"};
}

// The lines of one address's try up to its connect, the search starting at `port`.
Lines tried(const std::string &address, int port) {
    return {"get_privport: log 0 trying " + address + " port 513", "get_privport: local ip 0",
            "get_privport: any local port start " + std::to_string(port)};
}

// Each address gets a socket of its own family, its own port of the search and a connect; the
// first that connects is the session, and the sockets of the ones before it are closed.
TEST_F(SessionsIpv6Scripted, EachAddressIsTriedInTurnUntilOneConnects) {
    struct Row {
        const char *name;
        std::function<void(qtest::ScriptedStack &)> script;
        int16_t result;
        std::vector<std::string> ops;
        Lines lines;
        Failure failure;
    };
    const std::vector<std::string> both_tried{"resolve_any",     "stream_socket",  "bind_address",
                                              "connect_address", "close",          "stream_socket",
                                              "bind_address",    "connect_address"};
    const Row rows[] = {
        {"first connects",
         [](auto &) {},
         0,
         {"resolve_any", "stream_socket", "bind_address", "connect_address", "setsockopt"},
         resolved_dual() + tried("2001:db8::7", 1023),
         {0, ""}},
        {"second connects",
         [](auto &st) { st.answer("connect_address", -1, NL_ENETUNREACH); },
         0,
         both_tried + std::vector<std::string>{"setsockopt"},
         resolved_dual() + tried("2001:db8::7", 1023) +
             Lines{"get_privport: connect failed log 0 phys 3 errno 51",
                   "close_physical: closed phys 3 ret 0 errno *"} +
             tried("10.0.0.7", 1022),
         {0, ""}},
        {"none connects",
         [](auto &st) {
             st.answer("connect_address", -1, NL_ENETUNREACH);
             st.answer("connect_address", -1, NL_ECONNREFUSED);
         },
         NL_FAILED,
         both_tried + std::vector<std::string>{"close"},
         resolved_dual() + tried("2001:db8::7", 1023) +
             Lines{"get_privport: connect failed log 0 phys 3 errno 51",
                   "close_physical: closed phys 3 ret 0 errno *"} +
             tried("10.0.0.7", 1022) + Lines{"get_privport: connect failed log 0 phys 3 errno 61"} +
             close_lines(0, 3),
         {61, "connect to dual (10.0.0.7) port 513: connection refused"}},
        {"no IPv6 socket",
         [](auto &st) { st.answer("stream_socket", -1, NL_EAFNOSUPPORT); },
         0,
         {"resolve_any", "stream_socket", "stream_socket", "bind_address", "connect_address",
          "setsockopt"},
         resolved_dual() +
             Lines{"get_privport: log 0 trying 2001:db8::7 port 513",
                   "get_privport: socket call failed errno 47"} +
             tried("10.0.0.7", 1023),
         {0, ""}},
        {"no socket at all",
         [](auto &st) {
             st.answer("stream_socket", -1, NL_EAFNOSUPPORT);
             st.answer("stream_socket", -1, NL_EMFILE);
         },
         NL_FAILED,
         {"resolve_any", "stream_socket", "stream_socket"},
         resolved_dual() + Lines{"get_privport: log 0 trying 2001:db8::7 port 513",
                                 "get_privport: socket call failed errno 47",
                                 "get_privport: log 0 trying 10.0.0.7 port 513",
                                 "get_privport: socket call failed errno 24"},
         {24, "create a socket: too many open files"}},
        {"search bind error",
         [](auto &st) { st.answer("bind_address", -1, NL_EINVAL); },
         0,
         {"resolve_any", "stream_socket", "bind_address", "close", "stream_socket", "bind_address",
          "connect_address", "setsockopt"},
         resolved_dual() + tried("2001:db8::7", 1023) +
             Lines{"get_privport: log 0 phys 3 bind call failed port 1023 errno 22",
                   "close_physical: closed phys 3 ret 0 errno *"} +
             tried("10.0.0.7", 1023),
         {0, ""}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        lib.clear_trace();
        stack.clear_calls();
        failure_begin();
        next_privport = 1023;
        row.script(stack);
        const int16_t s = get_privport("dual", 0, REMOTE);
        EXPECT_EQ(s, row.result);
        EXPECT_EQ(stack.ops(), row.ops);
        EXPECT_TRUE(lines_match(lib.trace_lines(), row.lines));
        const Failure failure = last_failure();
        EXPECT_EQ(failure.number, row.failure.number);
        EXPECT_EQ(failure.line, row.failure.line);
        if (s >= 0) {
            EXPECT_EQ(stack.open_descriptors(), 1);
            ASSERT_GE(close_logical(s), 0);
        }
        EXPECT_EQ(MaxCons, SLOT_COUNT);
        EXPECT_EQ(stack.open_descriptors(), 0);
    }
}

// What reaches the stack: the name after the alias list, a socket of each address's family, the
// searched port in network order on an address of that family, the remote port, no time limit.
TEST_F(SessionsIpv6Scripted, AliasFamilyAndPortsReachTheStack) {
    stack.answer("connect_address", -1, NL_ECONNREFUSED);
    ASSERT_EQ(get_privport("nick", 0, REMOTE), 0);
    std::vector<std::vector<long>> args;
    std::vector<std::string> data;
    for (const auto &call : stack.calls()) {
        if (call.op == "setsockopt" || call.op == "close") continue;
        args.push_back(call.args);
        data.push_back(call.data);
    }
    const long p1023 = htons(1023), p1022 = htons(1022);
    EXPECT_EQ(args, (std::vector<std::vector<long>>{{STACK_RESOLVED_MAX},
                                                    {STACK_AF_INET6},
                                                    {3, STACK_AF_INET6, p1023},
                                                    {3, STACK_AF_INET6, REMOTE, 0},
                                                    {NL_AF_INET},
                                                    {3, NL_AF_INET, p1022},
                                                    {3, NL_AF_INET, REMOTE, 0}}));
    EXPECT_EQ(data, (std::vector<std::string>{"dual", "", "", "2001:db8::7", "", "", "10.0.0.7"}));
    EXPECT_EQ(next_privport, 1021);
    EXPECT_EQ(lib.trace_lines().front(), "name=nick alias=dual");
}

// An explicit local port is bound for each address; its failure moves on to the next one.
TEST_F(SessionsIpv6Scripted, ExplicitPortIsBoundForEachAddress) {
    stack.answer("bind_address", -1, NL_EADDRINUSE);
    ASSERT_EQ(get_privport("dual", htons(1000), REMOTE), 0);
    EXPECT_EQ(next_privport, 1023);
    EXPECT_TRUE(lines_match(
        lib.trace_lines(),
        resolved_dual() +
            Lines{"get_privport: log 0 trying 2001:db8::7 port 513", "get_privport: local ip 0",
                  "get_privport: explicitly binding port 1000",
                  "get_privport: log 0 phys 3 couldn't bind port 1000 errno 48",
                  "close_physical: closed phys 3 ret 0 errno *",
                  "get_privport: log 0 trying 10.0.0.7 port 513", "get_privport: local ip 0",
                  "get_privport: explicitly binding port 1000"}));
}

// A name that does not resolve takes nothing: no slot, no socket.
// IPv6 only: the host's IPv4 addresses are never tried, and a host without IPv6 takes nothing.
TEST_F(SessionsIpv6Scripted, Inet6OnlyTriesTheIpv6AddressesAlone) {
    stack.add_host_addresses("v4", {"10.0.0.9"});
    int16_t err = 0;
    ASSERT_EQ(NL_SETSESSIONOPTION(NL_OPT_ADDRESS_FAMILY, NL_AF_INET6, &err), 0);
    lib.clear_trace();
    stack.answer("connect_address", -1, NL_ECONNREFUSED);
    EXPECT_EQ(get_privport("dual", 0, REMOTE), NL_FAILED);
    EXPECT_EQ(stack.ops(), (std::vector<std::string>{"resolve_any", "stream_socket", "bind_address",
                                                     "connect_address", "close"}));
    EXPECT_TRUE(lines_match(
        lib.trace_lines(),
        Lines{"name=dual alias=dual", "get_privport: getaddrinfo worked name dual addresses 1"} +
            tried("2001:db8::7", 1023) +
            Lines{"get_privport: connect failed log 0 phys 3 errno 61"} + close_lines(0, 3)));
    EXPECT_EQ(last_failure().line, "connect to dual (2001:db8::7) port 513: connection refused");

    stack.clear_calls();
    failure_begin();
    EXPECT_EQ(get_privport("v4", 0, REMOTE), NL_NO_HOST);
    EXPECT_EQ(stack.ops(), (std::vector<std::string>{"resolve_any"}));
    EXPECT_EQ(MaxCons, SLOT_COUNT);
    const Failure failure = last_failure();
    EXPECT_EQ(failure.number, NL_NO_DATA);
    EXPECT_EQ(failure.line, "look up v4: no IPv6 address");
}

TEST_F(SessionsIpv6Scripted, UnresolvedNameTakesNothing) {
    EXPECT_EQ(get_privport("nowhere", 0, REMOTE), NL_NO_HOST);
    EXPECT_EQ(stack.ops(), (std::vector<std::string>{"resolve_any"}));
    EXPECT_TRUE(lines_match(lib.trace_lines(), {"name=nowhere alias=nowhere",
                                                "get_privport: getaddrinfo fails name nowhere"}));
    EXPECT_EQ(MaxCons, SLOT_COUNT);
    const Failure failure = last_failure();
    EXPECT_EQ(failure.number, NL_HOST_NOT_FOUND);
    EXPECT_EQ(failure.line, "look up nowhere: host not found");
}

// ---- The default on the real stack ----

// Without the option an IPv6 literal is a name the IPv4 lookup does not know: -2, nothing taken,
// the lines of any unknown name; the option set back to 0 is the same.
TEST(SessionsIpv6Default, LiteralFailsAsAnUnknownNameWithoutTheOption) {
    qtest::Library lib;
    int16_t err = 0;
    const nl_open_request request{0, nullptr, "0 23"};
    for (bool set_and_cleared : {false, true}) {
        SCOPED_TRACE(set_and_cleared ? "set and cleared" : "never set");
        if (set_and_cleared) {
            any_family();
            ASSERT_EQ(NL_SETSESSIONOPTION(NL_OPT_ADDRESS_FAMILY, NL_AF_INET4, &err), 0);
        }
        const std::pair<std::string, std::string> hosts[] = {
            {"::1", "look up ::1: host has no address"},
            {"[::1]", "look up [::1]: host not found"}};
        for (const auto &[host, failure] : hosts) {
            lib.clear_trace();
            const int16_t open_before = real_stack_open_count();
            EXPECT_EQ(NL_OPENCOMS(host.c_str(), "", 0, &request, 0, &err), NL_NO_HOST);
            EXPECT_EQ(real_stack_open_count(), open_before);
            EXPECT_EQ(MaxCons, SLOT_COUNT);
            EXPECT_TRUE(
                lines_match(lib.trace_lines(),
                            {"OPEN: new connection", "ParseLocal: set port no to 0",
                             "ParseRemote: set port no to 23", "name=" + host + " alias=" + host,
                             "get_privport: gethostbyname fails name " + host,
                             "OPEN: get_privport failed ret -2, exiting"}));
            EXPECT_EQ(last_failure().line, failure);
        }
    }
}

// ---- On [::1], with servers of the tests' own ----

class SessionsIpv6 : public ::testing::Test {
  protected:
    SessionsIpv6() {
        lib.write_file("TERM.INI", "[rlogin]\n[telnet]\nNetworkService=2\n");
        any_family();
        lib.clear_trace();
    }

    int16_t open_ports(const char *host, const std::string &ports) {
        const nl_open_request request{0, nullptr, ports.c_str()};
        return NL_OPENCOMS(host, "alice", 0, &request, 0, &err);
    }

    qtest::Library lib;
    int16_t err = 0;
};

// Accepts the connection the opening made on the listener, -1 when none came within 5 s.
int accept_within(int listener) {
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) return -1;
    return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

std::string receive_all(int fd, size_t n) {
    std::string out;
    while (out.size() < n) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1) break;
        char buffer[256];
        const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        out.append(buffer, static_cast<size_t>(got));
    }
    return out;
}

// Waits for the session to be readable through NL_SELECT; its result.
int16_t select_readable(int16_t s) {
    nl_fd_set readable{};
    readable.fds_bits[0] = static_cast<uint16_t>(1u << s);
    const nl_timeval timeout{5, 0};
    int16_t err = 0;
    return NL_SELECT(static_cast<int16_t>(s + 1), &readable, nullptr, nullptr, &timeout, &err);
}

// The data calls of a stream on an IPv6 session, from a reserved port; only the peer's record is
// refused. (NL_SENDTO, a datagram call, fails on a session of either family: its socket is bound
// without being marked so.)
TEST_F(SessionsIpv6, DataCallsWorkOnAnIpv6Session) {
    uint16_t port = 0;
    const int listener = qtest::listen_on_ipv6_loopback(4, port);
    ASSERT_GE(listener, 0) << "no IPv6 loopback";
    const int16_t s = open_ports("::1", "0 " + std::to_string(port));
    ASSERT_GE(s, 0) << lib.trace_raw();
    const int server = accept_within(listener);
    ASSERT_GE(server, 0);
    const uint16_t peer = qtest::peer_port_of(server);
    EXPECT_GE(peer, 514);
    EXPECT_LE(peer, 1023);
    EXPECT_TRUE(lib.trace_has("get_privport: log " + std::to_string(s) + " trying ::1 port " +
                              std::to_string(port) + "\r\n"));
    EXPECT_EQ(slot_table[s].service, 3);

    const nl_write_vector vector[2] = {{"", 0}, {"v6", 2}};
    EXPECT_EQ(NL_WRITESOCKET(s, "write ", 6, &err), 6);
    EXPECT_EQ(NL_SEND(s, "send ", 5, 0, &err), 5);
    EXPECT_EQ(NL_WRITESOCKETV(s, vector, 2, &err), 2);
    EXPECT_EQ(receive_all(server, 13), "write send v6");

    ASSERT_EQ(send(server, "abcdefgh", 8, 0), 8);
    EXPECT_EQ(select_readable(s), 1);
    char buffer[16];
    EXPECT_EQ(NL_RECV(s, buffer, 2, 0, &err), 2);
    EXPECT_EQ(NL_READSOCKET(s, buffer + 2, 2, &err), 2);
    nl_sockaddr_in from{};
    int16_t from_length = sizeof from;
    EXPECT_EQ(NL_RECVFROM(s, buffer + 4, 2, 0, &from, &from_length, &err), 2);
    EXPECT_EQ(std::string(buffer, 6), "abcdef");
    int16_t arg = 0;
    EXPECT_EQ(NL_SOCKETIOCTL(s, NL_IOCTL_FLUSH, &arg, &err), 0);
    EXPECT_EQ(NL_RECV(s, buffer, sizeof buffer, 0, &err), -1);
    EXPECT_EQ(err, NL_EWOULDBLOCK);

    nl_sockaddr_in record{};
    int16_t length = sizeof record;
    lib.clear_trace();
    EXPECT_EQ(NL_GETPEERNAME(s, &record, &length, &err), -1);
    EXPECT_EQ(err, NL_EAFNOSUPPORT);
    EXPECT_EQ(lib.trace_lines(),
              Lines{"GETPEERNAME: getpeername() failed log " + std::to_string(s) + " phys " +
                    std::to_string(slot_table[s].phys) + " errno 47"});

    EXPECT_EQ(NL_CLOSESOCKET(s, &err), 0);
    EXPECT_EQ(receive_all(server, 1), "");
    close(server);
    close(listener);
}

// An explicit local port is bound in IPv6 as in IPv4, and a literal in brackets is the address.
TEST_F(SessionsIpv6, ExplicitLocalPortAndBracketedLiteral) {
    uint16_t port = 0;
    const int listener = qtest::listen_on_ipv6_loopback(4, port);
    ASSERT_GE(listener, 0) << "no IPv6 loopback";
    const uint16_t local = qtest::closed_ipv6_port();
    const int16_t s = open_ports("[::1]", std::to_string(local) + " " + std::to_string(port));
    ASSERT_GE(s, 0) << lib.trace_raw();
    const int server = accept_within(listener);
    ASSERT_GE(server, 0);
    EXPECT_EQ(qtest::peer_port_of(server), local);
    NL_CLOSESOCKET(s, &err);
    close(server);
    close(listener);
}

// A failed connect names the address as the caller gave it, with or without brackets; a text in
// brackets that is no address names nothing.
TEST_F(SessionsIpv6, FailuresNameTheAddress) {
    const std::string port = std::to_string(qtest::closed_ipv6_port());
    struct Row {
        const char *host;
        int16_t result;
        Failure failure;
    };
    const Row rows[] = {
        {"::1",
         NL_FAILED,
         {NL_ECONNREFUSED, "connect to ::1 port " + port + ": connection refused"}},
        {"[::1]",
         NL_FAILED,
         {NL_ECONNREFUSED, "connect to ::1 port " + port + ": connection refused"}},
        {"[localhost]", NL_NO_HOST, {NL_HOST_NOT_FOUND, "look up [localhost]: host not found"}},
        {"[::1", NL_NO_HOST, {NL_HOST_NOT_FOUND, "look up [::1: host not found"}},
        {"127.1", NL_NO_HOST, {NL_HOST_NOT_FOUND, "look up 127.1: host not found"}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.host);
        const int16_t open_before = real_stack_open_count();
        EXPECT_EQ(open_ports(row.host, "0 " + port), row.result);
        const Failure failure = last_failure();
        EXPECT_EQ(failure.number, row.failure.number);
        EXPECT_EQ(failure.line, row.failure.line);
        EXPECT_EQ(real_stack_open_count(), open_before);
        EXPECT_EQ(MaxCons, SLOT_COUNT);
    }
}

// rlogin's login record and verdict, and rexec's request, verdict and output, over IPv6 from
// reserved ports.
TEST_F(SessionsIpv6, RloginAndRexecOverIpv6) {
    std::string record;
    qtest::LoopbackServer rlogind(
        [&](ServerConnection &c) {
            record = c.read_nul_fields(4);
            c.send("\0Password: "s);
            c.wait_closed();
        },
        Loopback::ipv6);
    qtest::ServicePorts ports({{"login", rlogind.port()}});
    const nl_open_request request{0, "TERM.INI", "rlogin"};
    const int16_t s = NL_OPENCOMS("::1", "alice", 0, &request, 0, &err);
    ASSERT_GE(s, 0) << lib.trace_raw();
    EXPECT_EQ(read_session(s, "Password: "), "Password: ");
    EXPECT_EQ(record, "\0alice\0alice\0vt100/9600\0"s);
    NL_CLOSESOCKET(s, &err);
    rlogind.join();
    EXPECT_LE(rlogind.peer_port(), 1023);

    std::string request_bytes;
    qtest::LoopbackServer rexecd(
        [&](ServerConnection &c) {
            request_bytes = c.read_nul_fields(4);
            c.send("\0output over v6\n"s);
        },
        Loopback::ipv6);
    char text[24] = "";
    const int16_t r =
        NL_REXEC("[::1]", static_cast<int16_t>(rexecd.port()), "bob", "pw", "ls", 1, text, 0);
    ASSERT_GE(r, 0) << lib.trace_raw();
    EXPECT_EQ(read_session(r, "v6\n"), "output over v6\n");
    EXPECT_EQ(request_bytes, "\0bob\0pw\0ls\0"s);
    NL_CLOSESOCKET(r, &err);
    rexecd.join();
    EXPECT_LE(rexecd.peer_port(), 1023);
}

// A private /etc/hosts, in a mount namespace of a child's own: a name that has only ::1 is
// reached over IPv6 (and stays unknown to the IPv4 lookups); a name of both addresses, with
// nothing listening at the first, is reached at the second.
TEST_F(SessionsIpv6, NamesFromAPrivateHostsFile) {
    if (geteuid() != 0) GTEST_SKIP() << "a private /etc/hosts needs a mount namespace: root";
    lib.write_file("hosts",
                   "127.0.0.1 localhost\n::1 v6only.test\n::1 dual.test\n"
                   "127.0.0.1 dual.test\n");
    const std::string hosts = lib.path("hosts");
    const std::string closed = std::to_string(qtest::closed_ipv6_port());
    const std::string report = qtest::run_in_child(
        [&]() -> std::string {
            if (std::string why = qtest::mount_private_hosts(hosts); !why.empty()) return why;
            uint16_t port6 = 0;
            const int listener6 = qtest::listen_on_ipv6_loopback(4, port6);
            const std::string ports6 = "0 " + std::to_string(port6);
            int16_t s = open_ports("v6only.test", ports6);
            std::string out = s >= 0 && accept_within(listener6) >= 0 ? "v6only connected" : "not";
            NL_CLOSESOCKET(s, &err);
            // Without the option the name takes the IPv4 path, which never reaches an IPv6
            // listener.
            NL_SETSESSIONOPTION(NL_OPT_ADDRESS_FAMILY, NL_AF_INET4, &err);
            s = open_ports("v6only.test", ports6);
            pollfd p{listener6, POLLIN, 0};
            out += s < 0 && poll(&p, 1, 0) == 0 ? ", not without the option" : ", without it";
            NL_SETSESSIONOPTION(NL_OPT_ADDRESS_FAMILY, NL_AF_ANY, &err);
            open_ports("v6only.test", "0 " + closed);
            out += ", " + last_failure().line;

            // Nothing listens at the first address in the resolver's order; the second has one.
            const bool v6_first = first_address("dual.test") == "::1";
            uint16_t port = 0;
            const int listener = v6_first ? qtest::listen_on_loopback(4, port)
                                          : qtest::listen_on_ipv6_loopback(4, port);
            lib.clear_trace();
            s = open_ports("dual.test", "0 " + std::to_string(port));
            const std::string lines = lib.trace_raw();
            const std::string at = " port " + std::to_string(port) + "\r\n";
            const size_t first = lines.find(v6_first ? "trying ::1" + at : "trying 127.0.0.1" + at);
            const size_t refused = lines.find("errno 61\r\n", first);
            const size_t second =
                lines.find(v6_first ? "trying 127.0.0.1" + at : "trying ::1" + at, refused);
            out += s >= 0 && accept_within(listener) >= 0 ? ", dual connected" : ", dual not";
            out += second != std::string::npos ? " at the second" : " with the lines " + lines;
            return out;
        },
        20);
    EXPECT_EQ(report,
              "v6only connected, not without the option, connect to "
              "v6only.test (::1) port " +
                  closed + ": connection refused, dual connected at the second");
}

// ---- The real daemons, started inetd style on [::1] ----

struct Daemon {
    const char *name;
    const char *program;  // run through a wrapper script when there is a command line
    const char *command;  // the wrapper's command line, "" for none
    bool rlogin;
    // busybox telnetd never asks for the terminal type, so its shell keeps its own default.
    bool asks_terminal_type;
    const char *host;  // how the session names ::1
};

void PrintTo(const Daemon &d, std::ostream *os) {
    *os << d.name;
}

class SessionsIpv6Daemons : public ::testing::TestWithParam<Daemon> {
  protected:
    void SetUp() override {
        if (access(GetParam().program, X_OK) != 0) {
            GTEST_SKIP() << GetParam().program << " is not installed";
        }
        if (geteuid() != 0) GTEST_SKIP() << "the test user and the daemons' logins need root";
        ASSERT_TRUE(user.made()) << "useradd/chpasswd failed";
    }

    // A line as the server's terminal takes it: telnet's end of line is CR LF.
    void type(int16_t s, const std::string &line) {
        const std::string bytes = line + (GetParam().rlogin ? "\r" : "\r\n");
        ASSERT_EQ(NL_WRITESOCKET(s, bytes.data(), static_cast<int16_t>(bytes.size()), &err),
                  static_cast<int16_t>(bytes.size()));
    }

    qtest::Library lib;
    qtest::TestUser user{"qnv6"};
    int16_t err = 0;
};

// The login, the terminal type and size in the shell, and a file of every byte in raw mode.
TEST_P(SessionsIpv6Daemons, LoginTerminalAndEveryByte) {
    const Daemon &d = GetParam();
    std::string program = d.program;
    if (*d.command != '\0') {
        program = lib.path("daemon.sh");
        lib.write_file("daemon.sh", "#!/bin/sh\nexec "s + d.command + "\n");
        chmod(program.c_str(), 0755);
    }
    lib.write_file("TERM.INI", "[rlogin]\n[telnet]\nNetworkService=2\n");
    lib.write_file("bytes", every_byte());
    chmod(lib.dir().c_str(), 0755);
    chmod(lib.path("bytes").c_str(), 0644);
    ASSERT_EQ(NL_SETTERMINAL("xterm-256color", 100, 30, &err), 0);
    any_family();

    qtest::InetdDaemon daemon(program, Loopback::ipv6);
    qtest::ServicePorts ports({{d.rlogin ? "login" : "telnet", daemon.port()}});
    const nl_open_request request{0, "TERM.INI", d.rlogin ? "rlogin" : "telnet"};
    const int16_t s = NL_OPENCOMS(d.host, user.name.c_str(), 0, &request, 0, &err);
    ASSERT_GE(s, 0) << lib.trace_raw();
    if (!d.rlogin) {
        ASSERT_NE(read_session(s, "login: ", 20000).find("login: "), std::string::npos);
        type(s, user.name);
    }
    ASSERT_NE(read_session(s, "assword: ", 20000).find("assword: "), std::string::npos);
    type(s, user.password);
    // Typed once the shell reads, so that nothing is lost to the login's flush of the terminal.
    ASSERT_NE(read_session(s, "$ ", 20000).find("$ "), std::string::npos);

    // The markers are split in the commands so that their echo cannot match them.
    type(s, "echo T''ERM=$TERM=; stty size | sed s/^/S=/; echo E''ND");
    const std::string shell = read_session(s, "END", 20000);
    if (d.asks_terminal_type) {
        EXPECT_NE(shell.find("TERM=xterm-256color="), std::string::npos) << shell;
    }
    EXPECT_NE(shell.find("S=30 100"), std::string::npos) << shell;

    type(s, "stty raw -echo; printf %s @@B EGIN; cat " + lib.path("bytes") +
                "; printf %s @@E ND; stty sane");
    const std::string out = read_session(s, "@@END", 20000);
    const size_t begin = out.rfind("@@BEGIN"), end = out.rfind("@@END");
    ASSERT_NE(begin, std::string::npos) << out;
    ASSERT_LT(begin, end);
    const std::string got = out.substr(begin + 7, end - begin - 7);
    EXPECT_EQ(got, every_byte()) << "got " << got.size() << " bytes";
    NL_CLOSESOCKET(s, &err);
}

INSTANTIATE_TEST_SUITE_P(
    Daemons, SessionsIpv6Daemons,
    ::testing::Values(Daemon{"inetutils_telnetd", "/usr/sbin/telnetd", "", false, true, "[::1]"},
                      Daemon{"busybox_telnetd", "/bin/busybox", "/bin/busybox telnetd -i", false,
                             false, "::1"},
                      Daemon{"in_rlogind", "/usr/sbin/in.rlogind", "", true, true, "[::1]"}),
    [](const auto &p) { return std::string(p.param.name); });

}  // namespace
