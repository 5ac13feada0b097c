// The shared worker of the socket calls: the outcome of one stack call, stored and traced.
#include "sockets/call_worker.h"

#include "frame/trace.h"
#include "stack/stack.h"

int16_t finish_call(int16_t s, int16_t result, const call_lines &lines, int16_t *err,
                    int16_t extra) {
    int16_t phys = slot_table[s].phys;
    if (result < 0) {
        int16_t number = stack_error(err);
        if (lines.failure_errno_only) {
            trace_printf(TRACE_ERROR, lines.failed, number);
        } else {
            trace_printf(TRACE_ERROR, lines.failed, s, phys, number);
        }
        return result;
    }
    // A success line that prints two values ignores the third.
    trace_printf(lines.success_category, lines.succeeded, s, phys, extra);
    return result;
}
