// The trace log: category-filtered lines appended to the trace file.
#pragma once

#include <cstdint>

enum : uint16_t {
    TRACE_ERROR = 0x0001,
    TRACE_SESSION = 0x0002,
    TRACE_CLOSE = 0x0004,
    TRACE_RECV = 0x0008,
    TRACE_SEND = 0x0010,
    TRACE_SOCKET = 0x0040,
    TRACE_CONNECT = 0x0080,
    TRACE_IOCTL = 0x0200,
    TRACE_PEER = 0x0800,
    TRACE_HOST = 0x1000,
    TRACE_PARSE = 0x8000,
};

extern uint32_t trace_mask;
extern char trace_path[260];

void load_trace_settings(uint16_t instance);

// The mask test is inline so that a line whose category is off costs one test.
// Arguments follow the platform's wsprintf: 16-bit values for %d/%x (passed as int), uint32_t for
// %lu/%lx/%lX, const char * for %s.
void trace_write(uint16_t category, const char *format, ...);
#define trace_printf(category, ...)                                               \
    do {                                                                          \
        if ((trace_mask & (category)) != 0) trace_write((category), __VA_ARGS__); \
    } while (0)

// Text the library did not write itself (a peer's message, a caller's or the settings' names) as
// a trace line shows it: bytes below 0x20, 0x7F and above as \xHH and a backslash as \\, so that
// it can neither forge a line nor drive the terminal of whoever reads the trace. The text is cut
// before an escape that would not fit into 255 characters, the most a line holds. The result lives
// in `buffer`, by default a temporary that lasts to the end of the statement, so use it there
// only: passed to trace_printf, it is made only when the line is written. Null stays null.
constexpr uint16_t TRACE_TEXT_SIZE = 256;
struct trace_text {
    char shown[TRACE_TEXT_SIZE];
};
const char *trace_escaped(const char *text, trace_text &&buffer = trace_text());
// The same for `length` bytes that may hold NULs (received data).
const char *trace_escaped_bytes(const char *data, int16_t length,
                                trace_text &&buffer = trace_text());

// Name of a category for diagnostics ("TRACE_ERROR"), nullptr for a bit that names none.
const char *trace_category_name(uint16_t category);

void trace_reset_state();
