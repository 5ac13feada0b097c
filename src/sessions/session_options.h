// The options the process sets for the sessions it opens afterwards (NL_SETSESSIONOPTION).
#pragma once

#include <cstdint>

struct session_options {
    uint32_t connect_timeout_ms;  // 0: the connect waits as long as the stack does
    uint32_t reply_timeout_ms;    // 0: the verdict is waited for without end
    uint16_t keepalive_s;         // 0: no keepalive probes
    uint8_t family;               // NL_AF_ANY, NL_AF_INET6: through the system resolver
    uint8_t binary;               // 1: telnet sessions agree to BINARY both ways
};

// The options as they stand now; an opening reads them once, as it begins.
const session_options &session_options_now();

// Puts every option back to 0 (part of sessions_reset_state).
void session_options_reset_state();
