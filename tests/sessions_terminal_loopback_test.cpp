// rlogin sessions that announce a terminal, on the real stack against a server of the tests' own:
// the login record, the urgent window request and the messages that answer it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>

#include "qnetlib.h"
#include "sockets/slots.h"
#include "support/library_fixture.h"
#include "support/sessions_servers.h"

namespace {

using namespace std::string_literals;
using qtest::LoopbackServer;
using qtest::read_session;
using qtest::ServerConnection;
using qtest::ServicePorts;

void send_urgent(ServerConnection &c, char control) {
    ::send(c.fd(), &control, 1, MSG_OOB);
}

std::string window_message(uint16_t columns, uint16_t rows) {
    return "\xff\xffss"s + char(rows >> 8) + char(rows & 0xff) + char(columns >> 8) +
           char(columns & 0xff) + "\0\0\0\0"s;
}

struct Seen {
    std::string record, after_ack, rest;
};

// The server flushes (0x02) between data, then asks for the window size (0x80) alone after a
// pause, as in.rlogind does: the reader's next read starts at the mark, and a read that starts
// there skips the byte for good. Each mark is read past before the next is sent: with two in
// flight the kernel hands the first one in line, whatever the reader does.
Seen serve(ServerConnection &c, size_t window_bytes) {
    Seen seen;
    int one = 1;
    setsockopt(c.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    seen.record = c.read_nul_fields(4);
    c.send("\0one"s);
    send_urgent(c, '\x02');
    c.send("1");
    if (c.read_bytes(3) != "ack") return seen;
    c.send("two");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    send_urgent(c, '\x80');
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    c.send("three");
    seen.after_ack = c.read_bytes(window_bytes);
    seen.rest = c.read_until_closed();
    return seen;
}

class SessionsTerminalLoopback : public ::testing::Test {
  protected:
    SessionsTerminalLoopback() { lib.write_file("TERM.INI", "[rlogin]\n"); }

    // Opens the session, reads both parts of the data, resizes once and closes.
    void run_session(std::string &first, std::string &second) {
        nl_open_request request{0, "TERM.INI", "rlogin"};
        int16_t s = NL_OPENCOMS("127.0.0.1", "alice", 0, &request, 0, &err);
        ASSERT_GE(s, 0) << lib.trace_raw();
        first = read_session(s, "one1");
        ASSERT_EQ(NL_WRITESOCKET(s, "ack", 3, &err), 3);
        second = read_session(s, "twothree");
        // Reads on, so that an answer to the request can go out before the resize.
        read_session(s, "", 200);
        EXPECT_EQ(NL_SETWINDOWSIZE(s, 132, 43, &err), 0);
        EXPECT_EQ(NL_CLOSESOCKET(s, &err), 0);
    }

    // The same session against the server, which reads window_bytes after the "ack".
    Seen run_against_server(size_t window_bytes, std::string &first, std::string &second) {
        Seen seen;
        LoopbackServer server([&](ServerConnection &c) { seen = serve(c, window_bytes); });
        ServicePorts ports({{"login", server.port()}});
        run_session(first, second);
        server.join();
        return seen;
    }

    qtest::Library lib;
    int16_t err = 0;
};

TEST_F(SessionsTerminalLoopback, WindowRequestIsAnsweredAndEachChangeSent) {
    ASSERT_EQ(NL_SETTERMINAL("xterm-256color", 100, 30, &err), 0);
    std::string first, second;
    Seen seen = run_against_server(24, first, second);
    EXPECT_EQ(seen.record, "\0alice\0alice\0xterm-256color/38400\0"s);
    EXPECT_EQ(first, "one1");
    EXPECT_EQ(second, "twothree");
    EXPECT_EQ(seen.after_ack, window_message(100, 30) + window_message(132, 43));
    EXPECT_EQ(seen.rest, "");
}

// Without a terminal set nothing changes: the original record, the urgent bytes left to the
// caller, no window message on request or resize.
TEST_F(SessionsTerminalLoopback, WithoutATerminalTheSessionIsTheOriginalOne) {
    std::string first, second;
    Seen seen = run_against_server(1, first, second);
    EXPECT_EQ(seen.record, "\0alice\0alice\0vt100/9600\0"s);
    EXPECT_EQ(first, "one1");
    EXPECT_EQ(second, "twothree");
    EXPECT_EQ(seen.after_ack + seen.rest, "");
}

}  // namespace
