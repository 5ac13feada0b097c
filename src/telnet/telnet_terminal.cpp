// The terminal side of telnet sessions: the modes the server agreed to, and the terminal type and
// window size reports the server asked for.
#include <cstring>

#include "qnetlib.h"
#include "telnet/telnet_engine.h"

namespace {

constexpr uint8_t TERMTYPE_IS = 0;

bool agreed(uint32_t options, uint8_t option) {
    return (options >> option & 1) != 0;
}

// IAC SB TERMTYPE IS <type> IAC SE. The type is printable ASCII, so nothing in it is doubled.
int termtype_report(const telnet_state &telnet, uint8_t *out) {
    const char *type = telnet.terminal_type;
    const size_t length = strnlen(type, TERMINAL_TYPE_MAX);
    int n = 0;
    out[n++] = TELNET_IAC;
    out[n++] = TELNET_SB;
    out[n++] = TELOPT_TERMTYPE;
    out[n++] = TERMTYPE_IS;
    std::memcpy(out + n, type, length);
    n += static_cast<int>(length);
    out[n++] = TELNET_IAC;
    out[n++] = TELNET_SE;
    return n;
}

// One byte of a subnegotiation's parameters: a 255 is sent twice.
int put_parameter(uint8_t *out, uint8_t b) {
    out[0] = b;
    if (b != TELNET_IAC) return 1;
    out[1] = TELNET_IAC;
    return 2;
}

// IAC SB NAWS <width> <height> IAC SE, 16 bits each, high byte first.
int naws_report(const telnet_state &telnet, uint8_t *out) {
    int n = 0;
    out[n++] = TELNET_IAC;
    out[n++] = TELNET_SB;
    out[n++] = TELOPT_NAWS;
    const uint16_t size[2] = {telnet.columns, telnet.rows};
    for (uint16_t v : size) {
        n += put_parameter(out + n, static_cast<uint8_t>(v >> 8));
        n += put_parameter(out + n, static_cast<uint8_t>(v & 0xff));
    }
    out[n++] = TELNET_IAC;
    out[n++] = TELNET_SE;
    return n;
}

}  // namespace

void telnet_queue_reports(telnet_state &telnet) {
    uint8_t report[6 + TERMINAL_TYPE_MAX];
    // Only while the option stands agreed; a report of a kind still waiting stays owed, so that
    // at most one of each kind is ever queued.
    if ((telnet.owed & TELNET_OWE_TERMTYPE) != 0 && telnet.termtype_end == 0) {
        telnet.owed &= static_cast<uint8_t>(~TELNET_OWE_TERMTYPE);
        if (announces_terminal(telnet) && agreed(telnet.local_agreed, TELOPT_TERMTYPE) &&
            telnet_enqueue(telnet, report, termtype_report(telnet, report))) {
            telnet.termtype_end = telnet.pending_length;
        }
    }
    if ((telnet.owed & TELNET_OWE_NAWS) != 0 && telnet.naws_end == 0) {
        telnet.owed &= static_cast<uint8_t>(~TELNET_OWE_NAWS);
        if (announces_terminal(telnet) && agreed(telnet.local_agreed, TELOPT_NAWS) &&
            telnet_enqueue(telnet, report, naws_report(telnet, report))) {
            telnet.naws_end = telnet.pending_length;
        }
    }
}

uint16_t telnet_mode(const telnet_state &telnet) {
    const uint32_t options = telnet.remote_agreed;
    uint16_t mode = 0;
    if (agreed(options, TELOPT_ECHO)) mode |= NL_MODE_REMOTE_ECHO;
    if (agreed(options, TELOPT_SGA)) mode |= NL_MODE_SGA;
    if (agreed(options, TELOPT_BINARY)) mode |= NL_MODE_BINARY_IN;
    if (agreed(telnet.local_agreed, TELOPT_BINARY)) mode |= NL_MODE_BINARY_OUT;
    if (telnet_waiting(telnet) && telnet.writer == TELNET_WRITER_BOUNDARY) {
        mode |= NL_MODE_ANSWERS_WAITING;
    }
    return mode;
}

bool telnet_window_changed(telnet_state &telnet, uint16_t columns, uint16_t rows) {
    telnet.columns = columns;
    telnet.rows = rows;
    if (!announces_terminal(telnet) || !agreed(telnet.local_agreed, TELOPT_NAWS)) return false;
    telnet.owed |= TELNET_OWE_NAWS;
    return true;
}
