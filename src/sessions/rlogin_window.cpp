// rlogin sessions that announce a terminal: the server's urgent window request and its answer.
#include "frame/error_word.h"
#include "frame/trace.h"
#include "qnetlib.h"
#include "sessions/rlogin.h"
#include "sessions/sessions.h"
#include "sockets/slots.h"
#include "stack/stack.h"

namespace {

// How long the rest of a window message cut short may wait for room, in waits of 100 ms.
constexpr int REST_WAITS = 50;

void put16(char *at, uint16_t value) {
    at[0] = static_cast<char>(value >> 8);
    at[1] = static_cast<char>(value & 0xFF);
}

// Sends what is left of a message the stack took only in part. Half a message followed by data
// would corrupt the stream, so it waits for room, bounded.
int16_t send_rest(int16_t phys, const char *rest, int16_t length) {
    for (int wait = 0; wait < REST_WAITS && length > 0; ++wait) {
        uint16_t writable = in_select_word(phys) ? static_cast<uint16_t>(1u << phys) : 0;
        const nl_timeval tick = {0, 100000};
        sockdos->select(static_cast<int16_t>(phys + 1), nullptr, &writable, nullptr, &tick);
        int16_t sent = sockdos->send(phys, rest, length, 0);
        if (sent < 0 && sockdos->error_number() != NL_EWOULDBLOCK) return -1;
        if (sent > 0) {
            rest += sent;
            length = static_cast<int16_t>(length - sent);
        }
    }
    return length == 0 ? 0 : -1;
}

}  // namespace

int16_t rlogin_send_window(int16_t s, int16_t *err) {
    logical_socket &slot = slot_table[s];
    char message[RLOGIN_WINDOW_LENGTH] = {'\xff', '\xff', 's', 's'};
    put16(message + 4, slot.rows);
    put16(message + 6, slot.columns);
    int16_t sent = sockdos->send(slot.phys, message, RLOGIN_WINDOW_LENGTH, 0);
    if (sent < 0 && sockdos->error_number() == NL_EWOULDBLOCK) {
        slot.rlogin_window_asked = RLOGIN_WINDOW_DUE;
        trace_printf(TRACE_SESSION, "RLOGIN: window size due log %d\r\n", s);
        return 0;
    }
    if (sent > 0 && sent < RLOGIN_WINDOW_LENGTH) {
        sent =
            send_rest(slot.phys, message + sent, static_cast<int16_t>(RLOGIN_WINDOW_LENGTH - sent));
        if (sent == 0) sent = RLOGIN_WINDOW_LENGTH;
    }
    // A failed message is not tried again before the next change: the session is going anyway.
    slot.rlogin_window_asked = RLOGIN_WINDOW_SENT;
    if (sent != RLOGIN_WINDOW_LENGTH) {
        trace_stack_error(err, "RLOGIN: window size send log %d phys %d failed errno %d\r\n", s,
                          slot.phys);
        return -1;
    }
    trace_printf(TRACE_SESSION, "RLOGIN: sent window size log %d cols %d rows %d\r\n", s,
                 slot.columns, slot.rows);
    return RLOGIN_WINDOW_LENGTH;
}

void rlogin_watch_urgent(int16_t s) {
    logical_socket &slot = slot_table[s];
    if (slot.rlogin_window_asked == RLOGIN_NOT_ASKED) {
        // Out of line, the urgent byte never enters the data, and reading it moves no data byte;
        // with none waiting the stack says EINVAL, with its segment not yet here EWOULDBLOCK.
        char control = 0;
        if (sockdos->recv(slot.phys, &control, 1, STACK_MSG_OOB) != 1) return;
        uint8_t bits = static_cast<uint8_t>(control);
        trace_printf(TRACE_SESSION, "RLOGIN: control byte 0x%x log %d\r\n", bits, s);
        if ((bits & RLOGIN_ASK_WINDOW) == 0) return;
    }
    rlogin_send_window(s, nullptr);
}

namespace {

// The urgent byte is looked for before the read, as a read that starts at it skips it and the
// stack forgets it, and after, where a read stopped before it. A caller reading urgent data
// itself keeps it.
bool watch_before_receive(int16_t s, int16_t flags) {
    const bool watch = rlogin_watching(slot_table[s]) && (flags & STACK_MSG_OOB) == 0;
    if (watch) rlogin_watch_urgent(s);
    return watch;
}

void watch_after_receive(int16_t s) {
    if (rlogin_watching(slot_table[s])) rlogin_watch_urgent(s);
}

}  // namespace

const session_ops rlogin_session = {
    watch_before_receive, watch_after_receive, nullptr, nullptr, nullptr, nullptr, nullptr,
};
