// The telnet answers of a connection: each kind and option queued once, sent together, and kept
// in the slot until the stack has taken every byte.
#include <cstring>

#include "frame/trace.h"
#include "qnetlib.h"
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

// Failures after which the connection still stands: the bytes wait for the next try.
bool transient(int16_t number) {
    return number == NL_EWOULDBLOCK || number == NL_ENOBUFS || number == NL_ENOMEM ||
           number == NL_EINTR;
}

// What the stack took leaves the front of the queue, and the reports' ends move with it.
void take(telnet_state &telnet, int taken) {
    std::memmove(telnet.pending, telnet.pending + taken,
                 static_cast<size_t>(telnet.pending_length - taken));
    telnet.pending_length = static_cast<uint16_t>(telnet.pending_length - taken);
    telnet.termtype_end =
        static_cast<uint16_t>(telnet.termtype_end > taken ? telnet.termtype_end - taken : 0);
    telnet.naws_end = static_cast<uint16_t>(telnet.naws_end > taken ? telnet.naws_end - taken : 0);
}

}  // namespace

bool telnet_queue(int16_t s, const uint8_t *bytes, int length) {
    telnet_state &telnet = slot_table[s].telnet;
    if (length > TELNET_PENDING_MAX - telnet.pending_length) return false;
    std::memcpy(telnet.pending + telnet.pending_length, bytes, static_cast<size_t>(length));
    telnet.pending_length = static_cast<uint16_t>(telnet.pending_length + length);
    return true;
}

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
    // Queued answers are never lost while the connection stands, so the answer counts as sent
    // now; telnet_send_pending reports what the stack does with it.
    const uint8_t wire[3] = {TELNET_IAC, a, o};
    if (!telnet_queue(s, wire, 3)) {
        trace_printf(TRACE_ERROR, "telnet_reply: no room for answer 0x%x cmd 0x%x socket %d\r\n", a,
                     o, slot.phys);
        return -1;
    }
    trace_printf(TRACE_SESSION, "telnet_reply: sent answer 0x%x to cmd 0x%x\r\n", a, o);
    if (mask != nullptr) {
        *mask |= bit;
        *answered |= answered_bit;
    }
    return 3;
}

bool telnet_send_pending(int16_t s, int16_t *dropped_by) {
    logical_socket &slot = slot_table[s];
    telnet_state &telnet = slot.telnet;
    if (telnet.owed != 0) telnet_queue_owed(s);
    const int16_t length = static_cast<int16_t>(telnet.pending_length);
    if (length == 0) return true;
    const int16_t result =
        sockdos->send(slot.phys, reinterpret_cast<const char *>(telnet.pending), length, 0);
    if (result == length) {
        take(telnet, length);
        return true;
    }
    // The number of this send, not an older one: a short send has none.
    const int16_t number = result < 0 ? sockdos->error_number() : 0;
    if (result < 0 && !transient(number)) {
        trace_printf(TRACE_ERROR,
                     "telnet_reply: write failed socket %d, errno %d, %d answer bytes dropped\r\n",
                     slot.phys, number, length);
        take(telnet, length);
        if (dropped_by != nullptr) *dropped_by = number;
        return true;
    }
    take(telnet, result > 0 ? result : 0);
    trace_printf(TRACE_ERROR,
                 "telnet_reply: write failed socket %d, errno %d, %d answer bytes wait\r\n",
                 slot.phys, number, telnet.pending_length);
    return false;
}
