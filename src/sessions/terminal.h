// The terminal a process announces to its sessions' servers: type and window size.
#pragma once

#include <cstdint>

// The longest terminal type NL_SETTERMINAL takes.
constexpr int16_t TERMINAL_TYPE_MAX = 40;
// The rlogin window message: FF FF 's' 's', then rows, columns, x and y pixels, 16 bits each.
constexpr int16_t RLOGIN_WINDOW_LENGTH = 12;

bool terminal_is_set();
// The type last set; kept when the setting is cleared, for the sessions opened while it held.
const char *terminal_type();
uint16_t terminal_columns();
uint16_t terminal_rows();

// Sends the slot's size as the rlogin window message. 12, or -1 with the stack's error in err.
int16_t rlogin_send_window(int16_t s, int16_t *err);

// Puts the setting back to its load value (part of sessions_reset_state).
void terminal_reset_state();
