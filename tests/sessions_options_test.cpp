// The session options' checks and trace lines, and the descriptor call on each kind of stack.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "qnetlib.h"
#include "sessions/session_options.h"
#include "sockets/slots.h"
#include "stack/stack.h"
#include "support/library_fixture.h"
#include "support/scripted_stack.h"

namespace {

using Lines = std::vector<std::string>;

// Checks which values NL_SETSESSIONOPTION accepts for each option and what it traces, then what
// NL_GETDESCRIPTOR returns on the real stack and on a scripted one. The options live in state
// shared by the library, read back through session_options_now, so the tests set them to 0 again
// before they end. A refused call returns -1 and puts its reason in the error word; an accepted
// option leaves the word alone.
TEST(SessionsOptions, EachOptionTakesItsRangeAndRefusesTheRest) {
    qtest::Library lib;
    struct Row {
        int16_t option;
        int32_t highest;
        const char *line;  // the trace line of the highest value
    };
    const Row rows[] = {
        {NL_OPT_CONNECT_TIMEOUT, INT32_MAX, "SETSESSIONOPTION: connect timeout 2147483647 ms"},
        {NL_OPT_REPLY_TIMEOUT, INT32_MAX, "SETSESSIONOPTION: reply timeout 2147483647 ms"},
        {NL_OPT_KEEPALIVE, 32767, "SETSESSIONOPTION: keepalive 32767 s"},
        {NL_OPT_ADDRESS_FAMILY, NL_AF_INET6, "SETSESSIONOPTION: address family 6"},
        {NL_OPT_BINARY, 1, "SETSESSIONOPTION: binary 1"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.line);
        lib.clear_trace();
        int16_t err = -7;
        EXPECT_EQ(NL_SETSESSIONOPTION(row.option, row.highest, &err), 0);
        EXPECT_EQ(err, -7);
        // Adding 1 to INT32_MAX would overflow a signed number, which is undefined, so those rows
        // try INT32_MIN instead. The others try the next value, such as 32768 for keepalive.
        const int32_t over = row.highest == INT32_MAX ? INT32_MIN : row.highest + 1;
        EXPECT_EQ(NL_SETSESSIONOPTION(row.option, over, &err), -1);
        EXPECT_EQ(err, NL_EINVAL);
        err = -7;
        EXPECT_EQ(NL_SETSESSIONOPTION(row.option, -1, &err), -1);
        EXPECT_EQ(err, NL_EINVAL);
        EXPECT_EQ(NL_SETSESSIONOPTION(row.option, 0, &err), 0);
        const Lines lines = lib.trace_lines();
        // One line for each of the four calls, in order: highest, over, -1 and 0. Refused values
        // are traced too.
        ASSERT_EQ(lines.size(), 4u);
        EXPECT_EQ(lines[0], row.line);
        EXPECT_NE(lines[1].find("SETSESSIONOPTION: bad option"), std::string::npos);
        EXPECT_EQ(lines[2],
                  "SETSESSIONOPTION: bad option " + std::to_string(row.option) + " value -1");
    }
    const session_options &now = session_options_now();
    // Each row ended by setting 0, so a nonzero sum means that a refused value was stored or a 0
    // was not.
    EXPECT_EQ(
        now.connect_timeout_ms + now.reply_timeout_ms + now.keepalive_s + now.family + now.binary,
        0u);
    int16_t err = -7;
    // NL_AF_INET's 2, and the numbers between, are no address family of the option.
    for (int32_t family : {2, 3, 5}) {
        EXPECT_EQ(NL_SETSESSIONOPTION(NL_OPT_ADDRESS_FAMILY, family, &err), -1);
        EXPECT_EQ(err, NL_EINVAL);
    }
    EXPECT_EQ(NL_SETSESSIONOPTION(NL_OPT_ADDRESS_FAMILY, NL_AF_ANY, &err), 0);
    // The value is 0, which the known options accept, so the refusal can only come from the option
    // number.
    for (int16_t unknown : {0, 6, -1, 0x7fff}) {
        EXPECT_EQ(NL_SETSESSIONOPTION(unknown, 0, &err), -1);
        EXPECT_EQ(err, NL_EINVAL);
    }
}

TEST(SessionsOptions, DescriptorIsTheSystemsOnTheRealStackAndNoneOnAScript) {
    qtest::Library lib;
    int16_t err = -7;
    const int16_t s = NL_SOCKET(NL_AF_INET, NL_SOCK_STREAM, 0, &err);
    ASSERT_GE(s, 0);
    const int fd = NL_GETDESCRIPTOR(s, &err);
    EXPECT_EQ(fd, real_stack_linux_fd(slot_table[s].phys));
    EXPECT_GE(fd, 0);
    NL_CLOSESOCKET(s, &err);
    // The slot was valid a moment ago; once closed it gives the same NL_EBADF as the slot number
    // 16 below.
    EXPECT_EQ(NL_GETDESCRIPTOR(s, &err), -1);
    EXPECT_EQ(err, NL_EBADF);
    EXPECT_EQ(NL_GETDESCRIPTOR(16, &err), -1);
    EXPECT_EQ(err, NL_EBADF);

    // From here on new sockets come from the script, which has no system descriptor behind them.
    qtest::ScriptedStack stack;
    const int16_t scripted = NL_SOCKET(NL_AF_INET, NL_SOCK_STREAM, 0, &err);
    ASSERT_GE(scripted, 0);
    err = -7;
    EXPECT_EQ(NL_GETDESCRIPTOR(scripted, &err), -1);
    EXPECT_EQ(err, NL_EOPNOTSUPP);
}

}  // namespace
