// The terminal a process announces to its sessions' servers: type and window size.
#pragma once

#include <cstdint>

#include "telnet/telnet_state.h"  // TERMINAL_TYPE_MAX, the longest type NL_SETTERMINAL takes

bool terminal_is_set();
// The type last set; kept when the setting is cleared, for the sessions opened while it held.
const char *terminal_type();
uint16_t terminal_columns();
uint16_t terminal_rows();

// Puts the setting back to its load value (part of sessions_reset_state).
void terminal_reset_state();
