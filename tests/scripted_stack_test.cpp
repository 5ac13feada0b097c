// The scripted stack itself: installation, defaults, answer queues, fault injection, databases.
#include "support/scripted_stack.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using qtest::ScriptedStack;

// Drives the scripted stack through the global sockdos pointer and checks both what calls return
// and what the stack recorded. A ScriptedStack takes over sockdos while it lives, so the tests
// build one first, script it, then make their calls through sockdos. Queued answers are used up in
// order before an operation falls back to its default. The helper here stores port and address
// exactly as given, so callers pass values already in network order.
nl_sockaddr_in record(uint16_t port_net, uint32_t addr_net) {
    nl_sockaddr_in a{};
    a.sin_family = NL_AF_INET;
    a.sin_port = port_net;
    a.sin_addr = addr_net;
    return a;
}

// The inner scope ends the stack's life before the last check, since its destructor is what
// restores the pointer.
TEST(ScriptedStack, InstallsItselfAndPutsThePreviousStackBack) {
    ASSERT_EQ(sockdos, real_stack());
    {
        ScriptedStack stack;
        EXPECT_NE(sockdos, real_stack());
        EXPECT_EQ(sockdos->presence_check(), 0);
        EXPECT_EQ(stack.count("presence_check"), 1);
    }
    EXPECT_EQ(sockdos, real_stack());
}

TEST(ScriptedStack, DefaultsRecordEveryCall) {
    ScriptedStack stack;
    EXPECT_EQ(sockdos->socket(2, 1, 0), 3);
    EXPECT_EQ(sockdos->socket(2, 1, 0), 4);
    EXPECT_EQ(sockdos->close(3), 0);
    // Closing 3 freed that number, and the lowest free one is handed out again, leaving 3 and 4
    // open.
    EXPECT_EQ(sockdos->socket(2, 2, 0), 3);
    EXPECT_EQ(stack.open_descriptors(), 2);

    const nl_sockaddr_in to = record(0x1700, 0x0100007F);
    EXPECT_EQ(sockdos->connect(4, &to, 16), 0);
    EXPECT_EQ(sockdos->fcntl(4, 4, 4), 0);
    EXPECT_TRUE(stack.nonblocking(4));
    EXPECT_FALSE(stack.nonblocking(3));
    EXPECT_EQ(sockdos->send(4, "abc", 3, 0), 3);
    EXPECT_EQ(sockdos->send(4, "de", 2, 0), 2);
    EXPECT_EQ(stack.sent(4), "abcde");

    char buf[8];
    // With nothing queued, recv fails as would-block; a 0 would read as the peer having closed.
    EXPECT_EQ(sockdos->recv(4, buf, sizeof buf, 0), -1);
    EXPECT_EQ(sockdos->error_number(), NL_EWOULDBLOCK);
    // Sets are bit masks: 0x10 is 1 << 4, descriptor 4, so the first argument to select is 5. The
    // default answer is a timeout that clears all three.
    uint16_t r = 0x10, w = 0x10, e = 0x10;
    const nl_timeval t{1, 500};
    EXPECT_EQ(sockdos->select(5, &r, &w, &e, &t), 0);
    EXPECT_EQ(r | w | e, 0);
    EXPECT_EQ(sockdos->ntohs(sockdos->htons(0x1234)), 0x1234);
    char name[8];
    EXPECT_EQ(sockdos->gethostname(name, sizeof name), 0);
    // Eight bytes hold seven characters and the terminator, so the longer default name arrives cut
    // but still terminated.
    EXPECT_STREQ(name, "scripte");

    // error_number and the byte-order calls are answered but not recorded.
    EXPECT_EQ(stack.ops(),
              (std::vector<std::string>{"socket", "socket", "close", "socket", "connect", "fcntl",
                                        "send", "send", "recv", "select", "gethostname"}));
    // Indexes follow the list above from zero: 4 is connect, 6 the first send, 9 select. The
    // select masks are recorded as passed in, before the call cleared them.
    EXPECT_EQ(stack.calls()[4].args, (std::vector<long>{4, 0x1700, 0x0100007F, 16}));
    EXPECT_EQ(stack.calls()[6].data, "abc");
    EXPECT_EQ(stack.calls()[9].args, (std::vector<long>{5, 0x10, 0x10, 0x10, 1, 500}));
    // An unknown operation name throws at once, so a misspelt script cannot sit unused while its
    // test passes.
    EXPECT_THROW(stack.answer("recieve", 0), std::invalid_argument);
}

TEST(ScriptedStack, AnswersComeInOrderThenTheDefault) {
    ScriptedStack stack;
    stack.answer("connect", -1, NL_ECONNREFUSED);
    stack.answer("connect", 0);
    const nl_sockaddr_in to = record(0, 0);
    EXPECT_EQ(sockdos->connect(3, &to, 16), -1);
    EXPECT_EQ(sockdos->error_number(), NL_ECONNREFUSED);
    EXPECT_EQ(sockdos->connect(3, &to, 16), 0);
    EXPECT_EQ(sockdos->error_number(), NL_ECONNREFUSED);  // the latest failure's
    EXPECT_EQ(sockdos->connect(3, &to, 16), 0);

    // Bytes that do not fit stay for the next recv; a failure scripted after them waits its turn,
    // and the bytes waiting are those ahead of it.
    stack.answer_recv("hello world");
    stack.answer("recv", -1, NL_ECONNRESET);
    EXPECT_EQ(sockdos->input_waiting(3), 11);
    char buf[16] = {};
    EXPECT_EQ(sockdos->recv(3, buf, 5, 0), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    EXPECT_EQ(sockdos->input_waiting(3), 6);
    // A scripted count overrides the computed one for a single call and leaves the queued bytes
    // alone: the next recv still gets the remaining 6.
    stack.answer("input_waiting", 40000);
    EXPECT_EQ(sockdos->input_waiting(3), 40000);
    EXPECT_EQ(sockdos->recv(3, buf, sizeof buf, 0), 6);
    EXPECT_EQ(std::string(buf, 6), " world");
    EXPECT_EQ(sockdos->recv(3, buf, sizeof buf, 0), -1);
    EXPECT_EQ(sockdos->error_number(), NL_ECONNRESET);

    // recvfrom takes the same bytes and reports a peer record, cut to the caller's length.
    stack.answer_recv("dgram");
    nl_sockaddr_in from;
    // The fill shows which bytes recvfrom wrote: a length of 2 covers only the family, so the port
    // keeps 0xEEEE.
    std::memset(&from, 0xEE, sizeof from);
    int16_t len = 2;
    EXPECT_EQ(sockdos->recvfrom(3, buf, sizeof buf, 0, &from, &len), 5);
    EXPECT_EQ(len, 2);
    EXPECT_EQ(from.sin_family, NL_AF_INET);
    EXPECT_EQ(from.sin_port, 0xEEEE);

    // The arguments are the result, then the read, write and except masks. Descriptors 3 and 4 are
    // asked about (0x18) and only 3 (0x8) is reported readable.
    stack.answer_select(1, 0x8, 0, 0);
    uint16_t r = 0x18, w = 0x18;
    EXPECT_EQ(sockdos->select(5, &r, &w, nullptr, nullptr), 1);
    EXPECT_EQ(r, 0x8);
    EXPECT_EQ(w, 0);

    // After a short send only the accepted bytes count as sent, here "ab" of "abcd".
    stack.answer("send", 2);
    EXPECT_EQ(sockdos->send(3, "abcd", 4, 0), 2);
    EXPECT_EQ(stack.sent(3), "ab");
}

TEST(ScriptedStack, FailNthFailsThatCallOnly) {
    ScriptedStack stack;
    stack.add_host("far", {10, 1, 2, 3});
    stack.answer("connect", 0);
    // The count runs across operations: socket is 1, the connects are 2 and 3, the first
    // gethostbyname is 4. Scripting calls and error_number do not advance it.
    stack.fail_nth(2, NL_ENETUNREACH);
    stack.fail_nth(4, NL_TRY_AGAIN);
    const int16_t s = sockdos->socket(2, 1, 0);
    EXPECT_EQ(s, 3);
    const nl_sockaddr_in to = record(0, 0);
    EXPECT_EQ(sockdos->connect(s, &to, 16), -1);
    EXPECT_EQ(sockdos->error_number(), NL_ENETUNREACH);
    EXPECT_EQ(sockdos->connect(s, &to, 16), 0);  // the queued answer was kept
    EXPECT_EQ(sockdos->gethostbyname("far"), nullptr);
    EXPECT_EQ(sockdos->error_number(), NL_TRY_AGAIN);
    EXPECT_NE(sockdos->gethostbyname("far"), nullptr);
    EXPECT_EQ(stack.count("connect"), 2);
    // Calls are numbered from 1, so 0 could never match and is rejected.
    EXPECT_THROW(stack.fail_nth(0), std::invalid_argument);
}

TEST(ScriptedStack, HostAndServiceDatabases) {
    ScriptedStack stack;
    stack.add_host("many", {10, 0, 0, 1}, {"a1", "a2"});
    // The last argument is the length the entry states, whatever the address holds; -1 takes the
    // real size, which gives "short" a length of 2.
    stack.add_host("odd", {1, 2, 3, 4}, {}, 16);
    stack.add_host("short", {9, 9}, {}, -1);
    stack.add_host_without_aliases("bare", {10, 0, 0, 2});

    const stack_hostent *h = sockdos->gethostbyname("a2");
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(h->h_name, "many");
    EXPECT_STREQ(h->h_aliases[1], "a2");
    EXPECT_EQ(h->h_aliases[2], nullptr);
    EXPECT_EQ(h->h_addrtype, NL_AF_INET);

    // Whatever length an entry states, that many bytes (and at least four) can be read.
    for (const char *name : {"odd", "short"}) {
        h = sockdos->gethostbyname(name);
        ASSERT_NE(h, nullptr);
        // Copies 16 bytes for "odd" and 4 for "short", reading past the address bytes given in
        // both cases.
        std::vector<char> copy(std::max<int16_t>(h->h_length, 4));
        std::memcpy(copy.data(), h->h_addr, copy.size());
        EXPECT_EQ(copy[0], std::strcmp(name, "odd") == 0 ? 1 : 9);
    }
    EXPECT_EQ(sockdos->gethostbyname("odd")->h_length, 16);
    EXPECT_EQ(sockdos->gethostbyname("short")->h_length, 2);
    // The alias list itself is null here, not an empty list, so code under test can meet a host
    // with nothing to walk.
    EXPECT_EQ(sockdos->gethostbyname("bare")->h_aliases, nullptr);

    // Dotted text is looked up as a name like any other, not parsed into an address.
    EXPECT_EQ(sockdos->gethostbyname("10.1.2.3"), nullptr);
    EXPECT_EQ(sockdos->error_number(), NL_HOST_NOT_FOUND);
    h = sockdos->gethostbyaddr("\x0a\x00\x00\x02", 4, 2);
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(h->h_name, "bare");
    EXPECT_EQ(sockdos->gethostbyaddr("\x0a\x00\x00\x09", 4, 2), nullptr);
    // The explicit length keeps the zero bytes; without it the string would end after the first
    // byte.
    EXPECT_EQ(stack.calls().back().data, std::string("\x0a\x00\x00\x09", 4));

    ASSERT_NE(sockdos->getservbyname("telnet", "tcp"), nullptr);
    EXPECT_EQ(sockdos->getservbyname("telnet", "tcp")->s_port, sockdos->htons(23));
    // A null protocol matches whatever protocol the service is listed under.
    EXPECT_EQ(sockdos->getservbyname("login", nullptr)->s_port, sockdos->htons(513));
    EXPECT_EQ(sockdos->getservbyname("telnet", "udp"), nullptr);
    stack.remove_service("shell");
    EXPECT_EQ(sockdos->getservbyname("shell", "tcp"), nullptr);
    stack.add_service("shell", "tcp", 2514);
    EXPECT_EQ(sockdos->getservbyname("shell", "tcp")->s_port, sockdos->htons(2514));
}

}  // namespace
