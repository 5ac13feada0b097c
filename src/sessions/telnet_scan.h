// The telnet filter's pass over data and settled requests, with the widest vector instructions
// the processor has.
#pragma once

#include <cstdint>

// Moves the data of [in, end) to out, advancing out, and may drop on the way whole requests (IAC,
// WILL/WONT/DO/DONT, an option below 32) whose bit is set in settled[verb - WILL]: ones the
// filter would drop without an answer. Returns the first IAC left for the filter, or end. out lies
// at or before in, in the same buffer (the filter works in place); bytes between the new out and
// the returned position may be overwritten, they were read already.
using telnet_scan_fn = const uint8_t *(*)(const uint8_t *in, const uint8_t *end, char *&out,
                                          const uint32_t settled[4]);

// The pass in use, chosen when the library is loaded: the best level the processor has, or the
// plain one when $QNETLIB_SIMD is "none".
extern telnet_scan_fn telnet_scan;

enum telnet_scan_level : uint8_t { TELNET_SCAN_NONE, TELNET_SCAN_AVX2 };

// Switches to a level; false, and nothing changed, when the processor lacks it. For tests, which
// run every level the machine has.
bool telnet_scan_use(telnet_scan_level level);
telnet_scan_level telnet_scan_current();
