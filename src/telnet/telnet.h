// The telnet engine tied to the logical sockets: each telnet session's state, kept by slot, and
// the calls the sockets and sessions make on it.
#pragma once

#include <cstdint>

#include "sockets/session_ops.h"
#include "sockets/slots.h"
#include "telnet/telnet_engine.h"

// The telnet state of logical socket s, and the link the engine works on for it.
extern telnet_state telnet_states[SLOT_COUNT];
inline telnet_state &telnet_of(int16_t s) {
    return telnet_states[s];
}
telnet_link link_of(int16_t s);

// A telnet session opens on slot s: its state starts afresh, with the terminal it announces (an
// empty type when none), the window size, and whether it agrees to BINARY and asks for it.
void telnet_open(int16_t s, const char *terminal_type, uint16_t columns, uint16_t rows,
                 bool binary = false);

// The slot service of telnet sessions.
constexpr int16_t SERVICE_TELNET = 2;

int16_t process_telnet_command(int16_t s, char *source, char *destination, int16_t count,
                               int16_t *err);
// The same on a socket the caller has checked already.
int16_t telnet_filter_received(int16_t s, char *source, char *destination, int16_t count,
                               int16_t *err);

// What a telnet session adds to its socket: the filter of its reads, and its answers, which go out
// before the caller's bytes and never inside a command of the caller's.
extern const session_ops telnet_session;
// Queues one option answer on the connection, once per kind and option: 3 when queued, -1 when
// that answer went out already or finds no room. again: it acknowledges a change of the option
// and goes out even when the same answer went out before.
int16_t telnet_reply(int16_t s, int16_t answer, int16_t option, bool again = false);
// Appends bytes to the connection's waiting answers; false, queuing nothing, when they would not
// fit.
bool telnet_queue(int16_t s, const uint8_t *bytes, int length);
// Sends the waiting answer bytes in one send, with the subnegotiations owed queued after them;
// what the stack does not take stays waiting, and only a failure that ends the connection drops
// them (its error number in *dropped_by when given). Nothing goes while the caller's bytes end
// inside a command of its own. True when nothing is left waiting.
bool telnet_send_pending(int16_t s, int16_t *dropped_by = nullptr);
// Follows the caller's bytes the stack took (taken of them) through the telnet syntax, and sends
// the waiting answers once those bytes end between two commands again.
void telnet_caller_sent(int16_t s, const char *bytes, int16_t taken);

// The terminal side of a telnet session: the NL_MODE_ flags of what the ends agreed to and of
// answers waiting for room, and the window size report sent when the server agreed to window
// sizes (0 when it went out, waits for the stack, or is not due; -1 with the stack's error in err
// when the connection is gone).
uint16_t telnet_session_mode(int16_t s);
int16_t telnet_send_window(int16_t s, uint16_t columns, uint16_t rows, int16_t *err);
