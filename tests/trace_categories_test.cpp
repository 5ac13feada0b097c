// Which category each trace line belongs to, as the manual pages tell it: a run of every kind of
// call, traced once with each category alone, writes exactly that category's lines.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "frame/trace.h"
#include "qnetlib.h"
#include "sockets/slots.h"
#include "support/library_fixture.h"
#include "support/scripted_stack.h"

namespace {

using namespace std::string_literals;
using Lines = std::vector<std::string>;

// Line beginnings and their category; the longest beginning that fits a line decides.
const std::map<std::string, uint16_t> &categories() {
    static const std::map<std::string, uint16_t> table = {
        // Failures, end of stream, notices.
        {"Quorvex ", TRACE_ERROR},
        {"nl_getinfo:", TRACE_ERROR},
        {"name=", TRACE_ERROR},
        {"Alias ", TRACE_ERROR},
        {"nl_gethostname:", TRACE_ERROR},
        {"NAS:", TRACE_ERROR},
        {"close_physical:", TRACE_ERROR},
        {"SOCKET: NAS failed", TRACE_ERROR},
        {"BIND: bind() failed", TRACE_ERROR},
        {"CONNECT: connect() failed", TRACE_ERROR},
        {"SETSOCKOPT:", TRACE_ERROR},
        {"RECV: bad socket", TRACE_ERROR},
        {"RECV: got eof", TRACE_ERROR},
        {"SEND: failed", TRACE_ERROR},
        {"IOCTL: invalid request", TRACE_ERROR},
        {"SELECT:", TRACE_ERROR},
        {"GETHOSTBYNAME: gethostbyname failed", TRACE_ERROR},
        {"PTC: UNKNOWN COMMAND", TRACE_ERROR},
        {"OPEN: Remote server error", TRACE_ERROR},
        {"OPEN: get_privport failed", TRACE_ERROR},
        {"OPEN: urgent data inline failed", TRACE_ERROR},
        {"get_privport: gethostbyname fails", TRACE_ERROR},
        {"get_privport: TCP_NODELAY failed", TRACE_ERROR},
        {"get_privport: connect failed", TRACE_ERROR},
        {"rexec: Remote server error", TRACE_ERROR},
        {"SETTERMINAL: bad", TRACE_ERROR},
        {"SETWINDOWSIZE: bad", TRACE_ERROR},
        {"GETSESSIONMODE: bad socket", TRACE_ERROR},
        {"RLOGIN: window size send", TRACE_ERROR},
        // Successes of the socket calls.
        {"SOCKET:", TRACE_SOCKET},
        {"BIND:", TRACE_SOCKET},
        {"LISTEN:", TRACE_SOCKET},
        {"ACCEPT:", TRACE_SOCKET},
        {"CONNECT:", TRACE_CONNECT},
        {"GETPEERNAME:", TRACE_PEER},
        {"close_logical:", TRACE_CLOSE},
        // Data transfer.
        {"RECV:", TRACE_RECV},
        {"RECVFROM:", TRACE_RECV},
        {"TELNET buffer cnt", TRACE_RECV},
        {"SEND:", TRACE_SEND},
        {"SENDTO:", TRACE_SEND},
        {"WRITEV:", TRACE_SEND},
        {"IOCTL: performing flush", TRACE_IOCTL},
        // Names.
        {"GETHOSTBYNAME:", TRACE_HOST},
        {"GETHOSTBYADDR:", TRACE_HOST},
        // Sessions and the telnet filter.
        {"OPEN:", TRACE_SESSION},
        {"get_privport:", TRACE_SESSION},
        {"rexec:", TRACE_SESSION},
        {"get_any_output:", TRACE_SESSION},
        {"PTC:", TRACE_SESSION},
        {"telnet_reply", TRACE_SESSION},
        {"process_telnet_command", TRACE_SESSION},
        {"No commands", TRACE_SESSION},
        {"SETTERMINAL:", TRACE_SESSION},
        {"SETWINDOWSIZE:", TRACE_SESSION},
        {"RLOGIN:", TRACE_SESSION},
        {"ParseLocal:", TRACE_PARSE},
        {"ParseRemote:", TRACE_PARSE},
    };
    return table;
}

// The category of a line by the table, 0 when no beginning fits.
uint16_t category_of(const std::string &line) {
    uint16_t category = 0;
    size_t longest = 0;
    for (const auto &[start, c] : categories()) {
        if (start.size() > longest && line.rfind(start, 0) == 0) {
            category = c;
            longest = start.size();
        }
    }
    return category;
}

constexpr uint16_t kCategories[] = {TRACE_ERROR, TRACE_SESSION, TRACE_CLOSE,   TRACE_RECV,
                                    TRACE_SEND,  TRACE_SOCKET,  TRACE_CONNECT, TRACE_IOCTL,
                                    TRACE_PEER,  TRACE_HOST,    TRACE_PARSE};

// One of every kind of call, on the scripted stack, with the trace mask given; returns its lines.
Lines run_every_call(uint32_t mask) {
    qtest::Library lib("[AliasList]\nmyhost=realhost\nlocalhost=workstation7\n", mask);
    lib.write_file("TERM.INI", "[rlogin]\nNetworkService=1\n[telnet]\nNetworkService=2\n");
    qtest::ScriptedStack stack;
    stack.add_host("realhost", {10, 1, 2, 3}, {"realhost-alias"});
    stack.add_host("far", {10, 0, 0, 7});
    lib.clear_trace();
    int16_t err = 0;
    char buf[64];

    NL_CONFIGUREINTERFACE(0);
    nl_interface_info info{};
    NL_GETINFO(&info);  // the scripted host name is unknown: the failure line

    // Every logical socket taken, and one more asked for.
    for (int16_t s = 0; s < 16; ++s)
        NL_SOCKET(NL_AF_INET, NL_SOCK_STREAM, NL_IPPROTO_TCP, &err);
    NL_SOCKET(NL_AF_INET, NL_SOCK_STREAM, NL_IPPROTO_TCP, &err);
    for (int16_t s = 0; s < 16; ++s)
        NL_CLOSESOCKET(s, &err);

    // Socket set-up: a listener, an accepted and a connected socket.
    nl_sockaddr_in record{NL_AF_INET, htons(7000), htonl(0x7F000001), {}};
    const int16_t listener = NL_SOCKET(NL_AF_INET, NL_SOCK_STREAM, NL_IPPROTO_TCP, &err);
    NL_BIND(listener, &record, sizeof record, &err);
    stack.answer("bind", -1, NL_EADDRINUSE);
    NL_BIND(listener, &record, sizeof record, &err);
    NL_LISTEN(listener, 1, &err);
    const int16_t accepted = NL_ACCEPT(listener, nullptr, nullptr, &err);
    int16_t length = sizeof record;
    NL_GETPEERNAME(accepted, &record, &length, &err);
    const int16_t client = NL_SOCKET(NL_AF_INET, NL_SOCK_STREAM, NL_IPPROTO_TCP, &err);
    NL_CONNECT(client, &record, sizeof record, &err);
    stack.answer("connect", -1, NL_ECONNREFUSED);
    NL_CONNECT(client, &record, sizeof record, &err);
    NL_SETSOCKOPT(client, 0, 0, buf, 1, &err);

    // Data transfer, stream and datagram.
    NL_SEND(accepted, "hello", 5, 0, &err);
    stack.answer("send", -1, NL_EPIPE);
    NL_SEND(accepted, "hello", 5, 0, &err);
    const nl_write_vector vec[2] = {{"", 0}, {"abc", 3}};
    NL_WRITESOCKETV(accepted, vec, 2, &err);
    stack.answer_recv("abc");
    NL_RECV(accepted, buf, sizeof buf, 0, &err);
    stack.answer("recv", 0);
    NL_RECV(accepted, buf, sizeof buf, 0, &err);
    NL_RECV(15, buf, sizeof buf, 0, &err);
    stack.answer_recv("queued");
    NL_SOCKETIOCTL(accepted, NL_IOCTL_FLUSH, nullptr, &err);
    int16_t two = 2;
    NL_SOCKETIOCTL(accepted, NL_IOCTL_NONBLOCK, &two, &err);
    const int16_t datagram = NL_SOCKET(NL_AF_INET, NL_SOCK_DGRAM, NL_IPPROTO_UDP, &err);
    NL_SENDTO(datagram, "x", 1, 0, &record, sizeof record, &err);
    stack.answer_recv("y");
    NL_RECVFROM(datagram, buf, sizeof buf, 0, &record, &length, &err);
    nl_fd_set free_slot{{1u << 12, 0}};
    NL_SELECT(13, &free_slot, nullptr, nullptr, nullptr, &err);
    for (int16_t s : {listener, accepted, client, datagram})
        NL_CLOSESOCKET(s, &err);

    // Names.
    NL_GETHOSTBYNAME("myhost", &err);
    NL_GETHOSTBYNAME("nowhere", &err);
    const char address[4] = {10, 1, 2, 3};
    NL_GETHOSTBYADDR(address, 4, NL_AF_INET, &err);
    NL_GETHOSTNAME(buf, sizeof buf, &err);

    // Sessions: a port string, rlogin accepted and refused, telnet with its filter.
    nl_open_request explicit_ports{0, nullptr, "RESERVED 2000"};
    NL_CLOSESOCKET(NL_OPENCOMS("far", "alice", 0, &explicit_ports, 0, &err), &err);
    nl_open_request rlogin{0, "TERM.INI", "rlogin"};
    stack.answer_recv("\0"s);
    NL_CLOSESOCKET(NL_OPENCOMS("far", "alice", 0, &rlogin, 0, &err), &err);
    stack.answer_recv("\x01");
    stack.answer_select(1, 0xFFFF);  // the refusal's text is there
    stack.answer_recv("denied");
    NL_OPENCOMS("far", "alice", 0, &rlogin, 0, &err);
    NL_OPENCOMS("nowhere", "alice", 0, &rlogin, 0, &err);
    stack.answer("connect", -1, NL_ECONNREFUSED);
    NL_OPENCOMS("far", "alice", 0, &rlogin, 0, &err);
    nl_open_request telnet{0, "TERM.INI", "telnet"};
    stack.answer("setsockopt", -1, NL_ENOPROTOOPT);  // no TCP_NODELAY
    stack.answer("setsockopt", -1, NL_ENOPROTOOPT);  // no urgent data in line
    const int16_t session = NL_OPENCOMS("far", "alice", 0, &telnet, 0, &err);
    stack.answer_recv("\xff\xfd\x01x\xff\xf1y");  // DO ECHO, a NOP
    NL_READSOCKET(session, buf, sizeof buf, &err);
    stack.answer_recv("plain");
    NL_READSOCKET(session, buf, sizeof buf, &err);
    NL_SETWINDOWSIZE(session, 100, 40, &err);
    NL_SETWINDOWSIZE(session, -1, 40, &err);
    NL_GETSESSIONMODE(15, &err);
    NL_CLOSESOCKET(session, &err);

    // The terminal setting: taken, refused, cleared; an rlogin session whose server has asked
    // for the window size sends it, once with success and once not.
    NL_SETTERMINAL("xterm", 80, 24, &err);
    NL_SETTERMINAL("x y", 80, 24, &err);
    stack.answer_recv("\0"s);
    const int16_t announcing = NL_OPENCOMS("far", "alice", 0, &rlogin, 0, &err);
    slot_table[announcing].rlogin_window_asked = 1;
    NL_SETWINDOWSIZE(announcing, 100, 40, &err);
    stack.answer("send", -1, NL_EPIPE);
    NL_SETWINDOWSIZE(announcing, 100, 40, &err);
    NL_CLOSESOCKET(announcing, &err);
    NL_SETTERMINAL(nullptr, 0, 0, &err);

    // rexec: kept open, drained, refused.
    char text[24] = "";
    stack.answer_recv("\0"s);
    NL_CLOSESOCKET(NL_REXEC("far", 512, "bob", "pw", "ls", 1, text, 0), &err);
    stack.answer_recv("\0"s);
    stack.answer_select(1, 0xFFFF);
    stack.answer_recv("output");
    stack.answer_select(1, 0xFFFF);
    stack.answer("recv", 0);  // the command has ended
    NL_REXEC("far", 512, "bob", "pw", "ls", 0, text, 0);
    stack.answer_recv("\x01");
    stack.answer_select(1, 0xFFFF);
    stack.answer_recv("refused");
    NL_REXEC("far", 512, "bob", "pw", "ls", 1, text, 0);
    return lib.trace_lines();
}

TEST(TraceCategories, EachCategoryAloneWritesExactlyItsLines) {
    const Lines all = run_every_call(65535);
    std::map<uint16_t, size_t> expected;
    for (const std::string &line : all) {
        const uint16_t category = category_of(line);
        EXPECT_NE(category, 0) << "a line the manual gives no category: " << line;
        ++expected[category];
    }
    // Every row of the table is shown by some line of the run.
    for (const auto &[start, category] : categories()) {
        bool seen = false;
        for (const std::string &line : all)
            seen = seen || (line.rfind(start, 0) == 0 && category_of(line) == category);
        EXPECT_TRUE(seen) << "no line of the run begins " << start;
    }
    for (uint16_t category : kCategories) {
        SCOPED_TRACE(trace_category_name(category));
        EXPECT_GT(expected[category], 0u) << "the run writes no line of this category";
        const Lines lines = run_every_call(category);
        for (const std::string &line : lines)
            EXPECT_EQ(category_of(line), category) << line;
        EXPECT_EQ(lines.size(), expected[category]);
    }
}

}  // namespace
