// The telnet answers of a connection: each kind and option queued once, offered to its sink
// together, and kept until the sink has taken every byte.
#include <cstring>

#include "frame/trace.h"
#include "qnetlib.h"
#include "telnet/telnet_engine.h"

namespace {

const char *const already_sent_lines[4] = {
    "telnet_reply answer WILL already sent?\r\n",
    "telnet_reply answer WONT already sent?\r\n",
    "telnet_reply answer DO already sent?\r\n",
    "telnet_reply answer DONT already sent?\r\n",
};

// Failures after which the connection still stands: the bytes wait for the next try.
bool transient(int16_t number) {
    return number == NL_EWOULDBLOCK || number == NL_ENOBUFS || number == NL_ENOMEM ||
           number == NL_EINTR;
}

// The length of the answer or report that starts at p in the queue: IAC, verb, option, or IAC SB
// to IAC SE, whose parameters double a 255.
int item_length(const uint8_t *p, const uint8_t *end) {
    if (p[1] != TELNET_SB) return 3;
    const uint8_t *q = p + 2;
    while (q + 1 < end && !(q[0] == TELNET_IAC && q[1] == TELNET_SE))
        q += q[0] == TELNET_IAC ? 2 : 1;
    return static_cast<int>(q + 2 - p);
}

// The line of an answer or report the stack took whole, told from its bytes.
void trace_sent(const uint8_t *item, int length) {
    if (item[1] != TELNET_SB) {
        trace_printf(TRACE_SESSION, "telnet_reply: sent answer 0x%x to cmd 0x%x\r\n", item[1],
                     item[2]);
    } else if (item[2] == TELOPT_TERMTYPE) {
        char type[TERMINAL_TYPE_MAX + 1] = "";
        const int n = length - 6;  // IAC SB TERMTYPE IS <type> IAC SE
        if (n > 0 && n <= TERMINAL_TYPE_MAX) std::memcpy(type, item + 4, static_cast<size_t>(n));
        trace_printf(TRACE_SESSION, "telnet_reply: sent terminal type %s\r\n", type);
    } else {
        uint16_t size[2] = {0, 0};  // IAC SB NAWS <width> <height> IAC SE, a 255 doubled
        const uint8_t *p = item + 3;
        for (int i = 0; i < 4; ++i) {
            size[i / 2] = static_cast<uint16_t>(size[i / 2] << 8 | *p);
            p += *p == TELNET_IAC ? 2 : 1;
        }
        trace_printf(TRACE_SESSION, "telnet_reply: sent window size cols %d rows %d\r\n", size[0],
                     size[1]);
    }
}

// The lines of one send of the queue: each answer or report the stack took whole, and each answer
// this send was the first to fail, with the send's error number.
void trace_send(const telnet_state &telnet, int16_t phys, int taken, int16_t number) {
    if ((trace_mask & (TRACE_SESSION | TRACE_ERROR)) == 0) return;
    const uint8_t *end = telnet.pending + telnet.pending_length;
    const int sent_to = telnet.head_sent + taken;
    for (int at = 0; at < telnet.pending_length;) {
        const uint8_t *item = telnet.pending + at;
        const int next = at + item_length(item, end);
        if (next <= sent_to) {
            trace_sent(item, next - at);
        } else if (next > telnet.tried_end && item[1] != TELNET_SB) {
            trace_printf(TRACE_ERROR,
                         "telnet_reply: write failed answer 0x%x cmd 0x%x socket %d, errno %d\r\n",
                         item[1], item[2], phys, number);
        }
        at = next;
    }
}

// What the stack took leaves the queue by whole answers and reports, so that the queue starts at
// one; the reports' ends move with them.
void take(telnet_state &telnet, int taken) {
    const uint8_t *end = telnet.pending + telnet.pending_length;
    const int sent_to = telnet.head_sent + taken;
    int whole = 0;
    while (whole < telnet.pending_length) {
        const int next = whole + item_length(telnet.pending + whole, end);
        if (next > sent_to) break;
        whole = next;
    }
    std::memmove(telnet.pending, telnet.pending + whole,
                 static_cast<size_t>(telnet.pending_length - whole));
    telnet.pending_length = static_cast<uint16_t>(telnet.pending_length - whole);
    telnet.head_sent = static_cast<uint16_t>(sent_to - whole);
    telnet.tried_end = telnet.pending_length;
    telnet.termtype_end =
        static_cast<uint16_t>(telnet.termtype_end > whole ? telnet.termtype_end - whole : 0);
    telnet.naws_end = static_cast<uint16_t>(telnet.naws_end > whole ? telnet.naws_end - whole : 0);
}

void take_all(telnet_state &telnet) {
    telnet.pending_length = telnet.head_sent = telnet.tried_end = 0;
    telnet.termtype_end = telnet.naws_end = 0;
}

}  // namespace

bool telnet_enqueue(telnet_state &telnet, const uint8_t *bytes, int length) {
    if (length > TELNET_PENDING_MAX - telnet.pending_length) return false;
    std::memcpy(telnet.pending + telnet.pending_length, bytes, static_cast<size_t>(length));
    telnet.pending_length = static_cast<uint16_t>(telnet.pending_length + length);
    return true;
}

int16_t telnet_answer(telnet_link &c, uint8_t a, uint8_t o, bool again) {
    // Options of 32 and more have no bit in the masks; the answered sets hold every option.
    uint32_t bit = o < 32 ? static_cast<uint32_t>(1) << o : 0;
    const bool verb = a >= TELNET_WILL && a <= TELNET_DONT;
    uint32_t *mask = verb ? c.sent[a - TELNET_WILL] : nullptr;
    uint32_t *answered = nullptr;
    const uint32_t answered_bit = static_cast<uint32_t>(1) << (o & 31);
    if (mask != nullptr) {
        answered = &c.state.answered[a - TELNET_WILL][o >> 5];
        trace_printf(TRACE_SESSION, already_sent_lines[a - TELNET_WILL]);
        if (!again && (*answered & answered_bit) != 0) return -1;
    }
    // Queued answers are never lost while the connection stands, so the answer counts as sent
    // now; telnet_flush traces what the sink does with it.
    const uint8_t wire[3] = {TELNET_IAC, a, o};
    if (!telnet_enqueue(c.state, wire, 3)) {
        trace_printf(TRACE_ERROR, "telnet_reply: no room for answer 0x%x cmd 0x%x socket %d\r\n", a,
                     o, c.sink.label);
        return -1;
    }
    if (mask != nullptr) {
        *mask |= bit;
        *answered |= answered_bit;
    }
    return 3;
}

bool telnet_flush(telnet_link &c, int16_t *dropped_by) {
    telnet_state &telnet = c.state;
    const int16_t label = c.sink.label;
    if (telnet.writer != TELNET_WRITER_BOUNDARY) {
        if (!telnet_waiting(telnet)) return true;
        trace_printf(TRACE_SESSION,
                     "telnet_reply: answers wait for the caller's command socket %d\r\n", label);
        return false;
    }
    if (telnet.owed != 0) telnet_queue_reports(telnet);
    const int16_t length = static_cast<int16_t>(telnet.pending_length - telnet.head_sent);
    if (length == 0) return true;
    // The number of this send, not an older one: a short send has none.
    int16_t number = 0;
    const int16_t result =
        c.sink.send(c.sink.connection, telnet.pending + telnet.head_sent, length, &number);
    if (result >= 0) number = 0;
    trace_send(telnet, label, result > 0 ? result : 0, number);
    if (result == length) {
        take_all(telnet);
        // A report held back while the last of its kind was on its way can go now.
        return telnet.owed == 0 || telnet_flush(c, dropped_by);
    }
    if (result < 0 && !transient(number)) {
        trace_printf(TRACE_ERROR,
                     "telnet_reply: write failed socket %d, errno %d, %d answer bytes dropped\r\n",
                     label, number, length);
        take_all(telnet);
        if (dropped_by != nullptr) *dropped_by = number;
        return true;
    }
    take(telnet, result > 0 ? result : 0);
    trace_printf(TRACE_ERROR,
                 "telnet_reply: write failed socket %d, errno %d, %d answer bytes wait\r\n", label,
                 number, telnet.pending_length - telnet.head_sent);
    return false;
}
