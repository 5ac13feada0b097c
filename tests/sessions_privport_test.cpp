// The reserved-port connector on the scripted stack: failures, the port search, explicit ports.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/profile_files.h"
#include "sessions/sessions.h"
#include "sockets/slots.h"
#include "support/library_fixture.h"
#include "support/scripted_stack.h"
#include "support/sessions_expect.h"

namespace {

using qtest::close_lines;
using qtest::Lines;
using qtest::lines_match;
using qtest::operator+;

// get_privport takes its ports in network order, unlike NL_REXEC, which takes a host-order number.
// The explicit local ports below are passed through htons for the same reason.
const uint16_t REMOTE = htons(513);

// Lines of a call that resolved "far" and is about to bind.
Lines resolved(const std::string &host = "far") {
    return {"name=" + host + " alias=far", "get_privport: gethostbyname worked name " + host + " ",
            "get_privport: local ip 0"};
}

// The tests call get_privport directly and follow its fixed path: look up the host, take a slot,
// create the socket, bind, look the host up again, connect, switch Nagle's rule off. next_privport
// carries the search position from one call to the next, so tests that depend on it set it or
// start from 1023.
class SessionsPrivport : public ::testing::Test {
  protected:
    SessionsPrivport() {
        stack.add_host("far", {10, 0, 0, 7});
        lib.clear_trace();
    }

    // Host-order local ports of every bind so far.
    std::vector<long> bound_ports() const {
        // Failed binds are recorded too, so the list shows the ports tried and not just the one
        // obtained.
        std::vector<long> ports;
        for (const auto &call : stack.calls())
            if (call.op == "bind") ports.push_back(ntohs(static_cast<uint16_t>(call.args[1])));
        return ports;
    }

    // Returns null when the operation was never called. The pointer refers to an entry of the
    // stack's record, so fetch it anew after further calls instead of keeping it.
    const qtest::StackCall *last(const std::string &op) const {
        const qtest::StackCall *found = nullptr;
        for (const auto &call : stack.calls())
            if (call.op == op) found = &call;
        return found;
    }

    // The alias list maps "nick" to "far", the one host the scripted stack knows at the start.
    qtest::Library lib{"[AliasList]\nnick=far\n"};
    qtest::ScriptedStack stack;
};

// Every failure gives the slot back: MaxCons as before, no descriptor left open.
struct FailureRow {
    const char *name;
    // Queues the answer that makes one step fail; it is run just before the call under test.
    std::function<void(qtest::ScriptedStack &)> script;
    const char *host;
    // Network order; 0 asks for the search.
    uint16_t local;
    int16_t result;
    Lines lines;
    int16_t next_after = 1023;  // a search bind that worked moves the search on all the same
};

TEST_F(SessionsPrivport, FailuresReleaseEverythingAndTraceTheirLine) {
    // Failed lookups give -2, the other steps -3. The close lines appear once a descriptor exists,
    // so the first two rows have none. An explicit port that is in use or not permitted ends the
    // call, where the search would go on; an unexpected bind error such as NL_EINVAL ends the
    // search too.
    const FailureRow rows[] = {
        {"first lookup",
         [](auto &) {},
         "nowhere",
         0,
         -2,
         {"name=nowhere alias=nowhere", "get_privport: gethostbyname fails name nowhere"}},
        {"socket", [](auto &st) { st.answer("socket", -1, NL_EMFILE); }, "far", 0, -3,
         Lines{"name=far alias=far", "get_privport: gethostbyname worked name far ",
               "get_privport: socket call failed errno 24"}},
        {"explicit bind in use", [](auto &st) { st.answer("bind", -1, NL_EADDRINUSE); }, "far",
         htons(1023), -3,
         resolved() +
             Lines{"get_privport: explicitly binding port 1023",
                   "get_privport: log 0 phys 3 couldn't bind port 1023 errno 48"} +
             close_lines(0, 3)},
        {"explicit bind not permitted", [](auto &st) { st.answer("bind", -1, NL_EACCES); }, "far",
         htons(600), -3,
         resolved() +
             Lines{"get_privport: explicitly binding port 600",
                   "get_privport: log 0 phys 3 couldn't bind port 600 errno 13"} +
             close_lines(0, 3)},
        {"search bind error", [](auto &st) { st.answer("bind", -1, NL_EINVAL); }, "far", 0, -3,
         resolved() +
             Lines{"get_privport: any local port start 1023",
                   "get_privport: log 0 phys 3 bind call failed port 1023 errno 22"} +
             close_lines(0, 3)},
        // gethostbyname, socket, bind, then the second gethostbyname fails.
        {"second lookup", [](auto &st) { st.fail_nth(4, NL_HOST_NOT_FOUND); }, "far", 0, -2,
         resolved() +
             Lines{"get_privport: any local port start 1023", "name=far alias=far",
                   "get_privport: gethostbyname failed on far"} +
             close_lines(0, 3),
         1022},
        {"connect", [](auto &st) { st.answer("connect", -1, NL_ECONNREFUSED); }, "far", 0, -3,
         resolved() +
             Lines{"get_privport: any local port start 1023", "name=far alias=far",
                   "get_privport: connect failed log 0 phys 3 errno 61"} +
             close_lines(0, 3),
         1022},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        lib.clear_trace();
        stack.clear_calls();
        // The rows after a search that bound its port would otherwise start at 1022 and miss the
        // "start 1023" line.
        next_privport = 1023;
        row.script(stack);
        EXPECT_EQ(get_privport(row.host, row.local, REMOTE), row.result);
        EXPECT_TRUE(lines_match(lib.trace_lines(), row.lines));
        EXPECT_EQ(MaxCons, 16);
        // Flags of 0 mark the slot as free again, in addition to the count in MaxCons.
        EXPECT_EQ(slot_table[0].flags, 0);
        EXPECT_EQ(stack.open_descriptors(), 0);
        EXPECT_EQ(next_privport, row.next_after);
    }
}

TEST_F(SessionsPrivport, NoFreeSlotCreatesNoSocket) {
    // Takes all the slots in order, bringing MaxCons down to 0.
    for (int i = 0; i < SLOT_COUNT; ++i)
        ASSERT_EQ(NextAvailableSocket(), i);
    lib.clear_trace();
    EXPECT_EQ(get_privport("far", 0, REMOTE), -1);
    EXPECT_TRUE(
        lines_match(lib.trace_lines(),
                    {"name=far alias=far", "get_privport: gethostbyname worked name far ",
                     "NAS: MaxCons exceeded 0 so failing", "get_privport: NAS failed so failing"}));
    // The slot is reserved before the socket is created, so a full table leaves no descriptor to
    // close. The host lookup comes earlier still, which is why its lines are in the trace.
    EXPECT_EQ(stack.count("socket"), 0);
    EXPECT_EQ(MaxCons, 0);
}

// The whole successful path in one test, entered through the alias to show that both lookups and
// the connect use "far".
TEST_F(SessionsPrivport, ConnectsToTheFirstAddressOfTheAliasFromTheSearchedPort) {
    int16_t s = get_privport("nick", 0, REMOTE);
    ASSERT_EQ(s, 0);
    EXPECT_EQ(slot_table[s].phys, 3);
    EXPECT_EQ(slot_table[s].flags, SLOT_IN_USE);  // the bind does not mark the slot bound
    EXPECT_TRUE(lines_match(lib.trace_lines(),
                            resolved("nick") + Lines{"get_privport: any local port start 1023",
                                                     "name=nick alias=far"}));
    EXPECT_EQ(bound_ports(), (std::vector<long>{1023}));
    const qtest::StackCall *connect = last("connect");
    ASSERT_NE(connect, nullptr);
    // The remote port arrives at connect as it was passed, without a second byte swap.
    EXPECT_EQ(connect->args[1], REMOTE);
    EXPECT_EQ(connect->args[2], static_cast<long>(htonl(0x0A000007)));
    EXPECT_EQ(stack.ops(), (std::vector<std::string>{"gethostbyname", "socket", "bind",
                                                     "gethostbyname", "connect", "setsockopt"}));
    // The connected session sends without Nagle's delay: TCP_NODELAY on.
    EXPECT_EQ(last("setsockopt")->args, (std::vector<long>{3, 6, 1, 1}));
}

// Both resolutions map the host through the alias list, whose file is looked at on disk once per
// call; a change made between two calls is seen by the second.
TEST_F(SessionsPrivport, AliasListIsCheckedOncePerCall) {
    stack.add_host("near", {10, 0, 0, 9});
    // The counter runs on across calls, so the test works with differences from this starting
    // value.
    uint64_t checks = platform_internal::profile_file_checks();
    ASSERT_EQ(get_privport("nick", 0, REMOTE), 0);
    EXPECT_EQ(platform_internal::profile_file_checks() - checks, 1u);
    EXPECT_EQ(last("connect")->args[2], static_cast<long>(htonl(0x0A000007)));

    // The rewrite replaces the whole file, so the trace section has to be written again or the
    // lines checked below would not be configured.
    lib.write_file("TALVIX.INI", qtest::trace_section(lib.dir()) + "[AliasList]\nnick=near\n");
    lib.clear_trace();
    // The first session is still open in slot 0, so this one gets slot 1.
    ASSERT_EQ(get_privport("nick", 0, REMOTE), 1);
    // Two calls make four lookups of the host but two checks of the file.
    EXPECT_EQ(platform_internal::profile_file_checks() - checks, 2u);
    EXPECT_EQ(last("connect")->args[2], static_cast<long>(htonl(0x0A000009)));
    EXPECT_EQ(lib.trace_lines().front(), "name=nick alias=near");
    // First and last line belong to the first and second lookup of this call; both must already
    // show the new alias.
    EXPECT_EQ(lib.trace_lines().back(), "name=nick alias=near");
}

// A stack that cannot switch Nagle's rule off still gives the session, with a line saying so.
TEST_F(SessionsPrivport, FailedNoDelayKeepsTheSession) {
    // The option is set after the connect, when a usable session exists, so its failure is traced
    // and the slot is still returned.
    stack.answer("setsockopt", -1, NL_ENOPROTOOPT);
    int16_t s = get_privport("far", 0, REMOTE);
    ASSERT_EQ(s, 0);
    EXPECT_EQ(lib.trace_lines().back(), "get_privport: TCP_NODELAY failed log 0 phys 3 errno 42");
    EXPECT_EQ(slot_table[s].flags, SLOT_IN_USE);
}

// The start moves down by one with each search and goes back to 1023 once it is below 768. Two
// searches use 1023 and 1022; from 768 the next start becomes 767, so the fourth search binds 1023
// and leaves 1022.
TEST_F(SessionsPrivport, SearchesGoDownwardAndStartOverBelow768) {
    for (int i = 0; i < 2; ++i)
        ASSERT_GE(close_logical(get_privport("far", 0, REMOTE)), 0);
    // Jumps to the last start that is still accepted instead of opening some 250 sessions to get
    // there.
    next_privport = 768;
    ASSERT_GE(close_logical(get_privport("far", 0, REMOTE)), 0);
    EXPECT_EQ(next_privport, 767);
    ASSERT_GE(close_logical(get_privport("far", 0, REMOTE)), 0);
    EXPECT_EQ(bound_ports(), (std::vector<long>{1023, 1022, 768, 1023}));
    EXPECT_EQ(next_privport, 1022);
}

// Both "in use" and "not available" count as busy. The ports 1023 and 1022 are passed over, 1021
// is bound and the next search will start at 1020.
TEST_F(SessionsPrivport, BusyPortsAreSkipped) {
    stack.answer("bind", -1, NL_EADDRINUSE);
    stack.answer("bind", -1, NL_EADDRNOTAVAIL);
    ASSERT_EQ(get_privport("far", 0, REMOTE), 0);
    EXPECT_EQ(bound_ports(), (std::vector<long>{1023, 1022, 1021}));
    EXPECT_EQ(next_privport, 1020);
    EXPECT_TRUE(lines_match(lib.trace_lines(),
                            resolved() + Lines{"get_privport: any local port start 1023",
                                               "get_privport: log 0 phys 3 found lport 1023 busy",
                                               "get_privport: log 0 phys 3 found lport 1022 busy",
                                               "name=far alias=far"}));
}

// One search goes down as far as 514, although a new one does not start below 768. From 900 that
// is 900 - 514 + 1 = 387 binds; after the last refusal the socket is connected unbound.
TEST_F(SessionsPrivport, EveryPortBusyLeavesThePortToTheStack) {
    next_privport = 900;
    for (int p = 900; p >= 514; --p)
        stack.answer("bind", -1, NL_EADDRINUSE);
    ASSERT_EQ(get_privport("far", 0, REMOTE), 0);
    std::vector<long> expected;
    for (long p = 900; p >= 514; --p)
        expected.push_back(p);
    EXPECT_EQ(bound_ports(), expected);
    EXPECT_EQ(stack.count("connect"), 1);
    // A search that found nothing leaves the start where it was.
    EXPECT_EQ(next_privport, 900);
    Lines lines = lib.trace_lines();
    // Three lines before the bind, one for the start of the search, 387 for busy ports and one for
    // the second lookup: 392 in all.
    ASSERT_EQ(lines.size(), 3u + 1u + expected.size() + 1u);
    EXPECT_EQ(lines[4], "get_privport: log 0 phys 3 found lport 900 busy");
    EXPECT_EQ(lines[lines.size() - 2], "get_privport: log 0 phys 3 found lport 514 busy");
}

// Lack of permission would meet the search again at the next reserved port, so one refusal is
// enough and the socket is connected unbound. With an explicit port the same error fails the call
// with -3.
TEST_F(SessionsPrivport, PermissionRefusedEndsTheSearchAtOnce) {
    stack.answer("bind", -1, NL_EACCES);
    ASSERT_EQ(get_privport("far", 0, REMOTE), 0);
    EXPECT_EQ(bound_ports(), (std::vector<long>{1023}));
    EXPECT_EQ(stack.count("connect"), 1);
    EXPECT_EQ(next_privport, 1023);
    EXPECT_TRUE(lines_match(
        lib.trace_lines(),
        resolved() + Lines{"get_privport: any local port start 1023",
                           "get_privport: log 0 phys 3 lport 1023 not permitted errno 13, stack "
                           "chooses the port",
                           "name=far alias=far"}));
}

// A given port bypasses the search in both directions: it does not start from next_privport and
// does not change it.
TEST_F(SessionsPrivport, ExplicitPortBindsOnlyThatPort) {
    ASSERT_EQ(get_privport("far", htons(1023), REMOTE), 0);
    EXPECT_EQ(bound_ports(), (std::vector<long>{1023}));
    EXPECT_EQ(next_privport, 1023);
    EXPECT_TRUE(lines_match(
        lib.trace_lines(),
        resolved() + Lines{"get_privport: explicitly binding port 1023", "name=far alias=far"}));
}

}  // namespace
