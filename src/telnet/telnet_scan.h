// The telnet filter's passes over data, with the widest vector instructions the processor has.
#pragma once

#include <cstdint>

// The first IAC or NUL in [p, end), or nullptr: the two bytes of data the filter acts on.
using telnet_find_fn = const uint8_t *(*)(const uint8_t *p, const uint8_t *end);

// Moves the data of [in, end) to out, advancing out, without the NUL of each CR NUL (after_cr,
// kept across calls: the last data byte was a CR still owed its NUL), and drops on the way
// whole requests (IAC, WILL/WONT/DO/DONT, an option below 32) whose bit is set in
// settled[verb - WILL]: ones the filter would drop without an answer. Returns the first IAC it
// leaves for the filter, or end. out lies at or before in, in the same buffer (the filter works
// in place); bytes between the new out and the returned position may be overwritten, they were
// read already.
using telnet_scan_fn = const uint8_t *(*)(const uint8_t *in, const uint8_t *end, char *&out,
                                          const uint32_t settled[4], bool &after_cr);

// The passes in use, chosen when the library is loaded (telnet_scan_choose). The plain level has
// no scan (nullptr): the filter then takes each IAC and NUL with memchr and each run with memmove.
extern telnet_find_fn telnet_find_iac_or_nul;
extern telnet_scan_fn telnet_scan;

enum telnet_scan_level : uint8_t { TELNET_SCAN_NONE, TELNET_SCAN_AVX2, TELNET_SCAN_AVX512 };

// Switches to a level; false, and nothing changed, when the processor lacks it or the build left
// it out (off x86-64, or built with QNETLIB_VECTOR_SCAN=OFF). For tests, which run every level
// the machine has.
bool telnet_scan_use(telnet_scan_level level);
telnet_scan_level telnet_scan_current();

// The level's name as $QNETLIB_SIMD gives it: "none", "avx2", "avx512".
const char *telnet_scan_level_name(telnet_scan_level level);
// The name of the level in use.
const char *telnet_scan_current_name();

// Chooses the level at load: the one $QNETLIB_SIMD names when this build has it and the processor
// supports it, else the best there is; a name that is neither unset, empty nor such a level gets a
// TRACE_ERROR line saying which level runs instead.
void telnet_scan_choose();
