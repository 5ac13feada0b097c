// Select over logical sockets: the caller's sets mapped onto the stack's physical sets and back.
#include "frame/trace.h"
#include "qnetlib.h"
#include "sockets/call_worker.h"
#include "sockets/slots.h"
#include "stack/stack.h"

namespace {

// The work sets of the latest call, shared by all callers.
uint16_t preadfds = 0;
uint16_t pwritefds = 0;
uint16_t pexceptfds = 0;
int16_t pnfds = 0;

constexpr int16_t SET_BITS = 32;
constexpr int16_t PHYS_BITS = 16;

uint32_t read_mask(const nl_fd_set *set) {
    if (set == nullptr) return 0;
    return set->fds_bits[0] | (static_cast<uint32_t>(set->fds_bits[1]) << 16);
}

bool waitable(const logical_socket &slot) {
    return (slot.flags & SLOT_IN_USE) != 0 && slot.phys >= 0 && slot.phys < PHYS_BITS;
}

// Builds the physical work sets; false when a set names a socket that is not in use.
bool map_to_physical(int16_t nfds, const uint32_t masks[3]) {
    uint16_t *work[3] = {&preadfds, &pwritefds, &pexceptfds};
    preadfds = pwritefds = pexceptfds = 0;
    int16_t highest = 0;
    int16_t limit = nfds < SET_BITS ? nfds : SET_BITS;
    for (int16_t i = 0; i < limit; ++i) {
        uint32_t bit = static_cast<uint32_t>(1) << i;
        bool named = ((masks[0] | masks[1] | masks[2]) & bit) != 0;
        // Sockets 16 to 31 have a bit in the set but no slot.
        if (i >= SLOT_COUNT || (slot_table[i].flags & SLOT_IN_USE) == 0) {
            if (named) return false;
            continue;
        }
        const logical_socket &slot = slot_table[i];
        if (waitable(slot)) {
            for (int k = 0; k < 3; ++k) {
                if ((masks[k] & bit) != 0) *work[k] |= static_cast<uint16_t>(1u << slot.phys);
            }
        }
        if (slot.phys > highest) highest = slot.phys;
    }
    pnfds = static_cast<int16_t>(highest + 1);
    return true;
}

// Rewrites the low 16 bits of the caller's sets to the ready sockets; returns how many are ready.
int16_t map_to_logical(int16_t budget, nl_fd_set *sets[3]) {
    const uint16_t work[3] = {preadfds, pwritefds, pexceptfds};
    for (int k = 0; k < 3; ++k) {
        if (sets[k] != nullptr) sets[k]->fds_bits[0] = 0;
    }
    int16_t count = 0;
    for (int16_t i = 0; i < SLOT_COUNT && budget > 0; ++i) {
        const logical_socket &slot = slot_table[i];
        if (!waitable(slot)) continue;
        uint16_t p = static_cast<uint16_t>(1u << slot.phys);
        if (((work[0] | work[1] | work[2]) & p) == 0) continue;
        --budget;
        ++count;
        for (int k = 0; k < 3; ++k) {
            if ((work[k] & p) != 0 && sets[k] != nullptr) {
                sets[k]->fds_bits[0] |= static_cast<uint16_t>(1u << i);
            }
        }
    }
    return count;
}

}  // namespace

int16_t NL_SELECT(int16_t nfds, nl_fd_set *readfds, nl_fd_set *writefds, nl_fd_set *exceptfds,
                  const nl_timeval *timeout, int16_t *err) {
    const uint32_t masks[3] = {read_mask(readfds), read_mask(writefds), read_mask(exceptfds)};
    if (!map_to_physical(nfds, masks)) {
        store_error(err, NL_EBADF);
        trace_printf(TRACE_ERROR, "SELECT: bad read fd readfds %lx writefds %lx exceptfds %lx\r\n",
                     masks[0], masks[1], masks[2]);
        return -1;
    }
    int16_t result = sockdos->select(pnfds, &preadfds, &pwritefds, &pexceptfds, timeout);
    if (result < 0) {
        trace_stack_error(err,
                          "SELECT: select() failed preadfds %x pwritefds %x pexceptfds %x pnfds %d "
                          "errno %d\r\n",
                          preadfds, pwritefds, pexceptfds, pnfds);
        return result;
    }
    // Nothing ready (the time-out): the caller's sets stay as they were given.
    if ((preadfds | pwritefds | pexceptfds) == 0) return result;
    nl_fd_set *sets[3] = {readfds, writefds, exceptfds};
    return map_to_logical(result, sets);
}

void sockets_calls_reset_state() {
    preadfds = pwritefds = pexceptfds = 0;
    pnfds = 0;
}
