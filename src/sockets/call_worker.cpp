// The shared worker of the socket calls: the outcome of one stack call, stored and traced.
#include "sockets/call_worker.h"

#include "frame/trace.h"
#include "stack/stack.h"

int16_t finish_call(int16_t s, int16_t result, const call_lines &lines, int16_t *err,
                    int16_t extra) {
    int16_t phys = slot_table[s].phys;
    if (result < 0) {
        if (lines.failure_errno_only) {
            trace_stack_error(err, lines.failed);
        } else {
            trace_stack_error(err, lines.failed, s, phys);
        }
        return result;
    }
    // A success line that prints two values ignores the third.
    trace_printf(lines.success_category, lines.succeeded, s, phys, extra);
    return result;
}
