// Sessions on the real stack against servers of the tests' own on loopback: rlogin, telnet,
// explicit ports and rexec, with the real wire exchange.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <iterator>
#include <string>
#include <thread>

#include "qnetlib.h"
#include "sessions/sessions.h"
#include "sockets/slots.h"
#include "stack/stack.h"
#include "support/library_fixture.h"
#include "support/loopback.h"
#include "support/sessions_servers.h"

namespace {

using namespace std::string_literals;
using qtest::LoopbackServer;
using qtest::read_session;
using qtest::ServerConnection;
using qtest::ServicePorts;

const char LOOPBACK[] = "127.0.0.1";

class SessionsLoopback : public ::testing::Test {
  protected:
    SessionsLoopback() {
        lib.write_file("TERM.INI", "[rlogin]\n[telnet]\nNetworkService=2\n");
        lib.clear_trace();
    }

    int16_t open_profile(const char *section) {
        nl_open_request request{0, "TERM.INI", section};
        return NL_OPENCOMS(LOOPBACK, "alice", 0, &request, 0, &err);
    }

    qtest::Library lib;
    int16_t err = 0;
};

void pause_ms(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void no_delay(ServerConnection &c) {
    int one = 1;
    setsockopt(c.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Real rlogind sends its verdict and the password prompt in one segment: the prompt must reach
// the caller.
TEST_F(SessionsLoopback, RloginVerdictAndBannerInOneSegment) {
    std::string record;
    LoopbackServer server([&](ServerConnection &c) {
        record = c.read_nul_fields(4);
        c.send("\0Password: "s);
        if (c.read_bytes(6) == "secret") c.send("\r\nWelcome\r\n");
        c.wait_closed();
    });
    ServicePorts ports({{"login", server.port()}});
    int16_t s = open_profile("rlogin");
    ASSERT_GE(s, 0);
    EXPECT_EQ(slot_table[s].service, 1);
    EXPECT_EQ(read_session(s, "Password: "), "Password: ");
    EXPECT_EQ(NL_WRITESOCKET(s, "secret", 6, &err), 6);
    EXPECT_EQ(read_session(s, "Welcome\r\n"), "\r\nWelcome\r\n");
    EXPECT_EQ(NL_CLOSESOCKET(s, &err), 0);
    server.join();
    EXPECT_EQ(record, "\0alice\0alice\0vt100/9600\0"s);
    if (geteuid() == 0) {
        EXPECT_GE(server.peer_port(), 514);
        EXPECT_LE(server.peer_port(), 1023);
    } else {
        // Unprivileged: the first reserved port is refused and the stack picks one instead.
        EXPECT_TRUE(lib.trace_has("lport 1023 not permitted errno 13, stack chooses the port\r\n"));
        EXPECT_GT(server.peer_port(), 1023);
    }
}

TEST_F(SessionsLoopback, RloginRefusal) {
    LoopbackServer server([](ServerConnection &c) {
        c.read_nul_fields(4);
        c.send("\x01Permission denied.\n");
    });
    ServicePorts ports({{"login", server.port()}});
    EXPECT_EQ(open_profile("rlogin"), -3);
    EXPECT_TRUE(lib.trace_has("OPEN: Remote server error Permission denied.\\x0A\r\n"));
    EXPECT_EQ(MaxCons, 16);
}

// The refused login's text reaches the caller whole or cut to its buffer, and the next opening
// clears it: a later failure of another kind must not show the last server's words.
TEST_F(SessionsLoopback, RefusedLoginTextIsGivenUntilTheNextOpening) {
    LoopbackServer refusing([](ServerConnection &c) {
        c.read_nul_fields(4);
        c.send("\x01Permission denied.\r\n");
    });
    ServicePorts ports({{"login", refusing.port()}});
    EXPECT_EQ(open_profile("rlogin"), -3);
    refusing.join();

    char text[64];
    EXPECT_EQ(NL_GETREFUSALTEXT(text, sizeof text, &err), 20);
    EXPECT_EQ(std::string(text), "Permission denied.\r\n");
    char small[5];
    EXPECT_EQ(NL_GETREFUSALTEXT(small, sizeof small, &err), 4);
    EXPECT_EQ(std::string(small), "Perm");
    EXPECT_EQ(NL_GETREFUSALTEXT(small, 1, &err), 0);
    EXPECT_EQ(small[0], '\0');

    err = 0;
    EXPECT_EQ(NL_GETREFUSALTEXT(nullptr, sizeof text, &err), -1);
    EXPECT_EQ(err, NL_EINVAL);
    err = 0;
    EXPECT_EQ(NL_GETREFUSALTEXT(text, 0, &err), -1);
    EXPECT_EQ(err, NL_EINVAL);
    EXPECT_EQ(NL_GETREFUSALTEXT(text, -1, nullptr), -1);

    // The next opening fails before any server speaks: no text, not the old one.
    EXPECT_EQ(NL_OPENCOMS(LOOPBACK, "alice", 0, nullptr, 0, &err), -3);
    EXPECT_EQ(NL_GETREFUSALTEXT(text, sizeof text, &err), 0);
    EXPECT_EQ(std::string(text), "");
}

// The server's requests arrive cut at every boundary: the reads come back clean and each
// request is answered once.
TEST_F(SessionsLoopback, TelnetNegotiationAcrossSegments) {
    std::string answers, later;
    LoopbackServer server([&](ServerConnection &c) {
        no_delay(c);
        const std::string segments[] = {
            "Wel\xff"s,
            "\xfb\x01"s + "come\r\n\xff\xfb"s,
            "\x03\xff\xfd"s,
            "\x18login: "s,
        };
        for (const auto &segment : segments) {
            c.send(segment);
            pause_ms(30);
        }
        answers = c.read_bytes(9);
        c.send("\xff\xfd\x01"s);  // DO ECHO: WONT ECHO is new, DO ECHO went out already
        later = c.read_bytes(3);
        c.send("bye");
    });
    ServicePorts ports({{"telnet", server.port()}});
    int16_t s = open_profile("telnet");
    ASSERT_GE(s, 0);
    EXPECT_EQ(slot_table[s].service, 2);
    std::string data = read_session(s, "");
    server.join();
    EXPECT_EQ(data, "Welcome\r\nlogin: bye");
    EXPECT_EQ(answers, "\xff\xfd\x01\xff\xfd\x03\xff\xfc\x18"s);  // DO ECHO, DO SGA, WONT TERMTYPE
    EXPECT_EQ(later, "\xff\xfc\x01"s);
    NL_CLOSESOCKET(s, &err);
}

// A server that asks again after every refusal, for options on both sides of 32: each refusal
// goes out once, however often it is asked.
TEST_F(SessionsLoopback, TelnetRefusalsGoOutOncePerOptionAndKind) {
    const uint8_t options[] = {5, 31, 32, 40, 255};
    constexpr int ASKS = 10000;
    std::string first, rest;
    LoopbackServer server([&](ServerConnection &c) {
        no_delay(c);
        std::string requests;
        for (uint8_t o : options)
            requests += "\xff\xfd"s + static_cast<char>(o) + "\xff\xfb"s + static_cast<char>(o);
        c.send(requests);
        first = c.read_bytes(requests.size());
        std::string again;
        for (int i = 0; i < ASKS; ++i) {
            const char o = static_cast<char>(options[i % std::size(options)]);
            again += (i % 2 == 0 ? "\xff\xfd"s : "\xff\xfb"s) + o;
        }
        c.send(again + "end");
        rest = c.read_until_closed();
    });
    ServicePorts ports({{"telnet", server.port()}});
    int16_t s = open_profile("telnet");
    ASSERT_GE(s, 0);
    EXPECT_EQ(read_session(s, "end"), "end");
    NL_CLOSESOCKET(s, &err);
    server.join();
    std::string refusals;
    for (uint8_t o : options)
        refusals += "\xff\xfc"s + static_cast<char>(o) + "\xff\xfe"s + static_cast<char>(o);
    EXPECT_EQ(first, refusals);
    EXPECT_EQ(rest, "");
}

// A server's Synch is IAC DM with urgent data; whichever of its bytes is urgent, the session
// stays in line and the caller gets neither byte.
TEST_F(SessionsLoopback, TelnetSynchAsUrgentDataLeavesNoByteBehind) {
    struct Synch {
        const char *name;
        std::string urgent, after;  // the urgent send, then what follows it
    };
    const Synch table[] = {
        {"urgent DM", "\xff\xf2"s, "after"},
        {"urgent IAC", "\xff"s, "\xf2"s + "after"},
    };
    for (const Synch &synch : table) {
        SCOPED_TRACE(synch.name);
        LoopbackServer server([&](ServerConnection &c) {
            no_delay(c);
            c.send("before");
            pause_ms(30);
            ASSERT_EQ(::send(c.fd(), synch.urgent.data(), synch.urgent.size(), MSG_OOB),
                      static_cast<ssize_t>(synch.urgent.size()));
            pause_ms(30);
            c.send(synch.after);
            c.wait_closed();
        });
        ServicePorts ports({{"telnet", server.port()}});
        int16_t s = open_profile("telnet");
        ASSERT_GE(s, 0);
        EXPECT_EQ(read_session(s, "after"), "beforeafter");
        NL_CLOSESOCKET(s, &err);
        server.join();
    }
}

// Waits through NL_SELECT until s is readable; false when the time runs out.
bool session_readable(int16_t s) {
    nl_fd_set readable{};
    readable.fds_bits[s / 16] = static_cast<uint16_t>(1u << (s % 16));
    nl_timeval timeout{qtest::SESSION_TIMEOUT_MS / 1000, 0};
    int16_t err = 0;
    return NL_SELECT(static_cast<int16_t>(s + 1), &readable, nullptr, nullptr, &timeout, &err) == 1;
}

// Urgent data stays in line on a telnet session, so a caller's urgent read is refused with
// EINVAL and the byte comes with the data; a session of explicit ports leaves it out of line.
TEST_F(SessionsLoopback, UrgentReadIsRefusedOnTelnetSessions) {
    struct Row {
        const char *what;
        bool telnet;
        int16_t urgent_result;
        int16_t urgent_err;
        std::string urgent, in_line;
    };
    const Row rows[] = {
        {"telnet", true, -1, NL_EINVAL, "", "a!"},
        {"explicit ports", false, 1, 0, "!", "a"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        LoopbackServer server([&](ServerConnection &c) {
            // One segment, whose last byte "!" is urgent.
            ASSERT_EQ(::send(c.fd(), "a!", 2, MSG_OOB), 2);
            c.wait_closed();
        });
        int16_t s = -1;
        if (row.telnet) {
            ServicePorts ports({{"telnet", server.port()}});
            s = open_profile("telnet");
        } else {
            const std::string pair = "0 " + std::to_string(server.port());
            nl_open_request request{0, nullptr, pair.c_str()};
            s = NL_OPENCOMS(LOOPBACK, "alice", 0, &request, 0, &err);
        }
        ASSERT_GE(s, 0);
        ASSERT_TRUE(session_readable(s));
        char urgent[8] = {};
        err = 0;
        EXPECT_EQ(NL_RECV(s, urgent, sizeof urgent, STACK_MSG_OOB, &err), row.urgent_result);
        EXPECT_EQ(err, row.urgent_err);
        EXPECT_EQ(std::string(urgent), row.urgent);
        EXPECT_EQ(read_session(s, row.in_line), row.in_line);
        NL_CLOSESOCKET(s, &err);
        server.join();
    }
}

// A server that keeps sending telnet commands alone does not hold the flush: it drops what was
// waiting and returns while the server still sends. Each command writes a trace line, so the
// reads lag far behind the server: a flush that read until the socket was empty would last as
// long as the server's thirty seconds.
TEST_F(SessionsLoopback, TelnetFlushReturnsWhileTheServerKeepsSendingCommands) {
    std::atomic<bool> flushed{false};
    bool gave_up = false;
    LoopbackServer server([&](ServerConnection &c) {
        std::string nops;
        for (int i = 0; i < 2048; ++i)
            nops += "\xff\xf1"s;  // IAC NOP
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!flushed && std::chrono::steady_clock::now() < deadline)
            c.send(nops);
        gave_up = !flushed;
    });
    ServicePorts ports({{"telnet", server.port()}});
    int16_t s = open_profile("telnet");
    ASSERT_GE(s, 0);
    ASSERT_TRUE(session_readable(s));
    EXPECT_EQ(NL_SOCKETIOCTL(s, NL_IOCTL_FLUSH, nullptr, &err), 0);
    flushed = true;
    NL_CLOSESOCKET(s, &err);
    server.join();
    EXPECT_FALSE(gave_up) << "the flush lasted as long as the stream";
}

// A session opened after NL_SETTERMINAL tells a server that asks its terminal type and window
// size, and each later size; the answers of one read leave together.
TEST_F(SessionsLoopback, TelnetTerminalTypeAndWindowSizeGoToAServerThatAsks) {
    std::string agreed, type, resized;
    LoopbackServer server([&](ServerConnection &c) {
        no_delay(c);
        c.send("\xff\xfd\x18\xff\xfd\x1f"s + "hello");
        // WILL TERMTYPE, WILL NAWS, SB NAWS 132 x 43
        agreed = c.read_bytes(6 + 9);
        c.send("\xff\xfa\x18\x01\xff\xf0"s + "ready");
        type = c.read_bytes(4 + 5 + 2);
        c.send("go");
        resized = c.read_bytes(10);
        c.send("bye");
    });
    ServicePorts ports({{"telnet", server.port()}});
    ASSERT_EQ(NL_SETTERMINAL("vt220", 132, 43, &err), 0);
    int16_t s = open_profile("telnet");
    ASSERT_EQ(NL_SETTERMINAL(nullptr, 0, 0, &err), 0);
    ASSERT_GE(s, 0);
    EXPECT_EQ(read_session(s, "ready"), "helloready");
    EXPECT_EQ(read_session(s, "go"), "go");
    EXPECT_EQ(NL_SETWINDOWSIZE(s, 100, 255, &err), 0);
    EXPECT_EQ(read_session(s, "bye"), "bye");
    NL_CLOSESOCKET(s, &err);
    server.join();
    EXPECT_EQ(agreed, "\xff\xfb\x18\xff\xfb\x1f\xff\xfa\x1f\x00\x84\x00\x2b\xff\xf0"s);
    EXPECT_EQ(type, "\xff\xfa\x18\x00vt220\xff\xf0"s);
    EXPECT_EQ(resized, "\xff\xfa\x1f\x00\x64\x00\xff\xff\xff\xf0"s);  // the 255 doubled
}

TEST_F(SessionsLoopback, ExplicitPortConnection) {
    for (const char *local : {"0", "RESERVED"}) {
        SCOPED_TRACE(local);
        std::string got;
        LoopbackServer server([&](ServerConnection &c) {
            c.send("hello");
            got = c.read_bytes(4);
        });
        std::string ports = std::string(local) + " " + std::to_string(server.port());
        nl_open_request request{0, nullptr, ports.c_str()};
        int16_t s = NL_OPENCOMS(LOOPBACK, "alice", 0, &request, 0, &err);
        ASSERT_GE(s, 0);
        EXPECT_EQ(slot_table[s].service, 3);
        EXPECT_EQ(read_session(s, "hello"), "hello");
        EXPECT_EQ(NL_WRITESOCKET(s, "ping", 4, &err), 4);
        server.join();
        EXPECT_EQ(got, "ping");
        NL_CLOSESOCKET(s, &err);
    }
}

// The newcomer's case: a session to a port where nothing listens fails with -3 and an error word
// left alone, and NL_GETFAILURE names the port and says refused.
TEST_F(SessionsLoopback, ClosedPortIsNamedByTheFailure) {
    const uint16_t closed = qtest::closed_port();
    const std::string ports = "0 " + std::to_string(closed);
    ServicePorts services({{"telnet", closed}});
    const nl_open_request requests[] = {{0, nullptr, ports.c_str()}, {0, "TERM.INI", "telnet"}};
    for (const nl_open_request &request : requests) {
        SCOPED_TRACE(request.service_spec);
        err = 0;
        EXPECT_EQ(NL_OPENCOMS(LOOPBACK, "alice", 0, &request, 0, &err), NL_FAILED);
        EXPECT_EQ(err, 0);
        char line[100];
        EXPECT_EQ(NL_GETFAILURE(line, sizeof line, &err), NL_ECONNREFUSED);
        EXPECT_EQ(std::string(line),
                  "connect to 127.0.0.1 port " + std::to_string(closed) + ": connection refused");
        EXPECT_EQ(MaxCons, 16);
    }
}

// An rexec server: checks the request, answers `verdict`, then runs `after` on the connection.
class RexecServer {
  public:
    RexecServer(std::string verdict, std::function<void(ServerConnection &)> after = {})
        : server_([this, verdict, after](ServerConnection &c) {
              no_delay(c);
              request_ = c.read_nul_fields(4);
              c.send(verdict);
              if (after) after(c);
          }) {}
    uint16_t port() const { return server_.port(); }
    const std::string &request() {
        server_.join();
        return request_;
    }

  private:
    std::string request_;
    LoopbackServer server_;
};

TEST_F(SessionsLoopback, RexecKeepOpenHandsOverTheOutput) {
    RexecServer server("\0"s + "total 0\n", [](ServerConnection &) {});
    char text[24] = "untouched";
    int16_t s =
        NL_REXEC(LOOPBACK, static_cast<int16_t>(server.port()), "bob", "pw", "ls", 1, text, 0);
    ASSERT_GE(s, 0);
    EXPECT_EQ(read_session(s, ""), "total 0\n");
    EXPECT_EQ(server.request(), "\0bob\0pw\0ls\0"s);
    EXPECT_STREQ(text, "untouched");
    NL_CLOSESOCKET(s, &err);
}

TEST_F(SessionsLoopback, RexecDrainEndsWhenTheCommandEnds) {
    RexecServer server("\0"s, [](ServerConnection &c) {
        c.send("first part ");
        pause_ms(50);
        c.send("second part");
    });
    char text[24];
    EXPECT_EQ(
        NL_REXEC(LOOPBACK, static_cast<int16_t>(server.port()), "bob", "pw", "ls", 0, text, 0), 0);
    EXPECT_EQ(server.request(), "\0bob\0pw\0ls\0"s);
    std::string drained;
    for (const auto &line : lib.trace_lines()) {
        const std::string head = "get_any_output: read ";
        if (line.rfind(head, 0) == 0) drained += line.substr(line.find(" buf ") + 5);
    }
    EXPECT_EQ(drained, "first part second part");
    EXPECT_FALSE(lib.trace_has("get_any_output Recv failed"));
    EXPECT_EQ(MaxCons, 16);
}

// Output that never ends: the drain gives up after its five seconds and closes the connection;
// it waits in select meanwhile instead of polling.
TEST_F(SessionsLoopback, RexecDrainGivesUpOnEndlessOutput) {
    bool closed_by_client = false;
    RexecServer server("\0"s, [&](ServerConnection &c) {
        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < give_up) {
            if (send(c.fd(), "tick\n", 5, MSG_NOSIGNAL) < 0) {
                closed_by_client = true;
                return;
            }
            pause_ms(200);
        }
    });
    char text[24];
    EXPECT_EQ(
        NL_REXEC(LOOPBACK, static_cast<int16_t>(server.port()), "bob", "pw", "yes", 0, text, 0), 0);
    server.request();  // joins the server
    EXPECT_TRUE(closed_by_client);
    EXPECT_TRUE(lib.trace_has("get_any_output: read 5 bytes buf tick\\x0A\r\n"));
    EXPECT_FALSE(lib.trace_has("get_any_output Recv failed errno 35"));
    EXPECT_EQ(MaxCons, 16);
}

TEST_F(SessionsLoopback, RexecRefusal) {
    RexecServer server("\x01Login incorrect for this user\n");
    char text[24];
    EXPECT_EQ(
        NL_REXEC(LOOPBACK, static_cast<int16_t>(server.port()), "bob", "pw", "ls", 0, text, 0), -4);
    EXPECT_STREQ(text, "\x01Login incorrect for th");
    EXPECT_TRUE(lib.trace_has("rexec: Remote server error Login incorrect for th\r\n"));
    EXPECT_EQ(MaxCons, 16);
}

// Every session leaves with Nagle's rule off, so keystrokes and answers go out at once.
TEST_F(SessionsLoopback, EverySessionSendsWithoutNagleDelay) {
    auto nodelay = [](int16_t s) {
        int on = 0;
        socklen_t length = sizeof on;
        getsockopt(real_stack_linux_fd(slot_table[s].phys), IPPROTO_TCP, TCP_NODELAY, &on, &length);
        return on != 0;
    };
    for (const char *section : {"rlogin", "telnet", "explicit"}) {
        SCOPED_TRACE(section);
        LoopbackServer server([](ServerConnection &c) {
            c.send("\0"s);
            c.wait_closed();
        });
        ServicePorts ports({{"login", server.port()}, {"telnet", server.port()}});
        std::string pair = "0 " + std::to_string(server.port());
        nl_open_request explicit_request{0, nullptr, pair.c_str()};
        int16_t s = std::string(section) == "explicit"
                        ? NL_OPENCOMS(LOOPBACK, "alice", 0, &explicit_request, 0, &err)
                        : open_profile(section);
        ASSERT_GE(s, 0);
        EXPECT_TRUE(nodelay(s));
        NL_CLOSESOCKET(s, &err);
    }
    RexecServer server("\0"s, [](ServerConnection &c) { c.wait_closed(); });
    char text[24];
    int16_t s =
        NL_REXEC(LOOPBACK, static_cast<int16_t>(server.port()), "bob", "pw", "ls", 1, text, 0);
    ASSERT_GE(s, 0);
    EXPECT_TRUE(nodelay(s));
    NL_CLOSESOCKET(s, &err);
}

// A server that refuses and then says nothing more, holding the connection open: each opener
// waits for the refusal's text two seconds at most and goes on with what came. A text that comes
// late, but within the wait, is still taken.
TEST_F(SessionsLoopback, RefusalTextWaitsEndInTime) {
    struct Row {
        const char *what;
        bool rexec;
        int delay_ms;  // -1: the text never comes
        std::string text;
    };
    const Row rows[] = {
        {"rlogin, silent after its verdict", false, -1, ""},
        {"rlogin, text 300 ms after the verdict", false, 300, "go away"},
        {"rexec, silent after its verdict", true, -1, ""},
        {"rexec, text 300 ms after the verdict", true, 300, "go away"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        lib.clear_trace();
        bool closed_by_client = false;
        LoopbackServer server([&](ServerConnection &c) {
            c.read_nul_fields(4);
            no_delay(c);
            c.send("\x01");
            if (row.delay_ms >= 0) {
                pause_ms(row.delay_ms);
                c.send(row.text);
            }
            closed_by_client = c.wait_closed();
        });
        const auto start = std::chrono::steady_clock::now();
        if (row.rexec) {
            char text[24];
            EXPECT_EQ(NL_REXEC(LOOPBACK, static_cast<int16_t>(server.port()), "bob", "pw", "ls", 0,
                               text, 0),
                      -4);
            EXPECT_EQ(std::string(text), "\x01" + row.text);
            EXPECT_TRUE(lib.trace_has("rexec: Remote server error " + row.text + "\r\n"));
        } else {
            ServicePorts ports({{"login", server.port()}});
            EXPECT_EQ(open_profile("rlogin"), -3);
            EXPECT_TRUE(lib.trace_has("OPEN: Remote server error " + row.text + "\r\n"));
        }
        // Far below the server's own ten seconds of holding on, which a blocking wait would meet.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        server.join();
        EXPECT_TRUE(closed_by_client);
        EXPECT_EQ(MaxCons, 16);
    }
}

}  // namespace
