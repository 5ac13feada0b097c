// The shape every socket call shares: check the slot, call the stack, fetch and store its error.
#pragma once

#include <cstdint>

#include "frame/error_word.h"
#include "sockets/slots.h"

// The trace lines of a call that passes one stack result through: the failure line gets
// (s, phys, errno), or only the errno when failure_errno_only; the success line (s, phys, extra).
struct call_lines {
    const char *failed;
    bool failure_errno_only;
    uint16_t success_category;
    const char *succeeded;
};

// Finishes a call whose stack result is negative on failure: on failure fetches, stores and
// traces the error number, otherwise traces success; returns the result unchanged.
int16_t finish_call(int16_t s, int16_t result, const call_lines &lines, int16_t *err,
                    int16_t extra = 0);

// NL_READSOCKET's read: the receive, then the telnet filter on telnet sockets. *received gets the
// receive's own result, which tells an empty socket from a piece that held only commands; flags
// go to the receive (the flush's never waits).
int16_t read_filtered(int16_t s, char *buf, int16_t len, int16_t *err, int16_t *received,
                      int16_t flags = 0);
