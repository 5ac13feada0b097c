// Fault injection: every call sequence run again and again with the n-th stack call failing, for
// every n it makes, on the scripted stack; and failures forced on the real stack over loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "qnetlib.h"
#include "sessions/sessions.h"
#include "sockets/slots.h"
#include "stack/stack.h"
#include "support/library_fixture.h"
#include "support/loopback.h"
#include "support/scripted_stack.h"
#include "support/sessions_servers.h"

namespace {

using namespace std::string_literals;
using qtest::closed_port;
using qtest::open_file_descriptors;

constexpr int16_t INJECTED = NL_EIO;  // the error number every injected failure reports
constexpr int16_t UNSET = -7;         // the error word before each call

const char TERM_INI[] = "[rlogin]\n[telnet]\nNetworkService=2\n";
const std::string IAC = "\xff";
const std::string DO = "\xfd", WILL = "\xfb", SB = "\xfa", SE = "\xf0";

// What one library call gave back: its result, the error word after it, and any data it
// returned (bytes read, select sets, host entry fields).
struct Outcome {
    long result = 0;
    int16_t err = UNSET;
    std::string data;
    bool operator==(const Outcome &) const = default;
};

std::string describe(const Outcome &o) {
    return "result " + std::to_string(o.result) + " err " + std::to_string(o.err) + " data \"" +
           o.data + "\"";
}

nl_sockaddr_in address(uint32_t host, uint16_t port) {
    nl_sockaddr_in a{};
    a.sin_family = NL_AF_INET;
    a.sin_port = htons(port);
    a.sin_addr = htonl(host);
    return a;
}

// One run of a sequence, with the fail_at-th stack call of the sequence failing (0: none).
// Tracks the logical sockets the caller holds, and after every call checks that the library
// holds exactly those: as many slots in use, MaxCons down by as many, as many stack descriptors.
class FaultRun {
  public:
    FaultRun(qtest::ScriptedStack &stack, size_t fail_at, const std::vector<Outcome> *baseline)
        : stack_(stack), fail_at_(fail_at), baseline_(baseline) {}

    int16_t err = UNSET;

    // Runs one library call. `absorbs`: stack operations whose failure inside this call is
    // absorbed by design; the call's outcome must then be the fault-free one. Returns false
    // when the call reported the injected failure: the caller stops there and cleans up.
    bool step(const std::string &name, const std::function<Outcome()> &call,
              std::initializer_list<const char *> absorbs = {}) {
        err = UNSET;
        const size_t before = stack_.calls().size();
        Outcome o = call();
        o.err = err;
        const size_t after = stack_.calls().size();
        const size_t index = outcomes.size();
        outcomes.push_back(o);
        check_holdings(name);

        const Outcome *expected =
            baseline_ != nullptr && index < baseline_->size() ? &(*baseline_)[index] : nullptr;
        const bool failed_here = fail_at_ > before && fail_at_ <= after;
        if (!failed_here) {
            if (expected != nullptr) {
                EXPECT_EQ(o, *expected)
                    << name << ": " << describe(o) << ", fault-free " << describe(*expected);
            }
            return true;
        }
        const std::string op = stack_.calls()[fail_at_ - 1].op;
        failed_op = op;
        if (expected == nullptr) {
            ADD_FAILURE() << name << ": no fault-free outcome to compare with";
            return false;
        }
        const bool may_absorb =
            std::any_of(absorbs.begin(), absorbs.end(), [&](const char *a) { return op == a; });
        if (may_absorb && o == *expected) {
            absorbed_by = name;
            return true;
        }
        // A failure result reports it; where the fault-free call fails too (a refusal), any
        // failure result does.
        const bool reported =
            (o.result < 0 && (o.result != expected->result || expected->result < 0)) ||
            (o.err == INJECTED && expected->err != INJECTED);
        EXPECT_TRUE(reported) << name << " hid a failure of stack call " << op << ": "
                              << describe(o) << ", fault-free " << describe(*expected);
        reported_by = name;
        return false;
    }

    void hold(int16_t s) {
        if (s >= 0) held.insert(s);
    }
    void release(int16_t s) { held.erase(s); }

    // The caller closes what it still holds.
    void clean_up() {
        for (int16_t s : std::set<int16_t>(held)) {
            int16_t ignored = 0;
            NL_CLOSESOCKET(s, &ignored);
        }
        held.clear();
    }

    std::vector<Outcome> outcomes;
    std::set<int16_t> held;
    std::string failed_op, reported_by, absorbed_by;

  private:
    void check_holdings(const std::string &name) {
        std::set<int16_t> in_use;
        for (int16_t s = 0; s < SLOT_COUNT; ++s) {
            if ((slot_table[s].flags & SLOT_IN_USE) != 0) in_use.insert(s);
        }
        EXPECT_EQ(in_use, held) << "after " << name;
        EXPECT_EQ(MaxCons, SLOT_COUNT - static_cast<int16_t>(held.size())) << "after " << name;
        EXPECT_EQ(stack_.open_descriptors(), static_cast<int16_t>(held.size())) << "after " << name;
    }

    qtest::ScriptedStack &stack_;
    size_t fail_at_;
    const std::vector<Outcome> *baseline_;
};

Outcome result_of(long r) {
    return Outcome{r, UNSET, ""};
}
Outcome received(int16_t r, const char *buf) {
    return Outcome{r, UNSET, r > 0 ? std::string(buf, static_cast<size_t>(r)) : ""};
}
Outcome entry_of(const nl_hostent *h) {
    if (h == nullptr) return result_of(-1);
    std::string data = h->h_name;
    data += "|" + std::string(h->h_addr_list[0], 4);
    return Outcome{0, UNSET, data};
}

// NL_SOCKET as a step of the run; the new socket is the caller's until it closes it.
bool socket_step(FaultRun &r, int16_t type, int16_t protocol, int16_t &s) {
    return r.step("NL_SOCKET", [&] {
        r.hold(s = NL_SOCKET(NL_AF_INET, type, protocol, &r.err));
        return result_of(s);
    });
}

// NL_CLOSESOCKET as a step of the run; the slot is no longer the caller's, whatever the result.
bool close_step(FaultRun &r, int16_t s) {
    return r.step("NL_CLOSESOCKET", [&] {
        int16_t got = NL_CLOSESOCKET(s, &r.err);
        r.release(s);
        return result_of(got);
    });
}

struct Sequence {
    const char *name;
    std::function<void(qtest::Library &, qtest::ScriptedStack &)> setup;
    std::function<void(FaultRun &)> body;
};

// ---- the sequences ----

void listen_and_accept(FaultRun &r) {
    int16_t l = -1, c = -1;
    nl_sockaddr_in any = address(0, 2323);
    if (!socket_step(r, NL_SOCK_STREAM, NL_IPPROTO_TCP, l)) return;
    if (!r.step("NL_BIND", [&] { return result_of(NL_BIND(l, &any, sizeof any, &r.err)); })) return;
    if (!r.step("NL_LISTEN", [&] { return result_of(NL_LISTEN(l, 5, &r.err)); })) return;
    if (!r.step("NL_ACCEPT", [&] {
            r.hold(c = NL_ACCEPT(l, nullptr, nullptr, &r.err));
            return result_of(c);
        }))
        return;
    nl_sockaddr_in peer{};
    int16_t length = sizeof peer;
    if (!r.step("NL_GETPEERNAME", [&] {
            int16_t got = NL_GETPEERNAME(c, &peer, &length, &r.err);
            return Outcome{got, UNSET, std::to_string(ntohs(peer.sin_port))};
        }))
        return;
    for (int16_t s : {c, l}) {
        if (!close_step(r, s)) return;
    }
}

// Every slot busy, then a connection comes: it is taken off the queue and dropped.
void accept_with_every_slot_busy(FaultRun &r) {
    std::vector<int16_t> sockets;
    for (int i = 0; i < SLOT_COUNT; ++i) {
        int16_t s = -1;
        if (!socket_step(r, NL_SOCK_STREAM, NL_IPPROTO_TCP, s)) return;
        sockets.push_back(s);
    }
    if (!r.step("NL_LISTEN", [&] { return result_of(NL_LISTEN(sockets[0], 1, &r.err)); })) return;
    // A failed accept leaves nothing to drop, a failed close of the dropped one nothing to keep.
    if (!r.step("NL_ACCEPT",
                [&] { return result_of(NL_ACCEPT(sockets[0], nullptr, nullptr, &r.err)); },
                {"accept", "close"}))
        return;
    for (int16_t s : sockets) {
        if (!close_step(r, s)) return;
    }
}

void connect_send_receive(FaultRun &r) {
    int16_t s = -1;
    nl_sockaddr_in far = address(0x0A000007, 2323);
    char buf[200];
    if (!socket_step(r, NL_SOCK_STREAM, NL_IPPROTO_TCP, s)) return;
    if (!r.step("NL_CONNECT", [&] { return result_of(NL_CONNECT(s, &far, sizeof far, &r.err)); }))
        return;
    int16_t one = 1;
    if (!r.step("NL_SOCKETIOCTL nonblock",
                [&] { return result_of(NL_SOCKETIOCTL(s, NL_IOCTL_NONBLOCK, &one, &r.err)); }))
        return;
    if (!r.step("NL_SEND", [&] { return result_of(NL_SEND(s, "hello", 5, 0, &r.err)); })) return;
    const nl_write_vector vec[3] = {{"", 0}, {"vector", 6}, {"never", 5}};
    if (!r.step("NL_WRITESOCKETV", [&] { return result_of(NL_WRITESOCKETV(s, vec, 3, &r.err)); }))
        return;
    if (!r.step("NL_RECV", [&] { return received(NL_RECV(s, buf, sizeof buf, 0, &r.err), buf); }))
        return;
    if (!r.step("NL_READSOCKET",
                [&] { return received(NL_READSOCKET(s, buf, sizeof buf, &r.err), buf); }))
        return;
    if (!r.step("NL_SOCKETIOCTL flush",
                [&] { return result_of(NL_SOCKETIOCTL(s, NL_IOCTL_FLUSH, nullptr, &r.err)); }))
        return;
    close_step(r, s);
}

void datagrams(FaultRun &r) {
    int16_t s = -1;
    nl_sockaddr_in to = address(0x0A000007, 2323);
    nl_sockaddr_in from{};
    int16_t from_length = sizeof from;
    char buf[100];
    if (!socket_step(r, NL_SOCK_DGRAM, NL_IPPROTO_UDP, s)) return;
    // The first send binds the socket, the second does not.
    for (const char *text : {"ping", "pong"}) {
        if (!r.step("NL_SENDTO",
                    [&] { return result_of(NL_SENDTO(s, text, 4, 0, &to, sizeof to, &r.err)); }))
            return;
    }
    if (!r.step("NL_RECVFROM", [&] {
            return received(NL_RECVFROM(s, buf, sizeof buf, 0, &from, &from_length, &r.err), buf);
        }))
        return;
    close_step(r, s);
}

void select_over_two(FaultRun &r) {
    int16_t a = -1, b = -1;
    for (int16_t *s : {&a, &b}) {
        if (!socket_step(r, NL_SOCK_STREAM, NL_IPPROTO_TCP, *s)) return;
    }
    nl_fd_set reads{{static_cast<uint16_t>((1u << a) | (1u << b)), 0}};
    nl_fd_set writes{{static_cast<uint16_t>(1u << b), 0}};
    nl_timeval poll{0, 0};
    if (!r.step("NL_SELECT", [&] {
            int16_t got = NL_SELECT(SLOT_COUNT, &reads, &writes, nullptr, &poll, &r.err);
            return Outcome{
                got, UNSET,
                std::to_string(reads.fds_bits[0]) + "/" + std::to_string(writes.fds_bits[0])};
        }))
        return;
    for (int16_t s : {a, b}) {
        if (!close_step(r, s)) return;
    }
}

// An opened session: reads, one write, the close. `read_absorbs`: failures a read absorbs.
void session_reads(FaultRun &r, int16_t s, int reads,
                   std::initializer_list<const char *> read_absorbs) {
    char buf[100];
    for (int i = 0; i < reads; ++i) {
        if (!r.step(
                "NL_READSOCKET",
                [&] { return received(NL_READSOCKET(s, buf, sizeof buf, &r.err), buf); },
                read_absorbs))
            return;
    }
    if (!r.step("NL_WRITESOCKET", [&] { return result_of(NL_WRITESOCKET(s, "ok\r", 3, &r.err)); }))
        return;
    close_step(r, s);
}

// The socket options and the non-blocking switch at the end of an opening: their results are not
// examined.
bool open_session(FaultRun &r, const nl_open_request &request, int16_t &s,
                  std::initializer_list<const char *> absorbs = {"fcntl", "setsockopt"}) {
    return r.step(
        "NL_OPENCOMS",
        [&] {
            r.hold(s = NL_OPENCOMS("far", "alice", 0, &request, 0, &r.err));
            return result_of(s);
        },
        absorbs);
}

void rlogin_session(FaultRun &r) {
    nl_open_request request{0, "TERM.INI", "rlogin"};
    int16_t s = -1;
    if (open_session(r, request, s)) session_reads(r, s, 1, {"setsockopt"});
}

// Reads with commands in them: the answers' sends may fail, which a read absorbs.
void telnet_session(FaultRun &r) {
    nl_open_request request{0, "TERM.INI", "telnet"};
    int16_t s = -1;
    if (open_session(r, request, s)) session_reads(r, s, 4, {"send", "setsockopt"});
}

// A number is no service name: its failed lookup ends where a successful miss would.
void explicit_session(FaultRun &r) {
    nl_open_request request{0, nullptr, "1023 2323"};
    int16_t s = -1;
    if (open_session(r, request, s, {"fcntl", "setsockopt", "getservbyname"}))
        session_reads(r, s, 0, {"setsockopt"});
}

// A refusal is reported whatever happens to the server's text after its verdict.
void rlogin_refused(FaultRun &r) {
    nl_open_request request{0, "TERM.INI", "rlogin"};
    int16_t s = -1;
    open_session(r, request, s, {"recv"});
}

void rexec_refused(FaultRun &r) {
    char text[24] = "";
    r.step("NL_REXEC",
           [&] { return result_of(NL_REXEC("far", 512, "bob", "pw", "ls", 1, text, 0)); },
           {"recv"});
}

void rexec_keep_open(FaultRun &r) {
    int16_t s = -1;
    char text[24] = "";
    char buf[100];
    if (!r.step("NL_REXEC",
                [&] {
                    r.hold(s = NL_REXEC("far", 512, "bob", "pw", "ls", 1, text, 0));
                    return result_of(s);
                },
                {"fcntl", "setsockopt"}))
        return;
    if (!r.step("NL_RECV", [&] { return received(NL_RECV(s, buf, sizeof buf, 0, &r.err), buf); }))
        return;
    close_step(r, s);
}

// The drain only ever ends the wait early: whatever fails in it, the command has run.
void rexec_drain(FaultRun &r) {
    char text[24] = "";
    r.step("NL_REXEC",
           [&] { return result_of(NL_REXEC("far", 512, "bob", "pw", "ls", 0, text, 0)); },
           {"fcntl", "setsockopt", "select", "recv", "close"});
}

void names_and_information(FaultRun &r) {
    if (!r.step("NL_CONFIGUREINTERFACE", [&] { return result_of(NL_CONFIGUREINTERFACE(0)); }))
        return;
    if (!r.step("NL_GETHOSTBYNAME", [&] { return entry_of(NL_GETHOSTBYNAME("far", &r.err)); }))
        return;
    const char far_address[4] = {10, 0, 0, 7};
    if (!r.step("NL_GETHOSTBYADDR",
                [&] { return entry_of(NL_GETHOSTBYADDR(far_address, 4, NL_AF_INET, &r.err)); }))
        return;
    r.step("NL_GETINFO", [&] {
        nl_interface_info info{};
        NL_GETINFO(&info);
        bool local = (info.interface_flags & NL_INFO_LOCAL_ADDRESS) != 0;
        return Outcome{local ? 0 : -1, UNSET,
                       std::string(reinterpret_cast<char *>(info.local_address), 4)};
    });
}

void add_far(qtest::ScriptedStack &stack) {
    stack.add_host("far", {10, 0, 0, 7}, {"far.example"});
}

const std::vector<Sequence> &sequences() {
    static const std::vector<Sequence> all = {
        {"socket, bind, listen, accept, getpeername, close",
         [](qtest::Library &, qtest::ScriptedStack &) {}, listen_and_accept},
        {"accept with every slot busy", [](qtest::Library &, qtest::ScriptedStack &) {},
         accept_with_every_slot_busy},
        {"socket, connect, ioctl, send, writev, recv, read, flush, close",
         [](qtest::Library &, qtest::ScriptedStack &stack) {
             stack.answer_recv("reply");
             stack.answer("recv", -1, NL_EWOULDBLOCK);
             stack.answer_recv(std::string(150, 'p'));
         },
         connect_send_receive},
        {"datagram socket, sendto with its bind, sendto, recvfrom, close",
         [](qtest::Library &, qtest::ScriptedStack &stack) { stack.answer_recv("datagram"); },
         datagrams},
        {"select over two sockets",
         [](qtest::Library &, qtest::ScriptedStack &stack) {
             stack.answer_select(2, 1 << 3, 1 << 4);
         },
         select_over_two},
        {"rlogin session, profile form, first reserved port busy",
         [](qtest::Library &lib, qtest::ScriptedStack &stack) {
             lib.write_file("TERM.INI", TERM_INI);
             add_far(stack);
             stack.answer("bind", -1, NL_EADDRINUSE);
             stack.answer_recv("\0"s);
             stack.answer_recv("Password: ");
         },
         rlogin_session},
        {"telnet session, profile form, reads with commands",
         [](qtest::Library &lib, qtest::ScriptedStack &stack) {
             lib.write_file("TERM.INI", TERM_INI);
             add_far(stack);
             stack.answer_recv("login: " + IAC + DO + "\x01" + IAC + WILL + "\x03");
             stack.answer_recv("ab" + IAC);  // a command cut by the end of a read
             stack.answer_recv(DO + "\x18" + "cd" + IAC + IAC + "e");
             stack.answer_recv(IAC + SB + "\x18\x01" + IAC + SE + IAC + DO + "\x1f");
         },
         telnet_session},
        {"explicit port string session",
         [](qtest::Library &, qtest::ScriptedStack &stack) { add_far(stack); }, explicit_session},
        {"rlogin session refused",
         [](qtest::Library &lib, qtest::ScriptedStack &stack) {
             lib.write_file("TERM.INI", TERM_INI);
             add_far(stack);
             stack.answer_recv("\x01");
             stack.answer_select(1, 1u << 3);
             stack.answer_recv("no such user\n");
         },
         rlogin_refused},
        {"rexec refused",
         [](qtest::Library &, qtest::ScriptedStack &stack) {
             add_far(stack);
             stack.answer_recv("\x01");
             stack.answer_select(1, 1u << 3);
             stack.answer_recv("Login incorrect.\n");
         },
         rexec_refused},
        {"rexec, keep open",
         [](qtest::Library &, qtest::ScriptedStack &stack) {
             add_far(stack);
             stack.answer_recv("\0"s);
             stack.answer_recv("output");
         },
         rexec_keep_open},
        {"rexec, drain",
         [](qtest::Library &, qtest::ScriptedStack &stack) {
             add_far(stack);
             stack.answer_recv("\0"s);
             stack.answer_select(1, 1 << 3);
             stack.answer_recv("first chunk");
             stack.answer_select(1, 1 << 3);
             stack.answer("recv", 0);
         },
         rexec_drain},
        {"configure, host by name and by address, information",
         [](qtest::Library &, qtest::ScriptedStack &stack) {
             add_far(stack);
             stack.add_host("scripted-host", {10, 0, 0, 9});
         },
         names_and_information},
    };
    return all;
}

// The whole run must leave the library as it found it.
void expect_all_free(const qtest::ScriptedStack &stack) {
    EXPECT_EQ(MaxCons, SLOT_COUNT);
    for (int16_t s = 0; s < SLOT_COUNT; ++s)
        EXPECT_EQ(slot_table[s].flags, 0) << "slot " << s;
    EXPECT_EQ(stack.open_descriptors(), 0);
}

TEST(HostileFaultInjection, EveryStackCallOfEverySequenceFailsOnce) {
    int points = 0, reported = 0, absorbed = 0;
    for (const Sequence &sequence : sequences()) {
        SCOPED_TRACE(sequence.name);
        std::vector<Outcome> baseline;
        size_t calls = 0;
        {
            qtest::Library lib;
            qtest::ScriptedStack stack;
            sequence.setup(lib, stack);
            stack.clear_calls();
            FaultRun run(stack, 0, nullptr);
            sequence.body(run);
            calls = stack.calls().size();
            run.clean_up();
            EXPECT_EQ(stack.calls().size(), calls) << "the sequence closes what it opens";
            expect_all_free(stack);
            baseline = run.outcomes;
        }
        ASSERT_GT(calls, 0u);
        for (size_t n = 1; n <= calls; ++n) {
            SCOPED_TRACE("stack call " + std::to_string(n) + " of " + std::to_string(calls));
            qtest::Library lib;
            qtest::ScriptedStack stack;
            sequence.setup(lib, stack);
            stack.clear_calls();
            stack.fail_nth(static_cast<int>(n), INJECTED);
            FaultRun run(stack, n, &baseline);
            sequence.body(run);
            EXPECT_FALSE(run.failed_op.empty()) << "the failure never came";
            run.clean_up();
            expect_all_free(stack);
            ++points;
            if (!run.reported_by.empty()) ++reported;
            if (!run.absorbed_by.empty()) ++absorbed;
        }
    }
    std::printf(
        "fault injection: %d failure points over %zu sequences (%d reported, %d absorbed)\n",
        points, sequences().size(), reported, absorbed);
}

// ---- the real stack ----

// Failures the real stack reports (refused connects, a port in use, peers that close early or
// refuse) leave no slot and no descriptor behind.
TEST(HostileFaultInjection, RealStackFailuresLeaveNoDescriptorBehind) {
    qtest::Library lib;
    lib.write_file("TERM.INI", TERM_INI);
    const int before = open_file_descriptors();
    int16_t err = 0;
    {
        // Connect to a port nobody listens on.
        nl_sockaddr_in refused = address(INADDR_LOOPBACK, closed_port());
        int16_t s = NL_SOCKET(NL_AF_INET, NL_SOCK_STREAM, NL_IPPROTO_TCP, &err);
        ASSERT_GE(s, 0);
        EXPECT_EQ(NL_CONNECT(s, &refused, sizeof refused, &err), -1);
        EXPECT_EQ(err, NL_ECONNREFUSED);
        EXPECT_EQ(NL_CLOSESOCKET(s, &err), 0);

        // Bind to a port in use, and accept on a socket that does not listen.
        int holder = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in held{};
        held.sin_family = AF_INET;
        held.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof held;
        ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&held), length), 0);
        ASSERT_EQ(listen(holder, 1), 0);
        getsockname(holder, reinterpret_cast<sockaddr *>(&held), &length);
        nl_sockaddr_in in_use = address(INADDR_LOOPBACK, ntohs(held.sin_port));
        s = NL_SOCKET(NL_AF_INET, NL_SOCK_STREAM, NL_IPPROTO_TCP, &err);
        EXPECT_EQ(NL_BIND(s, &in_use, sizeof in_use, &err), -1);
        EXPECT_EQ(err, NL_EADDRINUSE);
        EXPECT_EQ(NL_ACCEPT(s, nullptr, nullptr, &err), -1);
        EXPECT_EQ(err, NL_EINVAL);
        EXPECT_EQ(MaxCons, 15);
        EXPECT_EQ(NL_CLOSESOCKET(s, &err), 0);
        close(holder);

        // A socket the stack cannot make, and one slot too many.
        EXPECT_LT(NL_SOCKET(NL_AF_INET, NL_SOCK_STREAM, 99, &err), 0);
        EXPECT_EQ(err, NL_EPROTONOSUPPORT);
        std::vector<int16_t> all;
        for (int i = 0; i < SLOT_COUNT; ++i)
            all.push_back(NL_SOCKET(NL_AF_INET, NL_SOCK_DGRAM, NL_IPPROTO_UDP, &err));
        EXPECT_EQ(NL_SOCKET(NL_AF_INET, NL_SOCK_DGRAM, NL_IPPROTO_UDP, &err), -3);
        for (int16_t each : all)
            EXPECT_EQ(NL_CLOSESOCKET(each, &err), 0);

        // Session openings that fail at the connect.
        std::string ports = "0 " + std::to_string(closed_port());
        nl_open_request explicit_request{0, nullptr, ports.c_str()};
        EXPECT_EQ(NL_OPENCOMS("127.0.0.1", "alice", 0, &explicit_request, 0, &err), -3);
        EXPECT_EQ(NL_REXEC("127.0.0.1", static_cast<int16_t>(closed_port()), "bob", "pw", "ls", 1,
                           nullptr, 0),
                  -3);
        EXPECT_EQ(NL_OPENCOMS("", "alice", 0, &explicit_request, 0, &err), -2);
    }
    {
        // Peers that close before their verdict, or refuse.
        qtest::LoopbackServer rlogin_lost([](qtest::ServerConnection &c) { c.read_nul_fields(4); });
        qtest::LoopbackServer rlogin_refused([](qtest::ServerConnection &c) {
            c.read_nul_fields(4);
            c.send("\x01no such user\n");
        });
        qtest::LoopbackServer rexec_lost([](qtest::ServerConnection &c) { c.read_nul_fields(4); });
        qtest::LoopbackServer rexec_refused([](qtest::ServerConnection &c) {
            c.read_nul_fields(4);
            c.send("\x01Login incorrect.\n");
        });
        qtest::LoopbackServer telnet_gone(
            [](qtest::ServerConnection &c) { c.send(IAC + DO + "\x01"); });
        nl_open_request rlogin{0, "TERM.INI", "rlogin"};
        nl_open_request telnet{0, "TERM.INI", "telnet"};
        {
            qtest::ServicePorts login({{"login", rlogin_lost.port()}});
            EXPECT_EQ(NL_OPENCOMS("127.0.0.1", "alice", 0, &rlogin, 0, &err), -3);
        }
        {
            qtest::ServicePorts login({{"login", rlogin_refused.port()}});
            EXPECT_EQ(NL_OPENCOMS("127.0.0.1", "alice", 0, &rlogin, 0, &err), -3);
        }
        char text[24] = "";
        EXPECT_EQ(NL_REXEC("127.0.0.1", static_cast<int16_t>(rexec_lost.port()), "bob", "pw", "ls",
                           1, text, 0),
                  -3);
        EXPECT_EQ(NL_REXEC("127.0.0.1", static_cast<int16_t>(rexec_refused.port()), "bob", "pw",
                           "ls", 1, text, 0),
                  -4);
        EXPECT_STREQ(text, "\x01Login incorrect.\n");
        {
            qtest::ServicePorts ports({{"telnet", telnet_gone.port()}});
            int16_t s = NL_OPENCOMS("127.0.0.1", "alice", 0, &telnet, 0, &err);
            ASSERT_GE(s, 0);
            telnet_gone.join();
            // The peer's request, then its end of stream (or a reset, once our answer met a
            // closed socket).
            std::string data = qtest::read_session(s, "");
            EXPECT_EQ(data, "");
            EXPECT_EQ(NL_CLOSESOCKET(s, &err), 0);
        }
    }
    EXPECT_EQ(MaxCons, SLOT_COUNT);
    EXPECT_EQ(real_stack_open_count(), 0);
    EXPECT_EQ(open_file_descriptors(), before);
}

}  // namespace
