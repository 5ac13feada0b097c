// The exchange both session openers make: a request sent in one block, the server's verdict byte.
#include "frame/error_word.h"
#include "frame/trace.h"
#include "sessions/sessions.h"
#include "sockets/slots.h"
#include "stack/stack.h"

int16_t send_request_read_verdict(int16_t s, const char *host, const char *request, int16_t length,
                                  char *verdict, const exchange_lines &lines, int16_t *err) {
    int16_t phys = slot_table[s].phys;
    trace_printf(TRACE_SESSION, lines.before_send, length, s, phys);
    if (sockdos->send(phys, request, length, 0) < 0) {
        int16_t error = stack_error(err);
        trace_printf(TRACE_ERROR, lines.send_failed, s, phys, length, error);
        close_logical(s);
        return -3;
    }

    // The verdict byte alone: whatever the server sends after an acceptance (a banner, a
    // password prompt, the command's output) stays in the socket for the caller.
    int16_t got = sockdos->recv(phys, verdict, 1, 0);
    if (got == 0) {
        trace_printf(TRACE_ERROR, lines.connection_lost, trace_escaped(host), s, phys);
        close_logical(s);
        return -3;
    }
    if (got < 0) {
        int16_t error = stack_error(err);
        if (lines.recv_failed_by_channel) {
            trace_printf(TRACE_ERROR, lines.recv_failed, phys, error);
        } else {
            trace_printf(TRACE_ERROR, lines.recv_failed, trace_escaped(host), s, phys, error);
        }
        close_logical(s);
        return -3;
    }
    return 0;
}
