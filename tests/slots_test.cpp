// Logical socket table: allocation order and exhaustion, release, NL_CLOSESOCKET, slot checks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame/trace.h"
#include "sockets/slots.h"
#include "support/library_fixture.h"
#include "support/scripted_stack.h"

namespace {

using Lines = std::vector<std::string>;

// Drives the slot table through its own functions and NL_CLOSESOCKET, with a scripted stack in
// place of real sockets. NextAvailableSocket takes a slot and lowers MaxCons, which counts the
// free slots from 16 down; close_logical and release_slot free one and raise it again. The tests
// read slot_table and MaxCons directly, and use the recorded stack calls and trace lines to tell
// which path was taken.
class SlotsTest : public qtest::LibraryTest {
  protected:
    // Takes every slot; slot s gets the physical socket 100 + s.
    void fill_table() {
        for (int16_t s = 0; s < SLOT_COUNT; ++s) {
            // A failed ASSERT leaves only this helper, not the test that called it, so later
            // failures in the same test may just follow from this one.
            ASSERT_EQ(NextAvailableSocket(), s);
            // Allocation does not set phys, so the helper does; slot 15 ends up with 115.
            slot_table[s].phys = static_cast<int16_t>(100 + s);
        }
    }

    qtest::ScriptedStack stack;
};

TEST_F(SlotsTest, AllocationTakesTheSlotsInOrderThenFailsWithTheCounterLine) {
    fill_table();
    EXPECT_EQ(MaxCons, 0);
    EXPECT_EQ(lib.trace_lines(), Lines{});

    // With the counter at 0 the call gives up before it scans, and the trace line names the
    // counter.
    EXPECT_EQ(NextAvailableSocket(), -3);
    EXPECT_EQ(lib.trace_lines(), Lines{"NAS: MaxCons exceeded 0 so failing"});

    // A counter that disagrees with the table: the scan finds nothing and says so.
    lib.clear_trace();
    // Raising the counter by hand gets past that first check, so the scan runs over 16 busy slots.
    // It returns the same -3 with a different line, and leaves the counter at 1.
    MaxCons = 1;
    EXPECT_EQ(NextAvailableSocket(), -3);
    EXPECT_EQ(MaxCons, 1);
    EXPECT_EQ(lib.trace_lines(),
              Lines{"NextAvailableSocket: Cannot find free socket, MaxCons = 1"});
    EXPECT_TRUE(stack.calls().empty());
}

TEST_F(SlotsTest, ReleasedSlotsComeBackLowestFirst) {
    fill_table();
    EXPECT_EQ(close_logical(5), 0);
    EXPECT_EQ(NextAvailableSocket(), 5);

    EXPECT_EQ(close_logical(9), 0);
    EXPECT_EQ(close_logical(2), 0);
    EXPECT_EQ(MaxCons, 2);
    // Slot 9 was closed before slot 2, yet 2 comes back first: the order follows the slot number,
    // not the time of release.
    EXPECT_EQ(NextAvailableSocket(), 2);
    EXPECT_EQ(NextAvailableSocket(), 9);

    // The direct release frees the slot without the stack.
    stack.clear_calls();
    // Unlike close_logical, this makes no stack call, so a caller that still has an open
    // descriptor in the slot must close it itself.
    release_slot(7);
    EXPECT_EQ(slot_table[7].flags, 0);
    EXPECT_EQ(MaxCons, 1);
    EXPECT_TRUE(stack.calls().empty());
    EXPECT_EQ(NextAvailableSocket(), 7);
    EXPECT_EQ(MaxCons, 0);
}

TEST_F(SlotsTest, ClosingTwiceClosesOnceAndReportsTheSecond) {
    ASSERT_EQ(NextAvailableSocket(), 0);
    slot_table[0].phys = 42;
    int16_t err = 1234;

    EXPECT_EQ(NL_CLOSESOCKET(0, &err), 0);
    EXPECT_EQ(MaxCons, 16);
    EXPECT_EQ(NL_CLOSESOCKET(0, &err), -1);
    // A second release that counted again would give 17 free slots in a table of 16.
    EXPECT_EQ(MaxCons, 16);
    // The failure shows only in the return value and the trace; the error word keeps what the
    // caller had in it.
    EXPECT_EQ(err, 1234);
    EXPECT_EQ(stack.ops(), std::vector<std::string>{"close"});
    // The last line still prints phys 42, because closing clears the flags and leaves the
    // descriptor number in the slot. The flags, not phys, decide whether a slot is open.
    EXPECT_EQ(lib.trace_lines(), (Lines{
                                     "close_physical: closed phys 42 ret 0 errno 0",
                                     "close_logical: log 0, close_physical() phys 42 ret 0",
                                     "close_logical: called log 0 phys 42 NOT OPEN",
                                 }));
}

TEST_F(SlotsTest, FailingStackCloseStillFreesTheSlotAndLeavesTheErrorWord) {
    ASSERT_EQ(NextAvailableSocket(), 0);
    ASSERT_EQ(NextAvailableSocket(), 1);
    slot_table[1].phys = 7;
    // The scripted answer makes the next close return -1 with error 5, which the trace prints as
    // errno 5.
    stack.answer("close", -1, NL_EIO);
    int16_t err = 1234;

    EXPECT_EQ(NL_CLOSESOCKET(1, &err), -1);
    EXPECT_EQ(slot_table[1].flags, 0);
    // Two slots taken and one freed: 16 - 2 + 1 = 15. The slot is given back although the stack
    // refused, otherwise each failed close would use up a slot for good.
    EXPECT_EQ(MaxCons, 15);
    EXPECT_EQ(err, 1234);
    EXPECT_EQ(lib.trace_lines(), (Lines{
                                     "close_physical: closed phys 7 ret -1 errno 5",
                                     "close_logical: log 1, close_physical() phys 7 ret -1",
                                 }));
}

TEST_F(SlotsTest, CloseOutsideTheTableFailsWithoutTheStack) {
    // -1 and 16 lie just outside the valid 0 to 15; the other two are the ends of the 16-bit
    // range.
    for (int16_t s : {-1, 16, 32767, -32768}) {
        SCOPED_TRACE(s);
        lib.clear_trace();
        int16_t err = 1234;
        EXPECT_EQ(NL_CLOSESOCKET(s, &err), -1);
        EXPECT_EQ(err, 1234);
        EXPECT_EQ(lib.trace_lines(), Lines{"close_logical: bad socket log " + std::to_string(s)});
    }
    EXPECT_EQ(MaxCons, 16);
    EXPECT_TRUE(stack.calls().empty());
}

TEST_F(SlotsTest, AllocationResetsFlagsAndTelnetAnswersButKeepsTheRest) {
    ASSERT_EQ(NextAvailableSocket(), 0);
    logical_socket &slot = slot_table[0];
    slot.phys = 77;
    slot.service = 2;
    slot.flags |= SLOT_BOUND;
    // The highest and lowest bits are set, so a reset that cleared only part of a 32-bit word
    // would leave a trace.
    slot.do_sent = slot.dont_sent = slot.will_sent = slot.wont_sent = 0x80000001u;
    slot.bound_address.sin_port = 0x1234;
    ASSERT_EQ(close_logical(0), 0);

    ASSERT_EQ(NextAvailableSocket(), 0);
    EXPECT_EQ(slot.flags, SLOT_IN_USE);
    // Joining the four words with OR gives 0 only if each of them is 0.
    EXPECT_EQ(slot.do_sent | slot.dont_sent | slot.will_sent | slot.wont_sent, 0u);
    // Each caller that takes a slot sets these itself.
    EXPECT_EQ(slot.phys, 77);
    EXPECT_EQ(slot.service, 2);
    EXPECT_EQ(slot.bound_address.sin_port, 0x1234);
}

TEST_F(SlotsTest, SlotValidRejectsSocketsOutsideTheTableAndFreeSlots) {
    ASSERT_EQ(NextAvailableSocket(), 0);
    int16_t err = 1234;
    EXPECT_TRUE(slot_valid(0, "TEST", &err));
    EXPECT_EQ(err, 1234);
    EXPECT_EQ(lib.trace_lines(), Lines{});

    // The first three are out of range; 3 is within the table but was not taken, so it fails on
    // its flags.
    for (int16_t s : {-1, 16, 32767, 3}) {
        SCOPED_TRACE(s);
        lib.clear_trace();
        err = 1234;
        EXPECT_FALSE(slot_valid(s, "TEST", &err));
        EXPECT_EQ(err, NL_EBADF);
        // A null error pointer is accepted: the answer and the trace line stay the same, which is
        // why two equal lines are expected below.
        EXPECT_FALSE(slot_valid(s, "TEST", nullptr));
        const std::string line = "TEST: bad socket log " + std::to_string(s);
        EXPECT_EQ(lib.trace_lines(), (Lines{line, line}));
    }
}

}  // namespace
