// NL_REXEC: runs one command on a remote host through rexec, and drains its output if asked.
#include <cstring>

#include "frame/copy.h"
#include "frame/error_word.h"
#include "frame/failure.h"
#include "frame/trace.h"
#include "platform/platform.h"
#include "qnetlib.h"
#include "sessions/session_keepalive.h"
#include "sessions/sessions.h"
#include "sockets/slots.h"
#include "stack/stack.h"

namespace {

constexpr int16_t DRAIN_BUFFER_SIZE = 100;
constexpr int16_t REFUSAL_TEXT_MAX = REXEC_WORK_SIZE - 3;  // after the status byte, before the NUL

// The request: empty error-port string, user, password, command, each ending in a NUL.
int16_t build_request(char *work, const char *const fields[3], const size_t lengths[3]) {
    int16_t at = 0;
    work[at++] = '\0';
    for (int i = 0; i < 3; ++i) {
        std::memcpy(work + at, fields[i], lengths[i]);
        at = static_cast<int16_t>(at + lengths[i]);
        work[at++] = '\0';
    }
    return at;
}

// The verdict receive's failure line has no line end of its own: the next trace line continues it.
const exchange_lines rexec_lines = {
    "rexec: before send of %d bytes to log %d phys %d\r\n",
    "rexec: send log %d phys %d len %d failed error %d\r\n",
    "rexec: Connection lost host %s log %d phys %d\r\n",
    "rexec: recv on chan %d failed errno %d",
    true,
    "send the rexec request to",
    "read the rexec verdict from",
};

// Refused: the status byte, then the server's text, cut to 22 characters for trace and caller.
int16_t report_refusal(int16_t s, const char *host, uint16_t port, char *work, char *error_text) {
    int16_t got = receive_refusal_text(slot_table[s].phys, work + 1, REFUSAL_TEXT_MAX);
    work[1 + got] = '\0';
    // The whole text for NL_GETFAILURE; the trace and the caller get the first 22 characters.
    note_refusal("rexec at", host, port, work + 1);
    work[REXEC_ERROR_TEXT_SIZE - 1] = '\0';
    trace_printf(TRACE_ERROR, "rexec: Remote server error %s\r\n", trace_escaped(work + 1));
    if (error_text != nullptr) copy_string_bounded(error_text, work, REXEC_ERROR_TEXT_SIZE);
    close_logical(s);
    return NL_REFUSED;
}

}  // namespace

void get_any_output(int16_t phys) {
    char buffer[DRAIN_BUFFER_SIZE];
    if (sockdos->fcntl(phys, STACK_F_SETFL, STACK_O_NONBLOCK) < 0) {
        trace_stack_error(nullptr, "get_any_output Ioctl failed errno %d\r\n");
    }
    uint32_t start = GetTickCount();
    for (;;) {
        uint32_t elapsed = GetTickCount() - start;
        if (elapsed >= REXEC_DRAIN_MS) return;
        // A failed wait says nothing about the socket: the receive finds out.
        if (wait_for_input(phys, REXEC_DRAIN_MS - elapsed) == 0) continue;
        int16_t got = sockdos->recv(phys, buffer, DRAIN_BUFFER_SIZE - 1, 0);
        if (got < 0) {
            int16_t error = trace_stack_error(nullptr, "get_any_output Recv failed errno %d\r\n");
            if (error == NL_EWOULDBLOCK) continue;
            return;
        }
        if (got == 0) return;
        buffer[got] = '\0';
        trace_printf(TRACE_SESSION, "get_any_output: read %d bytes buf %s\r\n", got,
                     trace_escaped_bytes(buffer, got));
    }
}

int16_t NL_REXEC(const char *host, int16_t port, const char *user, const char *password,
                 const char *command, int16_t keep_open, char *error_text, int16_t /*unused*/) {
    // A missing text reads as an empty one.
    failure_begin();
    if (user == nullptr) user = "";
    if (password == nullptr) password = "";
    if (command == nullptr) command = "";
    // The password is sent, never traced. The port is shown unsigned: ports above 32767 are real.
    trace_printf(TRACE_SESSION, "rexec: host %s inport %u ruid %s cmd %s\r\n", trace_escaped(host),
                 static_cast<uint16_t>(port), trace_escaped(user), trace_escaped(command));

    const char *const fields[3] = {user, password, command};
    const size_t lengths[3] = {std::strlen(user), std::strlen(password), std::strlen(command)};
    size_t request_length = lengths[0] + lengths[1] + lengths[2] + 4;
    // Nothing is cut: a shortened command would run something else.
    if (request_length > static_cast<size_t>(REXEC_WORK_SIZE)) {
        trace_printf(TRACE_ERROR, "rexec: request of %lu bytes too long, at most %d\r\n",
                     static_cast<uint32_t>(request_length), REXEC_WORK_SIZE);
        failure_note(NL_EMSGSIZE, "build the rexec request", nullptr, FAILURE_NO_PORT,
                     "user, password and command together too long");
        return NL_FAILED;
    }

    int16_t s = get_privport(host, 0, sockdos->htons(static_cast<uint16_t>(port)));
    if (s < 0) {
        trace_printf(TRACE_SESSION, "rexec: get_privport failed\r\n");
        return s;
    }
    logical_socket &slot = slot_table[s];
    int16_t phys = slot.phys;
    slot.service = 0;
    trace_printf(TRACE_SESSION,
                 "rexec: connect worked log %d phys %d host %s uid = %s len = %d\r\n", s, phys,
                 trace_escaped(host), trace_escaped(user), static_cast<int16_t>(lengths[0]));
    session_keepalive(s);

    char work[REXEC_WORK_SIZE];
    int16_t length = build_request(work, fields, lengths);
    char verdict = '\0';
    int16_t exchanged = send_request_read_verdict(s, host, static_cast<uint16_t>(port), work,
                                                  length, &verdict, rexec_lines, nullptr);
    std::memset(work, 0, static_cast<size_t>(length));  // the password leaves no copy behind
    if (exchanged < 0) return NL_FAILED;
    if (verdict != '\0') {
        work[0] = verdict;  // the caller's error text opens with the status byte
        return report_refusal(s, host, static_cast<uint16_t>(port), work, error_text);
    }

    trace_printf(TRACE_SESSION, "rexec: worked on socket log %d phys %d\r\n", s, phys);
    if (keep_open != 0) {
        sockdos->fcntl(phys, STACK_F_SETFL, STACK_O_NONBLOCK);
        trace_printf(TRACE_SESSION, "rexec: returning log %d phys %d\r\n", s, phys);
        return s;
    }
    get_any_output(phys);
    close_logical(s);
    trace_printf(TRACE_SESSION, "rexec: closing log %d phys %d\r\n", s, phys);
    return 0;
}
