// The rlogin server's urgent control bytes and the window size message it asks for.
#pragma once

#include <cstdint>

#include "sockets/slots.h"

constexpr int16_t SERVICE_RLOGIN = 1;
// The window message: FF FF 's' 's', then rows, columns, x and y pixels, 16 bits each.
constexpr int16_t RLOGIN_WINDOW_LENGTH = 12;
// The control bit with which the server asks for window sizes.
constexpr uint8_t RLOGIN_ASK_WINDOW = 0x80;

// States of the slot's rlogin_window_asked.
enum : uint8_t {
    RLOGIN_NOT_ASKED = 0,
    RLOGIN_WINDOW_SENT = 1,  // asked, and the server has the current size
    RLOGIN_WINDOW_DUE = 2,   // asked, but the last message found no room to go out
};

// Sends the slot's size as the window message. 12; 0 when the stack had no room, the message
// then due at the next read; or -1 with the stack's error in err.
int16_t rlogin_send_window(int16_t s, int16_t *err);

// What an rlogin session adds to its socket: the watch for the server's urgent control byte.
extern const session_ops rlogin_session;

// Called after each read of an rlogin session that announces a terminal: takes the server's
// urgent control byte, if one waits, and answers its window request.
void rlogin_watch_urgent(int16_t s);

// The read paths call this inline test so that other sessions pay one comparison.
inline bool rlogin_watching(const logical_socket &slot) {
    return slot.service == SERVICE_RLOGIN && slot.terminal_set != 0 &&
           slot.rlogin_window_asked != RLOGIN_WINDOW_SENT;
}
