// The soak on loopback: sixteen telnet sessions at once through NL_OPENCOMS, driven by
// NL_SELECT, exchanging checked data both ways through a server that interleaves telnet
// commands; then 10,000 session openings and closes; then an accept flood with every slot busy.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "qnetlib.h"
#include "sockets/slots.h"
#include "stack/stack.h"
#include "support/hostile_soak_server.h"
#include "support/library_fixture.h"
#include "support/loopback.h"
#include "support/sessions_servers.h"

namespace {

using Clock = std::chrono::steady_clock;
using qtest::open_file_descriptors;
using qtest::SoakServer;
using qtest::SoakStream;

constexpr int SESSIONS = SLOT_COUNT;
constexpr int DEFAULT_EXCHANGE_SECONDS = 40;  // QNETLIB_SOAK_SECONDS overrides it
constexpr int DRAIN_SECONDS = 20;             // for the echoes still on their way
constexpr uint64_t WINDOW = 32 * 1024;        // payload a session may have unechoed
constexpr int SLOW_EXCHANGE_SECONDS = 8;
constexpr uint64_t SLOW_WINDOW = 256 * 1024;  // well past the send and receive buffers
constexpr int CYCLES = 10000;
constexpr int FLOOD = 2000;
constexpr int WAIT_MS = 5000;
constexpr uint8_t IAC = 255;

int exchange_seconds() {
    const char *text = std::getenv("QNETLIB_SOAK_SECONDS");
    int seconds = text != nullptr ? std::atoi(text) : DEFAULT_EXCHANGE_SECONDS;
    return seconds > 0 ? seconds : DEFAULT_EXCHANGE_SECONDS;
}

bool has(const nl_fd_set &set, int16_t s) {
    return (set.fds_bits[s / 16] >> (s % 16) & 1) != 0;
}
void add(nl_fd_set &set, int16_t s) {
    set.fds_bits[s / 16] = static_cast<uint16_t>(set.fds_bits[s / 16] | 1u << (s % 16));
}

// One session of the exchange. Its payload starts with its index, then follows its stream; it
// is written with every 255 doubled, and must come back as it went.
struct Session {
    int16_t s = -1;
    uint8_t index = 0;
    uint16_t port = 0;
    SoakStream out{0}, check{0};
    uint64_t sent = 0, received = 0, mismatched = 0;
    uint32_t checksum_out = qtest::FNV_START;
    std::string pending;  // written as it stands; always begins at a whole byte of payload
    size_t pending_at = 0;
    bool pair_cut = false;    // a write ended between the two halves of a doubled 255
    uint64_t full_sends = 0;  // writes the stack took in part or not at all
    std::string fault;

    uint8_t next_out() { return sent == 0 ? index : out.next(); }
    uint8_t next_expected() { return received == 0 ? index : check.next(); }

    void produce(size_t n) {
        if (pending_at == pending.size()) {
            pending.clear();
            pending_at = 0;
        }
        for (size_t i = 0; i < n; ++i) {
            uint8_t b = next_out();
            pending.push_back(static_cast<char>(b));
            if (b == IAC) pending.push_back(static_cast<char>(IAC));
            checksum_out = qtest::fnv1a(checksum_out, b);
            ++sent;
        }
    }

    // True when the bytes written so far end between the two halves of a doubled 255.
    bool splits_pair(size_t from, size_t to) const {
        size_t i = from;
        while (i < to)
            i += static_cast<uint8_t>(pending[i]) == IAC ? 2 : 1;
        return i > to;
    }

    void write(size_t want) {
        want = std::min(want, pending.size() - pending_at);
        int16_t err = 0;
        int16_t n =
            NL_WRITESOCKET(s, pending.data() + pending_at, static_cast<int16_t>(want), &err);
        if (n < 0) {
            if (err != NL_EWOULDBLOCK) fault = "write failed, error " + std::to_string(err);
            ++full_sends;
            return;
        }
        if (static_cast<size_t>(n) < want) ++full_sends;
        // A cut pair is finished by the first byte of the next write that takes any; waiting
        // for room here would stall every session while the server holds its reads.
        size_t from = pending_at;
        pending_at += static_cast<size_t>(n);
        if (pair_cut && n > 0) {
            pair_cut = false;
            ++from;
        }
        if (!pair_cut) pair_cut = splits_pair(from, pending_at);
    }

    void read(char *buffer, int16_t length) {
        int16_t err = 0;
        int16_t n = NL_READSOCKET(s, buffer, length, &err);
        if (n > 0) {
            for (int16_t i = 0; i < n; ++i) {
                if (static_cast<uint8_t>(buffer[i]) != next_expected()) ++mismatched;
                ++received;
            }
        } else if (n == 0) {
            fault = "end of stream";
        } else if (err != NL_EWOULDBLOCK) {
            fault = "read failed, error " + std::to_string(err);
        }
    }
};

struct Figures {
    uint64_t bytes_out = 0, bytes_in = 0, lost_or_corrupted = 0, commands = 0, answers = 0;
    int cycles = 0, refused_accepts = 0;
};

// How an exchange runs: the server's mode, its length, the payload a session may have
// unechoed, and whether the sessions' send buffers are made small so that they fill.
struct Phase {
    SoakServer::Mode mode;
    int seconds;
    uint64_t window;
    bool small_send_buffers;
};

// Sixteen telnet sessions at once, exchanging until the budget is spent, then draining.
void exchange(const Phase &phase, Figures &figures) {
    SoakServer server(phase.mode);
    qtest::ServicePorts ports({{"telnet", server.port()}});
    nl_open_request telnet{0, "TERM.INI", "telnet"};

    std::vector<Session> sessions(SESSIONS);
    for (int i = 0; i < SESSIONS; ++i) {
        Session &session = sessions[static_cast<size_t>(i)];
        int16_t err = 0;
        session.s = NL_OPENCOMS("127.0.0.1", "soak", 0, &telnet, 0, &err);
        ASSERT_GE(session.s, 0) << "session " << i;
        ASSERT_EQ(slot_table[session.s].service, 2);
        session.index = static_cast<uint8_t>(i);
        session.out = session.check = SoakStream(SoakServer::stream_seed(session.index));
        session.port = ntohs(qtest::local_port(session.s));
        if (phase.small_send_buffers) {
            int size = 4096;
            setsockopt(real_stack_linux_fd(slot_table[session.s].phys), SOL_SOCKET, SO_SNDBUF,
                       &size, sizeof size);
        }
    }
    ASSERT_EQ(MaxCons, 0);

    SoakStream noise(7);
    char buffer[1024];
    const auto produce_until = Clock::now() + std::chrono::seconds(phase.seconds);
    const auto give_up = produce_until + std::chrono::seconds(DRAIN_SECONDS);
    bool reads_held = phase.small_send_buffers;
    for (;;) {
        const bool producing = Clock::now() < produce_until;
        // The server starts reading once every session has met a full send buffer.
        if (reads_held &&
            (!producing || std::all_of(sessions.begin(), sessions.end(),
                                       [](const Session &x) { return x.full_sends > 0; }))) {
            server.release_reads();
            reads_held = false;
        }
        bool settled = true;
        nl_fd_set reads{}, writes{};
        for (Session &session : sessions) {
            if (!session.fault.empty()) continue;
            if (producing && session.pending_at == session.pending.size() &&
                session.sent - session.received < phase.window) {
                session.produce(1 + noise.below(phase.small_send_buffers ? 16384 : 2048));
            }
            if (session.pending_at < session.pending.size()) add(writes, session.s);
            if (session.received < session.sent) settled = false;
            // The library may answer a telnet request during a read: a cut pair must be whole on
            // the wire before the next one.
            if (!session.pair_cut) add(reads, session.s);
        }
        if ((!producing && settled) || Clock::now() >= give_up) break;
        nl_timeval timeout{0, 100000};
        int16_t err = 0;
        int16_t ready = NL_SELECT(SESSIONS, &reads, &writes, nullptr, &timeout, &err);
        ASSERT_GE(ready, 0) << "select failed, error " << err;
        for (Session &session : sessions) {
            if (!session.fault.empty()) continue;
            // Small send buffers are pushed on every round with all there is, so that they fill.
            if (phase.small_send_buffers) {
                session.write(session.pending.size());
            } else if (has(writes, session.s)) {
                session.write(1 + noise.below(4096));
            }
            if (has(reads, session.s) && !session.pair_cut) {
                // Small reads cut commands and doubled 255s between two reads.
                int16_t length = static_cast<int16_t>(
                    noise.below(8) == 0 ? 1 + noise.below(3) : 1 + noise.below(sizeof buffer));
                session.read(buffer, length);
            }
        }
    }

    for (Session &session : sessions) {
        int16_t err = 0;
        EXPECT_EQ(session.fault, "") << "session " << int{session.index};
        EXPECT_EQ(NL_CLOSESOCKET(session.s, &err), 0);
    }
    ASSERT_TRUE(server.wait_closed(SESSIONS, WAIT_MS)) << "the server saw every session end";

    std::map<uint16_t, qtest::SoakConnection> seen;
    for (const auto &c : server.connections())
        seen[c.peer_port] = c;
    for (const Session &session : sessions) {
        SCOPED_TRACE("session " + std::to_string(session.index));
        auto found = seen.find(session.port);
        ASSERT_NE(found, seen.end());
        const qtest::SoakConnection &c = found->second;
        EXPECT_EQ(c.payload_in, session.sent);
        EXPECT_EQ(c.mismatched, 0u);
        EXPECT_EQ(c.checksum_in, session.checksum_out);
        EXPECT_EQ(c.bad_commands, 0u);
        EXPECT_EQ(session.received, session.sent);
        EXPECT_EQ(session.mismatched, 0u);
        EXPECT_GT(c.commands_out, 0u);
        EXPECT_GT(c.answers_in, 0u);
        if (phase.small_send_buffers) {
            EXPECT_GT(session.full_sends, 0u);
        }
        figures.bytes_out += session.sent;
        figures.bytes_in += session.received;
        figures.commands += c.commands_out;
        figures.answers += c.answers_in;
        auto gap = [](uint64_t a, uint64_t b) { return a > b ? a - b : b - a; };
        figures.lost_or_corrupted += gap(session.sent, c.payload_in) + c.mismatched +
                                     gap(session.sent, session.received) + session.mismatched;
    }
}

// Openings and closes, half explicit ("0 <port>", a reserved port searched) and half telnet. The
// server answers each close with a reset, which leaves no TIME_WAIT at either end: the searched
// ports are free again at once, for this process and for every other.
void open_close_cycles(Figures &figures) {
    SoakServer server(SoakServer::Mode::reset_when_closed);
    qtest::ServicePorts ports({{"telnet", server.port()}});
    const std::string spec = "0 " + std::to_string(server.port());
    const nl_open_request explicit_request{0, nullptr, spec.c_str()};
    const nl_open_request telnet{0, "TERM.INI", "telnet"};
    int failures = 0;
    for (int i = 0; i < CYCLES && failures < 10; ++i) {
        int16_t err = 0;
        int16_t s =
            NL_OPENCOMS("127.0.0.1", "soak", 0, i % 2 ? &telnet : &explicit_request, 0, &err);
        const bool ok = s >= 0 && NL_CLOSESOCKET(s, &err) == 0 && MaxCons == SLOT_COUNT;
        if (!ok) {
            ++failures;
            ADD_FAILURE() << "cycle " << i << ": socket " << s << " error " << err;
            continue;
        }
        ++figures.cycles;
    }
    EXPECT_EQ(figures.cycles, CYCLES);
    EXPECT_TRUE(server.wait_closed(static_cast<size_t>(figures.cycles), WAIT_MS));
}

// Every slot busy, one of them listening: each connection is accepted off the queue, closed,
// and refused with -3; nothing changes in the table.
void accept_flood(Figures &figures) {
    int16_t err = 0;
    int16_t listener = NL_SOCKET(NL_AF_INET, NL_SOCK_STREAM, NL_IPPROTO_TCP, &err);
    nl_sockaddr_in any{};
    any.sin_family = NL_AF_INET;
    any.sin_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(NL_BIND(listener, &any, sizeof any, &err), 0);
    ASSERT_EQ(NL_LISTEN(listener, 1, &err), 0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    target.sin_port = qtest::local_port(listener);
    while (MaxCons > 0)
        ASSERT_GE(NL_SOCKET(NL_AF_INET, NL_SOCK_DGRAM, NL_IPPROTO_UDP, &err), 0);
    const int16_t descriptors = real_stack_open_count();

    for (int i = 0; i < FLOOD; ++i) {
        int peer = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(connect(peer, reinterpret_cast<sockaddr *>(&target), sizeof target), 0);
        err = 777;
        EXPECT_EQ(NL_ACCEPT(listener, nullptr, nullptr, &err), -3);
        EXPECT_EQ(err, 777);
        // The dropped connection reaches its peer as an end of stream.
        pollfd p{peer, POLLIN, 0};
        char c;
        const bool dropped = poll(&p, 1, WAIT_MS) == 1 && recv(peer, &c, 1, 0) == 0;
        linger hard{1, 0};
        setsockopt(peer, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        close(peer);
        const bool unchanged = MaxCons == 0 && real_stack_open_count() == descriptors;
        if (!dropped || !unchanged) {
            ADD_FAILURE() << "connection " << i << (dropped ? "" : " not dropped")
                          << (unchanged ? "" : ", table changed");
            break;
        }
        ++figures.refused_accepts;
    }
    for (int16_t s = 0; s < SLOT_COUNT; ++s)
        EXPECT_EQ(NL_CLOSESOCKET(s, &err), 0);
}

TEST(HostileSoak, SessionsCyclesAndAcceptFlood) {
    // No trace: the soak measures the calls, not the trace file.
    qtest::Library lib("", 0);
    lib.write_file("TERM.INI", "[telnet]\nNetworkService=2\n");
    const int descriptors_before = open_file_descriptors();
    Figures figures;

    exchange({SoakServer::Mode::telnet_echo, exchange_seconds(), WINDOW, false}, figures);
    ASSERT_FALSE(HasFatalFailure());
    open_close_cycles(figures);
    accept_flood(figures);

    int in_use = 0;
    for (int16_t s = 0; s < SLOT_COUNT; ++s)
        in_use += (slot_table[s].flags & SLOT_IN_USE) != 0 ? 1 : 0;
    const int slot_leaks = std::max(in_use, SLOT_COUNT - MaxCons);
    const int descriptor_leaks =
        open_file_descriptors() - descriptors_before + real_stack_open_count();
    EXPECT_EQ(figures.lost_or_corrupted, 0u);
    EXPECT_EQ(slot_leaks, 0);
    EXPECT_EQ(descriptor_leaks, 0);
    EXPECT_GT(figures.bytes_out, 0u);
    std::printf(
        "soak: sessions %d, bytes out %llu, bytes in %llu, lost or corrupted %llu, slot leaks %d, "
        "descriptor leaks %d; telnet commands %llu, answers %llu; open/close cycles %d; "
        "accepts refused with every slot busy %d\n",
        SESSIONS, static_cast<unsigned long long>(figures.bytes_out),
        static_cast<unsigned long long>(figures.bytes_in),
        static_cast<unsigned long long>(figures.lost_or_corrupted), slot_leaks, descriptor_leaks,
        static_cast<unsigned long long>(figures.commands),
        static_cast<unsigned long long>(figures.answers), figures.cycles, figures.refused_accepts);
}

// A server that reads slowly: every session's writes meet a full send buffer, telnet answers
// wait behind it, and both directions must still arrive byte for byte.
TEST(HostileSoak, SlowReaderFillsEverySendBuffer) {
    qtest::Library lib("", 0);
    lib.write_file("TERM.INI", "[telnet]\nNetworkService=2\n");
    Figures figures;
    exchange({SoakServer::Mode::slow_telnet_echo, SLOW_EXCHANGE_SECONDS, SLOW_WINDOW, true},
             figures);
    EXPECT_EQ(figures.lost_or_corrupted, 0u);
    EXPECT_GT(figures.bytes_out, 0u);
    EXPECT_EQ(MaxCons, SLOT_COUNT);
    std::printf("slow reader: bytes out %llu, bytes in %llu, lost or corrupted %llu\n",
                static_cast<unsigned long long>(figures.bytes_out),
                static_cast<unsigned long long>(figures.bytes_in),
                static_cast<unsigned long long>(figures.lost_or_corrupted));
}

}  // namespace
