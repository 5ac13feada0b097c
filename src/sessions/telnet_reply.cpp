// Sends one telnet option answer on a connection, at most once per kind and option.
#include "frame/trace.h"
#include "sessions/telnet.h"
#include "sockets/slots.h"
#include "stack/stack.h"

namespace {

const char *const already_sent_lines[4] = {
    "telnet_reply answer WILL already sent?\r\n",
    "telnet_reply answer WONT already sent?\r\n",
    "telnet_reply answer DO already sent?\r\n",
    "telnet_reply answer DONT already sent?\r\n",
};

// The slot's mask for an answer code of 251 to 254, nullptr for any other code.
uint32_t *sent_mask(logical_socket &slot, uint8_t answer) {
    switch (answer) {
        case TELNET_WILL:
            return &slot.will_sent;
        case TELNET_WONT:
            return &slot.wont_sent;
        case TELNET_DO:
            return &slot.do_sent;
        case TELNET_DONT:
            return &slot.dont_sent;
        default:
            return nullptr;
    }
}

}  // namespace

int16_t telnet_reply(int16_t s, int16_t answer, int16_t option) {
    if (!slot_valid(s, "telnet_reply", nullptr)) return -1;
    logical_socket &slot = slot_table[s];
    uint8_t a = static_cast<uint8_t>(answer);
    uint8_t o = static_cast<uint8_t>(option);
    // Options of 32 and more have no bit in the masks; the answered sets hold every option.
    uint32_t bit = o < 32 ? static_cast<uint32_t>(1) << o : 0;
    uint32_t *mask = sent_mask(slot, a);
    uint32_t *answered = nullptr;
    const uint32_t answered_bit = static_cast<uint32_t>(1) << (o & 31);
    if (mask != nullptr) {
        answered = &slot.telnet.answered[a - TELNET_WILL][o >> 5];
        trace_printf(TRACE_SESSION, already_sent_lines[a - TELNET_WILL]);
        if ((*answered & answered_bit) != 0) return -1;
    }
    const char wire[3] = {static_cast<char>(TELNET_IAC), static_cast<char>(a),
                          static_cast<char>(o)};
    int16_t result = sockdos->send(slot.phys, wire, 3, 0);
    if (result < 3) {
        int16_t number = sockdos->error_number();
        trace_printf(TRACE_ERROR,
                     "telnet_reply: write failed answer 0x%x cmd 0x%x socket %d, errno %d\r\n", a,
                     o, slot.phys, number);
    } else {
        trace_printf(TRACE_SESSION, "telnet_reply: sent answer 0x%x to cmd 0x%x\r\n", a, o);
    }
    // A failed answer counts as sent: it is never tried again.
    if (mask != nullptr) {
        *mask |= bit;
        *answered |= answered_bit;
    }
    return result;
}
