// A telnet session in the caller's event loop: NL_GETSESSIONMODE tells when answers wait for room,
// a zero-length NL_SEND sends them and nothing else, and a poll-driven client leaves none behind.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "qnetlib.h"
#include "sessions/sessions.h"
#include "sockets/slots.h"
#include "support/library_fixture.h"
#include "support/scripted_stack.h"
#include "support/sessions_servers.h"
#include "telnet/telnet.h"

namespace {

using namespace std::string_literals;
using Clock = std::chrono::steady_clock;

const std::string DO_ECHO = "\xff\xfd\x01"s;
const std::string DO_ECHO_ANSWERS = "\xff\xfc\x01\xff\xfd\x01"s;

bool answers_wait(int16_t s) {
    int16_t err = 0;
    const int16_t mode = NL_GETSESSIONMODE(s, &err);
    EXPECT_GE(mode, 0);
    return (mode & NL_MODE_ANSWERS_WAITING) != 0;
}

class SessionsEventLoopScripted : public qtest::LibraryTest {
  protected:
    // A telnet session on slot 0 (phys 3) whose answers to DO ECHO found no room. A script has
    // no system descriptors, so the slot is marked as NL_GETDESCRIPTOR marks it.
    int16_t session_with_waiting_answers(bool event_loop = true) {
        int16_t err = 0;
        const int16_t s = NL_SOCKET(NL_AF_INET, NL_SOCK_STREAM, NL_IPPROTO_TCP, &err);
        session_attach(s, SERVICE_TELNET);
        if (event_loop) slot_table[s].flags |= SLOT_EVENT_LOOP;
        EXPECT_FALSE(answers_wait(s));
        stack.answer("send", -1, NL_EWOULDBLOCK);
        stack.answer_recv(DO_ECHO);
        char buffer[8];
        EXPECT_EQ(NL_READSOCKET(s, buffer, sizeof buffer, &err), -1);
        EXPECT_EQ(err, NL_EWOULDBLOCK);
        stack.clear_calls();
        return s;
    }

    qtest::ScriptedStack stack;
};

// Waiting answers set the flag; a zero-length send sends them, in part when the stack takes
// part, and the flag clears once all are out. Nothing of the caller's goes with them.
TEST_F(SessionsEventLoopScripted, AnEmptySendSendsTheWaitingAnswersAndNothingElse) {
    const int16_t s = session_with_waiting_answers();
    EXPECT_TRUE(answers_wait(s));
    int16_t err = 0;
    stack.answer("send", 2);
    EXPECT_EQ(NL_SEND(s, "never", 0, 0, &err), 0);
    EXPECT_TRUE(answers_wait(s));
    EXPECT_EQ(NL_WRITESOCKET(s, "never", 0, &err), 0);
    EXPECT_FALSE(answers_wait(s));
    EXPECT_EQ(stack.ops(), (std::vector<std::string>{"send", "send"}));
    EXPECT_EQ(stack.sent(3), DO_ECHO_ANSWERS);
    EXPECT_EQ(err, 0);

    // With nothing waiting, an empty send calls nothing, on the session and on a plain socket.
    stack.clear_calls();
    EXPECT_EQ(NL_SEND(s, "never", 0, 0, &err), 0);
    const int16_t plain = NL_SOCKET(NL_AF_INET, NL_SOCK_STREAM, NL_IPPROTO_TCP, &err);
    stack.clear_calls();
    EXPECT_EQ(NL_SEND(plain, "never", 0, 0, &err), 0);
    EXPECT_FALSE(answers_wait(plain));
    EXPECT_TRUE(stack.calls().empty());
}

// A caller that never took the descriptor gets what it always got: no flag, and an empty send
// that calls nothing; its waiting answers go out with its next read or write.
TEST_F(SessionsEventLoopScripted, WithoutTheDescriptorAnEmptySendStaysANoOp) {
    const int16_t s = session_with_waiting_answers(false);
    EXPECT_FALSE(answers_wait(s));
    int16_t err = 0;
    EXPECT_EQ(NL_SEND(s, "", 0, 0, &err), 0);
    EXPECT_TRUE(stack.calls().empty());
    EXPECT_EQ(NL_SEND(s, "x", 1, 0, &err), 1);
    EXPECT_EQ(stack.sent(3), DO_ECHO_ANSWERS + "x");
}

// A stack that still has no room: the answers stay waiting and so does the flag; a connection
// that is gone drops them, and the flag with them, so an event loop never spins on it.
TEST_F(SessionsEventLoopScripted, AnswersThatFindNoRoomKeepTheFlagUntilTheConnectionGoes) {
    const int16_t s = session_with_waiting_answers();
    int16_t err = 0;
    stack.answer("send", -1, NL_EWOULDBLOCK);
    EXPECT_EQ(NL_SEND(s, "", 0, 0, &err), 0);
    EXPECT_TRUE(answers_wait(s));
    stack.answer("send", -1, NL_ECONNRESET);
    EXPECT_EQ(NL_SEND(s, "", 0, 0, &err), 0);
    EXPECT_FALSE(answers_wait(s));
    EXPECT_EQ(stack.count("send"), 2);
    EXPECT_EQ(stack.sent(3), "");
}

// Answers held back by the caller's own unfinished command do not wait for room: the flag stays
// off, an empty send leaves them, and the rest of the caller's command releases them.
TEST_F(SessionsEventLoopScripted, AnswersHeldBehindTheCallersCommandDoNotSetTheFlag) {
    int16_t err = 0;
    const int16_t s = NL_SOCKET(NL_AF_INET, NL_SOCK_STREAM, NL_IPPROTO_TCP, &err);
    session_attach(s, SERVICE_TELNET);
    slot_table[s].flags |= SLOT_EVENT_LOOP;
    stack.answer("send", 2);
    EXPECT_EQ(NL_WRITESOCKET(s, "a\xff\xfd", 3, &err), 2);  // cut after IAC
    stack.answer_recv(DO_ECHO);
    char buffer[8];
    EXPECT_EQ(NL_READSOCKET(s, buffer, sizeof buffer, &err), -1);
    EXPECT_FALSE(answers_wait(s));
    EXPECT_EQ(NL_SEND(s, "", 0, 0, &err), 0);
    EXPECT_EQ(stack.sent(3), "a\xff"s);
    EXPECT_EQ(NL_WRITESOCKET(s, "\xfd\x18", 2, &err), 2);
    EXPECT_EQ(stack.sent(3), "a\xff\xfd\x18"s + DO_ECHO_ANSWERS);
    EXPECT_FALSE(answers_wait(s));
}

// Waits until phase reaches want, for the server thread; false when the time runs out.
bool wait_phase(const std::atomic<int> &phase, int want) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(qtest::SESSION_TIMEOUT_MS);
    while (phase.load() < want) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Sends the caller's bytes until the connection takes no more and stays full: the server does
// not read, and after a pause long enough for every acknowledgement on loopback a send still
// finds no room.
size_t fill_connection(int16_t s, int fd) {
    std::vector<char> chunk(8192, 'x');
    size_t written = 0;
    bool paused = false;
    for (;;) {
        int16_t err = 0;
        const int16_t n = NL_SEND(s, chunk.data(), static_cast<int16_t>(chunk.size()), 0, &err);
        if (n > 0) {
            written += static_cast<size_t>(n);
            paused = false;
            continue;
        }
        EXPECT_EQ(err, NL_EWOULDBLOCK);
        if (paused || err != NL_EWOULDBLOCK) return written;
        pollfd p{fd, POLLOUT, 0};
        poll(&p, 1, 300);
        paused = true;
    }
}

// The event loop of a C program: it waits on the session's descriptor, for writing too while the
// session says answers wait, and then sends them with an empty NL_SEND. The server stops reading
// while the caller's bytes fill the connection, then asks for options; once the client has seen
// its answers wait, the server reads everything. Every answer arrives, after the caller's bytes.
TEST(SessionsEventLoop, APollDrivenClientLeavesNoAnswerBehind) {
    qtest::Library lib;
    lib.write_file("TERM.INI", "[telnet]\nNetworkService=2\n");
    const std::string requests = "\xff\xfd\x01\xff\xfb\x03\xff\xfd\x28"s + "data";
    const std::string answers = "\xff\xfc\x01\xff\xfd\x01\xff\xfd\x03\xff\xfc\x28"s;
    std::atomic<int> phase{0};  // 1: the connection is full; 2: the client saw answers wait
    std::atomic<size_t> written{0};
    std::string received;
    qtest::LoopbackServer server([&](qtest::ServerConnection &c) {
        if (!wait_phase(phase, 1)) return;
        c.send(requests);
        if (!wait_phase(phase, 2)) return;
        received = c.read_bytes(written.load() + answers.size());
    });
    qtest::ServicePorts ports({{"telnet", server.port()}});
    nl_open_request request{0, "TERM.INI", "telnet"};
    int16_t err = 0;
    const int16_t s = NL_OPENCOMS("127.0.0.1", "", 0, &request, 0, &err);
    ASSERT_GE(s, 0) << lib.trace_raw();
    const int fd = NL_GETDESCRIPTOR(s, &err);
    ASSERT_GE(fd, 0);
    written = fill_connection(s, fd);
    phase = 1;

    std::string data;
    bool waited = false;
    const auto deadline = Clock::now() + std::chrono::milliseconds(qtest::SESSION_TIMEOUT_MS);
    while (Clock::now() < deadline) {
        const int16_t mode = NL_GETSESSIONMODE(s, &err);
        ASSERT_GE(mode, 0);
        const bool waiting = (mode & NL_MODE_ANSWERS_WAITING) != 0;
        if (waiting && !waited) {
            waited = true;
            phase = 2;
        }
        if (!waiting && waited && data == "data") break;
        pollfd p{fd, static_cast<short>(POLLIN | (waiting ? POLLOUT : 0)), 0};
        if (poll(&p, 1, 100) <= 0) continue;
        if ((p.revents & POLLOUT) != 0) {
            EXPECT_EQ(NL_SEND(s, "", 0, 0, &err), 0);
        }
        if ((p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        char buffer[512];
        const int16_t got = NL_READSOCKET(s, buffer, sizeof buffer, &err);
        if (got > 0) {
            data.append(buffer, static_cast<size_t>(got));
        } else {
            ASSERT_EQ(got, -1);
            ASSERT_EQ(err, NL_EWOULDBLOCK);
        }
    }
    server.join();
    EXPECT_TRUE(waited) << "the answers never had to wait: the connection was not full\n"
                        << lib.trace_raw();
    EXPECT_EQ(data, "data");
    EXPECT_FALSE(answers_wait(s));
    EXPECT_EQ(received.size(), written.load() + answers.size());
    EXPECT_EQ(received.find_first_not_of('x'), written.load());
    EXPECT_EQ(received.substr(written.load()), answers);
    NL_CLOSESOCKET(s, &err);
}

}  // namespace
