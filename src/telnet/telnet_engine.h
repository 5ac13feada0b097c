// The telnet engine: a connection's commands taken out of its data and answered, over a
// telnet_link. It knows no socket; telnet.h ties it to the logical sockets.
#pragma once

#include <cstdint>

#include "telnet/telnet_state.h"

enum : uint8_t {
    TELNET_SE = 240,
    TELNET_SB = 250,
    TELNET_WILL = 251,
    TELNET_WONT = 252,
    TELNET_DO = 253,
    TELNET_DONT = 254,
    TELNET_IAC = 255,
    TELOPT_BINARY = 0,
    TELOPT_ECHO = 1,
    TELOPT_SGA = 3,
    TELOPT_TERMTYPE = 24,
    TELOPT_NAWS = 31,
};

// Takes the commands out of count received bytes at source, the data going to destination (which
// lies at or before source in the same buffer) and the requests answered: the data count, or -1
// with EWOULDBLOCK in the error word when none is left.
int16_t telnet_filter(telnet_link &c, char *source, char *destination, int16_t count, int16_t *err);
// Queues one option answer, once per kind and option unless `again` (it acknowledges a change of
// the option): 3 when queued, -1 when that answer went out already or finds no room.
int16_t telnet_answer(telnet_link &c, uint8_t answer, uint8_t option, bool again);
// Appends bytes to the waiting answers; false, queuing nothing, when they would not fit.
bool telnet_enqueue(telnet_state &telnet, const uint8_t *bytes, int length);
// Offers the waiting answers to the sink in one send, with the reports owed queued after them;
// what it does not take stays waiting, and only a failure that ends the connection drops them
// (its error number in *dropped_by when given). Nothing goes while the caller's bytes end inside
// a command of its own. True when nothing is left waiting.
bool telnet_flush(telnet_link &c, int16_t *dropped_by);
// Queues the reports the connection owes and may send now (telnet_terminal.cpp).
void telnet_queue_reports(telnet_state &telnet);
// Follows the caller's bytes the connection took; true when they came back between two commands
// from inside one, so that the answers held back may follow (telnet_writer.cpp).
bool telnet_writer_follow(telnet_state &telnet, const char *bytes, int16_t taken);
// The NL_MODE_ flags of what the ends agreed to, and of answers that wait for room (not those
// held back by the caller's own unfinished command, which the caller's next bytes release).
uint16_t telnet_mode(const telnet_state &telnet);
// A new window size; true when the server agreed to hear it, and its report is owed now.
bool telnet_window_changed(telnet_state &telnet, uint16_t columns, uint16_t rows);
