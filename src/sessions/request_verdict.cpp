// The exchange both session openers make: a request sent in one block, the server's verdict byte,
// and after a refusal the server's text, waited for within bounds.
#include "frame/error_word.h"
#include "frame/failure.h"
#include "frame/trace.h"
#include "platform/platform.h"
#include "qnetlib.h"
#include "sessions/session_options.h"
#include "sessions/sessions.h"
#include "sockets/slots.h"
#include "stack/stack.h"

namespace {

// A descriptor outside the 16-bit select word cannot be waited on; a wait pauses this long.
constexpr uint32_t UNWAITABLE_PAUSE_MS = 50;

// What wait_for_verdict gives when the limit passed with no verdict.
constexpr int16_t VERDICT_TIMED_OUT = -2;

nl_timeval timeval_of(uint32_t ms) {
    nl_timeval tv;
    tv.tv_sec = static_cast<int32_t>(ms / 1000);
    tv.tv_usec = static_cast<int32_t>((ms % 1000) * 1000);
    return tv;
}

// The verdict byte within limit_ms: waited for in select and read without blocking, so that no
// receive outlasts the limit. Gives what the receive gave (a failed wait counts as a failed
// receive, with the wait's error number), or VERDICT_TIMED_OUT.
int16_t wait_for_verdict(int16_t phys, char *verdict, uint32_t limit_ms) {
    const uint32_t start = GetTickCount();
    for (uint32_t elapsed = 0; elapsed < limit_ms; elapsed = GetTickCount() - start) {
        const int16_t ready = wait_for_input(phys, limit_ms - elapsed);
        if (ready < 0) return -1;
        if (ready == 0) continue;
        const int16_t got = sockdos->recv(phys, verdict, 1, STACK_MSG_DONTWAIT);
        if (got >= 0 || sockdos->error_number() != NL_EWOULDBLOCK) return got;
    }
    return VERDICT_TIMED_OUT;
}

// The reply limit ran out: traced and noted as the verdict step's failure, the slot released.
void fail_verdict_timed_out(int16_t s, const char *host, uint16_t port, uint32_t limit_ms,
                            const exchange_lines &lines) {
    trace_printf(TRACE_ERROR,
                 "wait_for_verdict: no verdict from host %s within %lu ms log %d phys %d\r\n",
                 trace_escaped(host), limit_ms, s, slot_table[s].phys);
    char reason[48];
    wsprintf(reason, sizeof reason, "no answer within %lu ms", limit_ms);
    failure_note(NL_ETIMEDOUT, lines.verdict_step, host, port, reason);
    close_logical(s);
}

}  // namespace

int16_t wait_for_input(int16_t phys, uint32_t left) {
    uint16_t read_set = 0, write_set = 0, except_set = 0;
    if (in_select_word(phys)) {
        nl_timeval timeout = timeval_of(left);
        read_set = static_cast<uint16_t>(1u << phys);
        return sockdos->select(static_cast<int16_t>(phys + 1), &read_set, &write_set, &except_set,
                               &timeout);
    }
    nl_timeval pause = timeval_of(left < UNWAITABLE_PAUSE_MS ? left : UNWAITABLE_PAUSE_MS);
    sockdos->select(0, &read_set, &write_set, &except_set, &pause);
    return 1;
}

int16_t receive_refusal_text(int16_t phys, char *text, int16_t size) {
    // The socket is closed after this, so it may as well stop blocking where it cannot be waited
    // on.
    if (!in_select_word(phys)) sockdos->fcntl(phys, STACK_F_SETFL, STACK_O_NONBLOCK);
    const uint32_t start = GetTickCount();
    for (uint32_t elapsed = 0; elapsed < REFUSAL_WAIT_MS; elapsed = GetTickCount() - start) {
        // A failed wait gives no promise that a blocking receive would return: take nothing.
        if (wait_for_input(phys, REFUSAL_WAIT_MS - elapsed) <= 0) return 0;
        int16_t got = sockdos->recv(phys, text, size, 0);
        if (got >= 0) return got;
        if (sockdos->error_number() != NL_EWOULDBLOCK) return 0;
    }
    return 0;
}

int16_t send_request_read_verdict(int16_t s, const char *host, uint16_t port, const char *request,
                                  int16_t length, char *verdict, const exchange_lines &lines,
                                  int16_t *err) {
    int16_t phys = slot_table[s].phys;
    trace_printf(TRACE_SESSION, lines.before_send, length, s, phys);
    if (sockdos->send(phys, request, length, 0) < 0) {
        failure_note(trace_stack_error(err, lines.send_failed, s, phys, length), lines.send_step,
                     host, port);
        close_logical(s);
        return NL_FAILED;
    }

    // The verdict byte alone: whatever the server sends after an acceptance (a banner, a
    // password prompt, the command's output) stays in the socket for the caller.
    const uint32_t limit_ms = session_options_now().reply_timeout_ms;
    int16_t got = limit_ms == 0 ? sockdos->recv(phys, verdict, 1, 0)
                                : wait_for_verdict(phys, verdict, limit_ms);
    if (got == VERDICT_TIMED_OUT) {
        fail_verdict_timed_out(s, host, port, limit_ms, lines);
        return NL_FAILED;
    }
    if (got == 0) {
        trace_printf(TRACE_ERROR, lines.connection_lost, trace_escaped(host), s, phys);
        failure_note(NL_ECONNRESET, lines.verdict_step, host, port,
                     "connection closed before the answer");
        close_logical(s);
        return NL_FAILED;
    }
    if (got < 0) {
        const int16_t error =
            lines.recv_failed_by_channel
                ? trace_stack_error(err, lines.recv_failed, phys)
                : trace_stack_error(err, lines.recv_failed, trace_escaped(host), s, phys);
        failure_note(error, lines.verdict_step, host, port);
        close_logical(s);
        return NL_FAILED;
    }
    return 0;
}

void note_refusal(const char *step, const char *host, uint16_t port, const char *text) {
    // The line end a server puts after its message is no part of the reason.
    int16_t length = lstrlen(text);
    while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n'))
        --length;
    char reason[TRACE_TEXT_SIZE + 24] = "refused by the server";
    if (length > 0) {
        lstrcat(reason, ": ");
        lstrcat(reason, trace_escaped_bytes(text, length));
    }
    failure_note(NL_EACCES, step, host, port, reason);
}

void trace_unreadable_services_file(const char *caller) {
    const char *path = platform_environment("QNETLIB_SERVICES");
    if (path == nullptr || path[0] == '\0' || platform_file_readable(path)) return;
    trace_printf(TRACE_ERROR, "%s: services file %s of QNETLIB_SERVICES cannot be read\r\n", caller,
                 trace_escaped(path));
}
