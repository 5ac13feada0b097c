// The logical socket table: 16 slots mapping the caller's sockets to the stack's descriptors.
#pragma once

#include <cstdint>

#include "qnetlib.h"
#include "sockets/session_ops.h"

constexpr int16_t SLOT_COUNT = 16;
constexpr uint16_t SLOT_IN_USE = 0x0001;
constexpr uint16_t SLOT_BOUND = 0x0002;

// Answer bytes a telnet connection can have waiting for the stack. A refusal goes out at most
// once per kind and option (4 kinds x 256 options x 3 bytes), and one terminal type and one
// window size report (46 and 13 bytes) are queued only when none of their kind still waits. Only
// a server that keeps turning an agreed option on and off can ask for more while it does not
// read; its answers then find no room and the option stays as the wire left it.
constexpr int TELNET_PENDING_MAX = 4 * 256 * 3 + 64;

constexpr uint8_t TELNET_OWE_TERMTYPE = 0x01;
constexpr uint8_t TELNET_OWE_NAWS = 0x02;

// The caller's bytes on the wire end between two commands.
constexpr uint8_t TELNET_WRITER_BOUNDARY = 0;

// Telnet receive state kept between reads, so a command cut by the end of a read completes in
// the next one. Reset when the slot is allocated.
struct telnet_state {
    uint8_t state;  // where the filter stopped: data, after IAC, after a verb, in a subnegotiation
    uint8_t verb;   // WILL/WONT/DO/DONT waiting for its option
    uint8_t cr;     // the read ended on a data CR: a NUL starting the next one is dropped
    // The subnegotiation being read: its option, first parameter and length (counted up to 3).
    uint8_t sb_option;
    uint8_t sb_first;
    uint8_t sb_length;
    // Subnegotiations owed to the server (TELNET_OWE_ bits), queued with the next answers.
    uint8_t owed;
    // Options below 32 the ends agree on: the server's (it said WILL, the library DO) and the
    // library's own (it said WILL); each withdrawn by the server's WONT or DONT. remote_asked:
    // the library said DO first and the server has not yet answered.
    uint32_t remote_agreed;
    uint32_t local_agreed;
    uint32_t remote_asked;
    // Where the caller's own bytes that the stack took end: TELNET_WRITER_BOUNDARY, or inside a
    // command of the caller's, where no answer may be put.
    uint8_t writer;
    // Every option code's answers already sent, one 256-bit set per kind (WILL, WONT, DO, DONT):
    // the 32-bit masks cannot hold options of 32 and more, and a refusal must go out only once.
    uint32_t answered[4][8];
    // Answers not yet taken by the stack, oldest first. They go out before any other byte on the
    // connection, so that no command is ever cut by data on the wire. The queue starts at an
    // answer or report; head_sent of its bytes left already, and the first tried_end bytes were
    // in a send before (an answer's failed send is traced once).
    uint16_t pending_length;
    uint16_t head_sent;
    uint16_t tried_end;
    // Where the terminal type and window size reports queued last end in `pending`, 0 once
    // they have left: a new one of a kind waits until the last has gone.
    uint16_t termtype_end;
    uint16_t naws_end;
    uint8_t pending[TELNET_PENDING_MAX];
};

// True when a telnet connection has answers or reports to send before anything else.
inline bool telnet_waiting(const telnet_state &telnet) {
    return telnet.pending_length != 0 || telnet.owed != 0;
}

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
    telnet_state telnet;
    // The terminal this session announces: copied from the process setting when the session
    // opens; the size follows NL_SETWINDOWSIZE. rlogin_window_asked: the server asked for sizes.
    uint8_t terminal_set;
    uint8_t rlogin_window_asked;
    uint16_t columns;
    uint16_t rows;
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
