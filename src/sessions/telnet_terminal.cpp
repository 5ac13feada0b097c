// The terminal side of telnet sessions: the mode the server set and the window size reports.
#include "qnetlib.h"
#include "sessions/telnet.h"
#include "sockets/slots.h"

namespace {

bool agreed(const logical_socket &slot, uint8_t option) {
    uint32_t bit = static_cast<uint32_t>(1) << option;
    return (slot.do_sent & bit) != 0 && (slot.dont_sent & bit) == 0;
}

}  // namespace

uint16_t telnet_session_mode(int16_t s) {
    const logical_socket &slot = slot_table[s];
    uint16_t mode = 0;
    if (agreed(slot, TELOPT_ECHO)) mode |= NL_MODE_REMOTE_ECHO;
    if (agreed(slot, TELOPT_SGA)) mode |= NL_MODE_SGA;
    return mode;
}

int16_t telnet_send_window(int16_t /*s*/, int16_t * /*err*/) {
    return 0;
}
