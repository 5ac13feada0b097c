// The logical socket table: 16 slots mapping the caller's sockets to the stack's descriptors.
#pragma once

#include <cstdint>

#include "qnetlib.h"
#include "sockets/session_ops.h"

constexpr int16_t SLOT_COUNT = 16;
constexpr uint16_t SLOT_IN_USE = 0x0001;
constexpr uint16_t SLOT_BOUND = 0x0002;
// The caller took the socket's descriptor for an event loop (NL_GETDESCRIPTOR): the session then
// says when answers wait for room, and an empty send sends them.
constexpr uint16_t SLOT_EVENT_LOOP = 0x0004;

struct logical_socket {
    int16_t phys;
    uint16_t flags;
    int16_t service;
    // The session's work on this socket (sockets/session_ops.h); null for a plain socket.
    const session_ops *session;
    uint32_t do_sent;
    uint32_t dont_sent;
    uint32_t will_sent;
    uint32_t wont_sent;
    nl_sockaddr_in bound_address;
    // The terminal this session announces: copied from the process setting when the session
    // opens; the size follows NL_SETWINDOWSIZE. rlogin_window_asked: the server asked for sizes.
    uint8_t terminal_set;
    uint8_t rlogin_window_asked;
    uint16_t columns;
    uint16_t rows;
    // The session's immediate acknowledgements in the current window (sockets/data_transfer.cpp).
    uint32_t quick_ack_window;
    uint16_t quick_acks;
};

extern logical_socket slot_table[SLOT_COUNT];
extern int16_t MaxCons;

int16_t NextAvailableSocket();
int16_t close_physical(int16_t phys);
int16_t close_logical(int16_t s);
// Gives back a slot that never got a physical socket, without calling the stack.
void release_slot(int16_t s);

// The refusal of a bad logical socket: writes "<call>: bad socket log %d" (TRACE_ERROR), stores
// EBADF in the error word when one is given, and returns false.
bool slot_refused(int16_t s, const char *call, int16_t *err);

// The one check every call on a caller's logical socket makes: true when s lies in 0..15 and its
// slot is in use, else the refusal; nothing outside the table is read. Inline, as every data call
// makes it.
inline bool slot_valid(int16_t s, const char *call, int16_t *err) {
    if (s >= 0 && s < SLOT_COUNT && (slot_table[s].flags & SLOT_IN_USE) != 0) return true;
    return slot_refused(s, call, err);
}

void slots_reset_state();
// The select work sets back at their load values (src/sockets/select.cpp).
void sockets_calls_reset_state();
