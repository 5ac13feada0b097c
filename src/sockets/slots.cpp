// The logical socket table: allocation and release of the 16 slots, and NL_CLOSESOCKET.
#include "sockets/slots.h"

#include <cstring>

#include "frame/error_word.h"
#include "frame/trace.h"
#include "stack/stack.h"

logical_socket slot_table[SLOT_COUNT];
// Counts the allocations still allowed, not a fixed maximum: taking a slot lowers it, giving one
// back raises it.
int16_t MaxCons = 0;

namespace {

constexpr int16_t NO_FREE_SLOT = -3;

bool in_table(int16_t s) {
    return s >= 0 && s < SLOT_COUNT;
}

void trace_bad_socket(const char *call, int16_t s) {
    trace_printf(TRACE_ERROR, "%s: bad socket log %d\r\n", call, s);
}

}  // namespace

// Takes the lowest free slot: with 0 and 1 in use and MaxCons at 5, it returns 2 and leaves 4. A
// used-up allowance and a full table both give NO_FREE_SLOT. The fields phys, service and
// bound_address are not cleared, so they hold the previous use's values until the caller writes
// them.
int16_t NextAvailableSocket() {
    if (MaxCons <= 0) {
        trace_printf(TRACE_ERROR, "NAS: MaxCons exceeded %d so failing\r\n", MaxCons);
        return NO_FREE_SLOT;
    }
    // Nothing is called between finding the slot and marking it, so an allocation is indivisible.
    for (int16_t s = 0; s < SLOT_COUNT; ++s) {
        logical_socket &slot = slot_table[s];
        if ((slot.flags & SLOT_IN_USE) != 0) continue;
        slot.flags = SLOT_IN_USE;
        slot.session = nullptr;
        slot.do_sent = 0;
        slot.dont_sent = 0;
        slot.will_sent = 0;
        slot.wont_sent = 0;
        slot.terminal_set = 0;
        slot.rlogin_window_asked = 0;
        slot.columns = 0;
        slot.rows = 0;
        slot.quick_ack_window = 0;
        slot.quick_acks = 0;
        --MaxCons;
        return s;
    }
    trace_printf(TRACE_ERROR, "NextAvailableSocket: Cannot find free socket, MaxCons = %d\r\n",
                 MaxCons);
    return NO_FREE_SLOT;
}

int16_t close_physical(int16_t phys) {
    int16_t result = sockdos->close(phys);
    trace_stack_error(nullptr, "close_physical: closed phys %d ret %d errno %d\r\n", phys, result);
    return result;
}

int16_t close_logical(int16_t s) {
    if (!in_table(s)) {
        trace_bad_socket("close_logical", s);
        return -1;
    }
    logical_socket &slot = slot_table[s];
    if ((slot.flags & SLOT_IN_USE) == 0) {
        trace_printf(TRACE_ERROR, "close_logical: called log %d phys %d NOT OPEN\r\n", s,
                     slot.phys);
        return -1;
    }
    // The session's hook runs while the slot is still in use and its physical socket open.
    if (slot.session != nullptr && slot.session->closing != nullptr) slot.session->closing(s);
    slot.session = nullptr;
    // The slot is free before the stack is called, and counted free only after.
    slot.flags = 0;
    int16_t result = close_physical(slot.phys);
    trace_printf(TRACE_CLOSE, "close_logical: log %d, close_physical() phys %d ret %d\r\n", s,
                 slot.phys, result);
    // Counted back even when the stack's close failed, since the slot is already free.
    ++MaxCons;
    return result;
}

// Does not test SLOT_IN_USE, so it must be called once per allocation; a second call would raise
// MaxCons again. The session's closing hook is not run.
void release_slot(int16_t s) {
    if (!in_table(s)) return;
    slot_table[s].session = nullptr;
    slot_table[s].flags = 0;
    ++MaxCons;
}

bool slot_refused(int16_t s, const char *call, int16_t *err) {
    trace_bad_socket(call, s);
    store_error(err, NL_EBADF);
    return false;
}

// The error word is left untouched; a failure shows in the return value alone.
int16_t NL_CLOSESOCKET(int16_t s, int16_t *) {
    return close_logical(s);
}

// Frees the table without closing physical sockets or running closing hooks. With MaxCons at 0,
// NextAvailableSocket refuses until the count is raised.
void slots_reset_state() {
    std::memset(slot_table, 0, sizeof slot_table);
    MaxCons = 0;
    sockets_calls_reset_state();
}
