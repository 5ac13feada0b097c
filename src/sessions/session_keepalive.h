// TCP keepalive on a session's connection, as NL_OPT_KEEPALIVE asks.
#pragma once

#include <cstdint>

// With a keepalive set, turns probes on for the connected socket of logical socket s, so that a
// peer that answers neither them nor the data sent to it is given up in about twice the setting;
// each refused option is traced and the session goes on without it. Without one, does nothing.
void session_keepalive(int16_t s);
