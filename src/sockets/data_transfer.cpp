// Data transfer calls on logical sockets: recv, read, recvfrom, send, write, sendto, writev.
#include "frame/trace.h"
#include "platform/platform.h"
#include "qnetlib.h"
#include "sockets/call_worker.h"
#include "sockets/session_ops.h"
#include "sockets/slots.h"
#include "stack/stack.h"

namespace {

// The failure and end-of-stream lines both receive calls write; true when the call's own result
// line follows (recv leaves it out at end of stream, recvfrom never does).
bool receive_outcome(const char *call, int16_t s, int16_t result, int16_t *err) {
    int16_t phys = slot_table[s].phys;
    if (result == -1) {
        int16_t number = stack_error(err);
        // An empty non-blocking socket is an ordinary answer, not a fault.
        if (number != NL_EWOULDBLOCK) {
            trace_printf(TRACE_ERROR, "%s: failed log %d phys %d errno %d\r\n", call, s, phys,
                         number);
        }
    } else if (result == 0) {
        trace_printf(TRACE_ERROR, "%s: got eof log %d phys %d\r\n", call, s, phys);
        return false;
    }
    return true;
}

// Immediate acknowledgements a session makes in one window at most. A few cover a server's
// banner and prompt sent in pieces. Past them the session goes back to delayed acknowledgements,
// once a window: acknowledged at once, each small piece of a burst would release the server's
// next one under Nagle's rule and wake the reader again, where delayed the server gathers them.
constexpr uint16_t QUICK_ACKS_PER_WINDOW = 4;
constexpr uint32_t QUICK_ACK_WINDOW_MS = 40;  // the kernel's shortest delayed acknowledgement

void acknowledge_now(int16_t s) {
    logical_socket &slot = slot_table[s];
    const uint32_t now = GetTickCount();
    if (now - slot.quick_ack_window >= QUICK_ACK_WINDOW_MS) {
        slot.quick_ack_window = now;
        slot.quick_acks = 0;
    }
    if (slot.quick_acks > QUICK_ACKS_PER_WINDOW) return;
    const int16_t quick = slot.quick_acks < QUICK_ACKS_PER_WINDOW ? 1 : 0;
    ++slot.quick_acks;
    int16_t phys = slot.phys;
    if (sockdos->setsockopt(phys, STACK_IPPROTO_TCP, STACK_TCP_QUICKACK, quick) != 0) {
        trace_printf(TRACE_ERROR, "RECV: quick ack failed log %d phys %d errno %d\r\n", s, phys,
                     sockdos->error_number());
    }
}

// The outcome of send and sendto: no byte taken is EWOULDBLOCK, a failure its error number.
int16_t send_outcome(const char *call, int16_t s, int16_t length, int16_t result, int16_t *err) {
    int16_t phys = slot_table[s].phys;
    if (result == 0) {
        trace_printf(TRACE_SEND, "%s: log %d phys %d wrote zero bytes\r\n", call, s, phys);
        store_error(err, NL_EWOULDBLOCK);
        return -1;
    }
    if (result == -1)
        trace_stack_error(err, "%s: failed log %d phys %d errno %d\r\n", call, s, phys);
    trace_printf(TRACE_SEND, "%s: log %d phys %d want %d wrote %d\r\n", call, s, phys, length,
                 result);
    return result;
}

// A datagram socket is bound to any local port before its first send.
bool bind_before_send(int16_t s, int16_t *err) {
    logical_socket &slot = slot_table[s];
    if ((slot.flags & SLOT_BOUND) != 0) return true;
    nl_sockaddr_in any{};
    any.sin_family = NL_AF_INET;
    if (sockdos->bind(slot.phys, &any, sizeof any) != 0) {
        trace_stack_error(err, "RECVFROM: bind failed errno %d\r\n");
        return false;
    }
    slot.flags |= SLOT_BOUND;
    return true;
}

// The receive of NL_RECV and of the filtered read, on a socket already checked.
int16_t receive(int16_t s, char *buf, int16_t len, int16_t flags, int16_t *err) {
    const session_ops *session = slot_table[s].session;
    const bool look_after = session != nullptr && session->before_receive != nullptr &&
                            session->before_receive(s, flags);
    int16_t result = sockdos->recv(slot_table[s].phys, buf, len, flags);
    if (receive_outcome("RECV", s, result, err)) {
        trace_printf(TRACE_RECV, "RECV: log %d phys %d want %d got %d\r\n", s, slot_table[s].phys,
                     len, result);
    }
    if (look_after) session->after_receive(s);
    // A read that emptied a session's queue acknowledges at once, a few times a window: a server
    // under Nagle's rule holds its next output (a login prompt after the banner, say) until then,
    // which a delayed acknowledgement makes 40 ms. A full read means more is queued, and the
    // kernel acknowledges a stream by itself.
    if (result > 0 && result < len && slot_table[s].service != 0) acknowledge_now(s);
    return result;
}

}  // namespace

int16_t NL_RECV(int16_t s, char *buf, int16_t len, int16_t flags, int16_t *err) {
    if (!slot_valid(s, "RECV", err)) return -1;
    return receive(s, buf, len, flags, err);
}

int16_t read_filtered(int16_t s, char *buf, int16_t len, int16_t *err, int16_t *received,
                      int16_t flags) {
    *received = -1;
    if (!slot_valid(s, "RECV", err)) return -1;
    const session_ops *session = slot_table[s].session;
    if (session != nullptr && session->before_read != nullptr) session->before_read(s);
    int16_t n = receive(s, buf, len, flags, err);
    *received = n;
    if (n > 0 && session != nullptr && session->filter_read != nullptr) {
        n = session->filter_read(s, buf, n, err);
    }
    return n;
}

int16_t NL_READSOCKET(int16_t s, char *buf, int16_t len, int16_t *err) {
    int16_t received = 0;
    return read_filtered(s, buf, len, err, &received);
}

int16_t NL_RECVFROM(int16_t s, char *buf, int16_t len, int16_t flags, nl_sockaddr_in *from,
                    int16_t *fromlen, int16_t *err) {
    if (!slot_valid(s, "RECVFROM", err)) return -1;
    int16_t phys = slot_table[s].phys;
    if (from == nullptr) {
        trace_printf(TRACE_ERROR, "RECVFROM: no address record log %d phys %d\r\n", s, phys);
        store_error(err, NL_EINVAL);
        return -1;
    }
    int16_t result = sockdos->recvfrom(phys, buf, len, flags, from, fromlen);
    receive_outcome("RECVFROM", s, result, err);
    trace_printf(TRACE_RECV, "RECVFROM: log %d phys %d want %d got %d family %d\r\n", s, phys, len,
                 result, from->sin_family);
    return result;
}

int16_t NL_SEND(int16_t s, const char *buf, int16_t len, int16_t flags, int16_t *err) {
    if (!slot_valid(s, "SEND", err)) return -1;
    const session_ops *session = slot_table[s].session;
    const bool session_first = session != nullptr && session->before_send != nullptr;
    // An empty send takes no bytes of the caller's; on a session in an event loop it sends what
    // the session has waiting (telnet answers), as the loop was told that they wait for room.
    if (len == 0) {
        if (session_first && (slot_table[s].flags & SLOT_EVENT_LOOP) != 0) session->before_send(s);
        return 0;
    }
    if (session_first && !session->before_send(s)) {
        return send_outcome("SEND", s, len, 0, err);
    }
    int16_t result = sockdos->send(slot_table[s].phys, buf, len, flags);
    const int16_t outcome = send_outcome("SEND", s, len, result, err);
    if (result > 0 && session != nullptr && session->after_send != nullptr) {
        session->after_send(s, buf, result);
    }
    return outcome;
}

int16_t NL_WRITESOCKET(int16_t s, const char *buf, int16_t len, int16_t *err) {
    return NL_SEND(s, buf, len, 0, err);
}

int16_t NL_SENDTO(int16_t s, const char *buf, int16_t len, int16_t flags, nl_sockaddr_in *to,
                  int16_t tolen, int16_t *err) {
    if (!slot_valid(s, "SENDTO", err)) return -1;
    if (to == nullptr) {
        trace_printf(TRACE_ERROR, "SENDTO: no address record log %d phys %d\r\n", s,
                     slot_table[s].phys);
        store_error(err, NL_EINVAL);
        return -1;
    }
    if (!bind_before_send(s, err)) return -1;
    if (len == 0) return 0;
    // The caller's record keeps 0 in place of the limited broadcast; the stack is told it is one,
    // since an address 0 of the caller's own means this host.
    bool broadcast = to->sin_addr == NL_INADDR_NONE;
    if (broadcast) to->sin_addr = 0;
    int16_t result = sockdos->sendto(slot_table[s].phys, buf, len, flags, to, tolen, broadcast);
    return send_outcome("SENDTO", s, len, result, err);
}

int16_t NL_WRITESOCKETV(int16_t s, const nl_write_vector *vec, int16_t count, int16_t *err) {
    if (!slot_valid(s, "WRITEV", err)) return -1;
    if (vec == nullptr || count < 0) count = 0;
    // Only the first entry that holds bytes is written.
    int16_t first = 0;
    while (count > 0 && vec[first].length == 0) {
        ++first;
        --count;
    }
    int16_t length = count > 0 ? vec[first].length : 0;
    trace_printf(TRACE_SEND, "WRITEV: log %d buff %d len %d\r\n", s, count, length);
    if (count == 0) return 0;
    return NL_WRITESOCKET(s, vec[first].data, length, err);
}
