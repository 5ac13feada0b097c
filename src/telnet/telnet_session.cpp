// The telnet session's operations on its socket: its reads filtered, its answers kept in order
// with the caller's own bytes.
#include "frame/trace.h"
#include "telnet/telnet.h"
#include "sockets/slots.h"

namespace {

// Answers a full socket left waiting get another chance; the read goes on either way.
void send_waiting_answers(int16_t s) {
    if (telnet_waiting(telnet_of(s))) telnet_send_pending(s);
}

int16_t filter_read(int16_t s, char *buf, int16_t count, int16_t *err) {
    trace_printf(TRACE_RECV, "TELNET buffer cnt %d\r\n", count);
    return telnet_filter_received(s, buf, buf, count, err);
}

// Waiting answers go first, so the caller's bytes cannot cut into one; while the caller's own last
// bytes end inside a command, they wait for the rest of it instead.
bool answers_first(int16_t s) {
    const telnet_state &telnet = telnet_of(s);
    return !telnet_waiting(telnet) || telnet.writer != TELNET_WRITER_BOUNDARY ||
           telnet_send_pending(s);
}

}  // namespace

const session_ops telnet_session = {
    nullptr, nullptr, send_waiting_answers, filter_read, answers_first, telnet_caller_sent, nullptr,
};
