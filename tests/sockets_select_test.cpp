// Select over logical sockets on the scripted stack: the mapping onto physical sets and
// back, refused sockets, time-outs and failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "qnetlib.h"
#include "sockets/slots.h"
#include "support/library_fixture.h"
#include "support/scripted_stack.h"

namespace {

using Lines = std::vector<std::string>;

// Logical socket n is bit n of the mask: sockets 0 to 15 fall in the first word, 16 to 31 in the
// second. For example 1 << 17 becomes the words {0, 2}.
nl_fd_set set_of(uint32_t mask) {
    return nl_fd_set{{static_cast<uint16_t>(mask), static_cast<uint16_t>(mask >> 16)}};
}

uint32_t mask_of(const nl_fd_set &set) {
    return set.fds_bits[0] | (static_cast<uint32_t>(set.fds_bits[1]) << 16);
}

class SocketsSelect : public qtest::LibraryTest {
  protected:
    // Logical sockets 0..n-1 on the given descriptors; slots not listed in keep are freed again.
    void open_slots(const std::vector<int16_t> &phys, const std::vector<int16_t> &keep) {
        int16_t err = 0;
        for (int16_t p : phys) {
            // Scripts the descriptor that the next NL_SOCKET receives, so phys[i] ends up behind
            // logical socket i.
            stack.answer("socket", p);
            ASSERT_GE(NL_SOCKET(NL_AF_INET, NL_SOCK_STREAM, NL_IPPROTO_TCP, &err), 0);
        }
        // Closing starts only once every socket is open; a slot freed earlier would be taken by
        // the next NL_SOCKET and shift the numbering.
        for (int16_t s = 0; s < static_cast<int16_t>(phys.size()); ++s) {
            if (std::find(keep.begin(), keep.end(), s) == keep.end()) NL_CLOSESOCKET(s, &err);
        }
        // Drops what opening and closing recorded, so the tests see only the trace lines and stack
        // calls of their own NL_SELECT.
        lib.clear_trace();
        stack.clear_calls();
    }
    // The select the stack saw: nfds, the three words, the time-out's two fields.
    std::vector<long> stack_select() const {
        // Returns the first recorded select; tests that look at a second one clear the calls in
        // between. The empty result when none was made matches no expected list.
        for (const auto &call : stack.calls())
            if (call.op == "select") return call.args;
        return {};
    }

    qtest::ScriptedStack stack;
};

TEST_F(SocketsSelect, MapsLogicalSocketsToPhysicalAndBack) {
    // Slots 2 and 5 in use on descriptors 7 and 3.
    open_slots({10, 11, 7, 12, 13, 3}, {2, 5});
    // The scripted answer is in physical terms: descriptor 3 is ready, which has to come back as
    // logical socket 5.
    stack.answer_select(1, 1u << 3);
    nl_fd_set read_set = set_of((1u << 2) | (1u << 5));
    nl_timeval timeout{3, 500};
    int16_t err = 0;
    EXPECT_EQ(NL_SELECT(6, &read_set, nullptr, nullptr, &timeout, &err), 1);
    // The count is the highest descriptor plus one, 7 + 1 = 8, although the caller passed 6 for
    // its logical sockets.
    EXPECT_EQ(stack_select(), (std::vector<long>{8, (1 << 7) | (1 << 3), 0, 0, 3, 500}));
    EXPECT_EQ(mask_of(read_set), 1u << 5);
    EXPECT_EQ(err, 0);
    EXPECT_TRUE(lib.trace_lines().empty());
}

TEST_F(SocketsSelect, EverySlotInUseBelowNfdsRaisesTheCount) {
    open_slots({4, 9}, {0, 1});
    nl_fd_set read_set = set_of(1u << 0);
    int16_t err = 0;
    EXPECT_EQ(NL_SELECT(2, &read_set, nullptr, nullptr, nullptr, &err), 0);
    // Descriptor 9 is in no set, yet its slot 1 lies below nfds 2, so the count is 9 + 1 = 10. A
    // null time-out is recorded as -1, -1.
    EXPECT_EQ(stack_select(), (std::vector<long>{10, 1 << 4, 0, 0, -1, -1}));

    // Nothing at all to examine: one descriptor and empty sets.
    stack.clear_calls();
    EXPECT_EQ(NL_SELECT(0, nullptr, nullptr, nullptr, nullptr, &err), 0);
    EXPECT_EQ(stack_select(), (std::vector<long>{1, 0, 0, 0, -1, -1}));
}

TEST_F(SocketsSelect, AFreeSlotInASetIsRefusedWithoutCallingTheStack) {
    open_slots({3, 4, 5, 6, 7}, {0, 1, 2, 3});
    struct Refused {
        int16_t nfds;
        uint32_t read, write, except;
        std::string line;
    };
    // The trace prints the caller's logical sets in hexadecimal, so 1 << 4 shows as 10 and 1 << 17
    // as 20000.
    const std::vector<Refused> table = {
        {5, 1u << 4, 0, 0, "SELECT: bad read fd readfds 10 writefds 0 exceptfds 0"},
        {16, 1u << 0, 1u << 4, 0, "SELECT: bad read fd readfds 1 writefds 10 exceptfds 0"},
        {9, 0, 0, 1u << 8, "SELECT: bad read fd readfds 0 writefds 0 exceptfds 100"},
        // Sockets 16 to 31 have no slot.
        {20, 1u << 17, 0, 0, "SELECT: bad read fd readfds 20000 writefds 0 exceptfds 0"},
    };
    for (const Refused &row : table) {
        lib.clear_trace();
        nl_fd_set r = set_of(row.read), w = set_of(row.write), e = set_of(row.except);
        int16_t err = 0;
        EXPECT_EQ(NL_SELECT(row.nfds, &r, &w, &e, nullptr, &err), -1) << row.line;
        EXPECT_EQ(err, NL_EBADF);
        EXPECT_EQ(lib.trace_lines(), Lines{row.line});
        // A refusal leaves all three sets as the caller filled them.
        EXPECT_EQ(mask_of(r), row.read);
        EXPECT_EQ(mask_of(w), row.write);
        EXPECT_EQ(mask_of(e), row.except);
    }
    EXPECT_EQ(stack.count("select"), 0);
}

TEST_F(SocketsSelect, BitsAtOrAboveNfdsAreIgnoredAndBitsAbove15NeverWritten) {
    open_slots({3, 4, 5}, {0, 1, 2});
    stack.answer_select(1, 1u << 5);
    // Bit 4 (free slot) and bit 16 lie at or above nfds 3.
    nl_fd_set read_set = set_of((1u << 2) | (1u << 4) | (1u << 16));
    int16_t err = 0;
    EXPECT_EQ(NL_SELECT(3, &read_set, nullptr, nullptr, nullptr, &err), 1);
    // Descriptor 5 maps back to socket 2. Bit 4 disappears because the low word is rewritten from
    // the result, while bit 16 survives in the untouched high word.
    EXPECT_EQ(mask_of(read_set), (1u << 2) | (1u << 16));
}

TEST_F(SocketsSelect, ASocketReadyInTwoSetsCountsOnce) {
    open_slots({3, 4}, {0, 1});
    // The stack counts 3: descriptor 3 in two sets and descriptor 4 in one. NL_SELECT reports 2,
    // the number of distinct sockets.
    stack.answer_select(3, 1u << 3, (1u << 3) | (1u << 4));
    nl_fd_set r = set_of(3), w = set_of(3), e = set_of(3);
    int16_t err = 0;
    EXPECT_EQ(NL_SELECT(2, &r, &w, &e, nullptr, &err), 2);
    EXPECT_EQ(mask_of(r), 1u);
    EXPECT_EQ(mask_of(w), 3u);
    EXPECT_EQ(mask_of(e), 0u);
}

TEST_F(SocketsSelect, ATimeOutLeavesTheCallersSetsAsGiven) {
    open_slots({3, 4}, {0, 1});
    stack.answer_select(0, 0);
    nl_fd_set r = set_of(1), w = set_of(2);
    int16_t err = 0;
    EXPECT_EQ(NL_SELECT(2, &r, &w, nullptr, nullptr, &err), 0);
    // Sets rewritten from the stack's empty result would read 0 here.
    EXPECT_EQ(mask_of(r), 1u);
    EXPECT_EQ(mask_of(w), 2u);
}

TEST_F(SocketsSelect, ADescriptorAbove15IsNeverWaitedOnNorReported) {
    open_slots({20, 4}, {0, 1});
    stack.answer_select(1, 1u << 4);
    nl_fd_set r = set_of(3);
    int16_t err = 0;
    EXPECT_EQ(NL_SELECT(2, &r, nullptr, nullptr, nullptr, &err), 1);
    // Descriptor 20 still raises the count to 21 but gets no bit in the read word, so only
    // descriptor 4 is waited on.
    EXPECT_EQ(stack_select(), (std::vector<long>{21, 1 << 4, 0, 0, -1, -1}));
    // Socket 0 is cleared as not ready; socket 1, on descriptor 4, remains.
    EXPECT_EQ(mask_of(r), 2u);
}

TEST_F(SocketsSelect, AStackFailureIsTracedWithTheWorkSets) {
    open_slots({3, 4}, {0, 1});
    stack.answer("select", -1, NL_EINTR);
    nl_fd_set r = set_of(3);
    int16_t err = 0;
    EXPECT_EQ(NL_SELECT(2, &r, nullptr, nullptr, nullptr, &err), -1);
    EXPECT_EQ(err, NL_EINTR);
    EXPECT_EQ(mask_of(r), 3u);
    // The traced sets are physical and hexadecimal: descriptors 3 and 4 give 8 + 16 = 24, printed
    // as 18, and pnfds is 4 + 1 = 5.
    EXPECT_EQ(
        lib.trace_lines(),
        Lines{"SELECT: select() failed preadfds 18 pwritefds 0 pexceptfds 0 pnfds 5 errno 4"});
}

}  // namespace
