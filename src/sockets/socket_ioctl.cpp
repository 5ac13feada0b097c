// The control call on logical sockets: make a socket non-blocking, or flush its pending input.
#include "frame/trace.h"
#include "qnetlib.h"
#include "sockets/call_worker.h"
#include "sockets/slots.h"
#include "stack/stack.h"

namespace {

constexpr int16_t FLUSH_PIECE = 100;

// The bytes waiting on s, or -1 once the stack's failure is stored and traced.
int32_t input_waiting(int16_t s, int16_t *err) {
    int16_t phys = slot_table[s].phys;
    int32_t waiting = sockdos->input_waiting(phys);
    if (waiting < 0) {
        trace_stack_error(err, "IOCTL: flush failed log %d phys %d errno %d\r\n", s, phys);
    }
    return waiting;
}

// Drops the bytes waiting at the call, in reads that never wait, so that neither an empty
// blocking socket nor a peer that keeps sending holds the flush. A last read, made only when
// nothing came in behind them, leaves the empty socket's EWOULDBLOCK (or the end of the stream)
// in the error word. Bytes count as read whether or not the telnet filter kept any of them.
void flush_input(int16_t s, int16_t *err) {
    int32_t left = input_waiting(s, err);
    if (left < 0) return;
    char piece[FLUSH_PIECE];
    int16_t received = 0;
    while (left > 0) {
        read_filtered(s, piece, FLUSH_PIECE, err, &received, STACK_MSG_DONTWAIT);
        if (received <= 0) return;
        left -= received;
        if (left <= 0 && input_waiting(s, err) != 0) return;
    }
    read_filtered(s, piece, FLUSH_PIECE, err, &received, STACK_MSG_DONTWAIT);
}

}  // namespace

int16_t NL_SOCKETIOCTL(int16_t s, int16_t request, int16_t *arg, int16_t *err) {
    if (!slot_valid(s, "IOCTL", err)) return -1;
    if (request == NL_IOCTL_FLUSH) {
        trace_printf(TRACE_IOCTL, "IOCTL: performing flush\r\n");
        flush_input(s, err);
        return 0;
    }
    int16_t value = arg != nullptr ? *arg : 0;
    if (request == NL_IOCTL_NONBLOCK && value == 1) {
        int16_t result = sockdos->fcntl(slot_table[s].phys, STACK_F_SETFL, STACK_O_NONBLOCK);
        if (result < 0) {
            trace_stack_error(err, "IOCTL: fcntl() failed request %d arg %d error %d\r\n", request,
                              value);
        }
        return result;
    }
    // There is no request that makes a socket blocking again.
    store_error(err, NL_EINVAL);
    trace_printf(TRACE_ERROR, "IOCTL: invalid request: request %d arg %d error %d\r\n", request,
                 value, NL_EINVAL);
    return -1;
}
