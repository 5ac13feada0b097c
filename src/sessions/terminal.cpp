// NL_SETTERMINAL, NL_SETWINDOWSIZE and NL_GETSESSIONMODE: the terminal a session announces.
#include "sessions/terminal.h"

#include <cstring>

#include "frame/error_word.h"
#include "frame/trace.h"
#include "qnetlib.h"
#include "sessions/rlogin.h"
#include "telnet/telnet.h"
#include "sockets/slots.h"

namespace {

// While false, the type and sizes below may still hold values from an earlier setting, so readers
// check terminal_is_set() first.
bool setting_held = false;
char setting_type[TERMINAL_TYPE_MAX + 1] = "";
uint16_t setting_columns = 0;
uint16_t setting_rows = 0;

// Printable ASCII without the blank: the type goes into login records and trace lines as it is.
bool valid_type(const char *type) {
    // The length test runs before the character at that index is accepted, so a type of exactly
    // TERMINAL_TYPE_MAX characters passes and one more fails. This bound is what lets
    // NL_SETTERMINAL copy with strcpy into an array one byte longer. The range 0x21 to 0x7E shuts
    // out control characters, DEL and bytes from 0x80 up; an empty type fails at the end.
    size_t length = 0;
    for (; type[length] != '\0'; ++length) {
        if (length == TERMINAL_TYPE_MAX) return false;
        unsigned char c = static_cast<unsigned char>(type[length]);
        if (c < 0x21 || c > 0x7E) return false;
    }
    return length > 0;
}

}  // namespace

bool terminal_is_set() {
    return setting_held;
}

const char *terminal_type() {
    return setting_type;
}

uint16_t terminal_columns() {
    return setting_columns;
}

uint16_t terminal_rows() {
    return setting_rows;
}

// A null type clears the setting, whatever the sizes are. Otherwise type and sizes are both
// checked before anything is stored, so a refused call leaves the earlier setting whole. Zero is
// accepted as a size.
int16_t NL_SETTERMINAL(const char *type, int16_t columns, int16_t rows, int16_t *err) {
    if (type == nullptr) {
        setting_held = false;
        trace_printf(TRACE_SESSION, "SETTERMINAL: cleared\r\n");
        return 0;
    }
    if (!valid_type(type)) {
        trace_printf(TRACE_ERROR, "SETTERMINAL: bad type\r\n");
        store_error(err, NL_EINVAL);
        return -1;
    }
    if (columns < 0 || rows < 0) {
        trace_printf(TRACE_ERROR, "SETTERMINAL: bad size cols %d rows %d\r\n", columns, rows);
        store_error(err, NL_EINVAL);
        return -1;
    }
    std::strcpy(setting_type, type);
    setting_columns = static_cast<uint16_t>(columns);
    setting_rows = static_cast<uint16_t>(rows);
    setting_held = true;
    trace_printf(TRACE_SESSION, "SETTERMINAL: type %s cols %d rows %d\r\n",
                 trace_escaped(setting_type), columns, rows);
    return 0;
}

// Changes one session's size and leaves the process setting alone. The size is stored before the
// service is looked at, so it stays in the slot even when sending it fails or no report goes out.
// A send result of zero or more becomes 0.
int16_t NL_SETWINDOWSIZE(int16_t s, int16_t columns, int16_t rows, int16_t *err) {
    if (!slot_valid(s, "SETWINDOWSIZE", err)) return -1;
    if (columns < 0 || rows < 0) {
        trace_printf(TRACE_ERROR, "SETWINDOWSIZE: bad size log %d cols %d rows %d\r\n", s, columns,
                     rows);
        store_error(err, NL_EINVAL);
        return -1;
    }
    logical_socket &slot = slot_table[s];
    slot.columns = static_cast<uint16_t>(columns);
    slot.rows = static_cast<uint16_t>(rows);
    trace_printf(TRACE_SESSION, "SETWINDOWSIZE: log %d cols %d rows %d\r\n", s, columns, rows);
    int16_t sent = 0;
    if (slot.service == SERVICE_TELNET) {
        sent = telnet_send_window(s, slot.columns, slot.rows, err);
    } else if (slot.service == SERVICE_RLOGIN && slot.rlogin_window_asked != RLOGIN_NOT_ASKED) {
        sent = rlogin_send_window(s, err);
    }
    return sent < 0 ? -1 : 0;
}

int16_t NL_GETSESSIONMODE(int16_t s, int16_t *err) {
    if (!slot_valid(s, "GETSESSIONMODE", err)) return -1;
    // Other services answer 0, which is no error; -1 is kept for a bad socket.
    if (slot_table[s].service != SERVICE_TELNET) return 0;
    uint16_t mode = telnet_session_mode(s);
    // Only an event loop waits for room itself; others have the answers sent at their next call.
    if ((slot_table[s].flags & SLOT_EVENT_LOOP) == 0) mode &= ~NL_MODE_ANSWERS_WAITING;
    return static_cast<int16_t>(mode);
}

// Unlike a null type in NL_SETTERMINAL, this empties the type and sizes too.
void terminal_reset_state() {
    setting_held = false;
    setting_type[0] = '\0';
    setting_columns = 0;
    setting_rows = 0;
}
