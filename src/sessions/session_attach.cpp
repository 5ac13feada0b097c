// A session's service on its slot, with the operations that service adds to the socket.
#include "sessions/rlogin.h"
#include "sessions/session_options.h"
#include "sessions/sessions.h"
#include "sessions/terminal.h"
#include "telnet/telnet.h"
#include "sockets/slots.h"

void session_attach(int16_t s, int16_t service) {
    logical_socket &slot = slot_table[s];
    slot.service = service;
    // Only the two protocols with work of their own on the socket; any other service value reads
    // and writes as a plain connection.
    if (service == SERVICE_TELNET) {
        telnet_open(s, slot.terminal_set != 0 ? terminal_type() : "", slot.columns, slot.rows,
                    session_options_now().binary != 0);
    }
    slot.session = service == SERVICE_TELNET   ? &telnet_session
                   : service == SERVICE_RLOGIN ? &rlogin_session
                                               : nullptr;
}
