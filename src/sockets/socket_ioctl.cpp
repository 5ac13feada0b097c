// The control call on logical sockets: make a socket non-blocking, or flush its pending input.
#include "frame/trace.h"
#include "qnetlib.h"
#include "sockets/call_worker.h"
#include "sockets/slots.h"
#include "stack/stack.h"

namespace {

constexpr int16_t FLUSH_PIECE = 100;

// Reads and drops until the receive itself yields nothing (no data, end of stream, a failure): a
// piece of telnet commands alone leaves the data after it waiting. The error word keeps what the
// last read stored.
void flush_input(int16_t s, int16_t *err) {
    char piece[FLUSH_PIECE];
    int16_t received = 0;
    do {
        read_filtered(s, piece, FLUSH_PIECE, err, &received);
    } while (received > 0);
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
            int16_t number = stack_error(err);
            trace_printf(TRACE_ERROR, "IOCTL: fcntl() failed request %d arg %d error %d\r\n",
                         request, value, number);
        }
        return result;
    }
    // There is no request that makes a socket blocking again.
    store_error(err, NL_EINVAL);
    trace_printf(TRACE_ERROR, "IOCTL: invalid request: request %d arg %d error %d\r\n", request,
                 value, NL_EINVAL);
    return -1;
}
