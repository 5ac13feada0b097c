// Socket set-up and control calls on logical sockets: socket, accept, listen, bind, connect,
// setsockopt, getpeername and the byte-order conversions.
#include <cstring>

#include "frame/trace.h"
#include "qnetlib.h"
#include "sockets/call_worker.h"
#include "sockets/slots.h"
#include "stack/stack.h"

namespace {

const call_lines listen_lines = {"LISTEN: listen() failed log %d phys %d errno %d\r\n", false,
                                 TRACE_SOCKET, "LISTEN: listen() succeeded log %d phys %d\r\n"};
const call_lines bind_lines = {"BIND: bind() failed log %d phys %d errno %d\r\n", false,
                               TRACE_SOCKET, "BIND: bind() succeeded log %d phys %d\r\n"};
const call_lines connect_lines = {"CONNECT: connect() failed errno %d\r\n", true, TRACE_CONNECT,
                                  "CONNECT: connect() succeeded log %d phys %d\r\n"};
const call_lines getpeername_lines = {
    "GETPEERNAME: getpeername() failed log %d phys %d errno %d\r\n", false, TRACE_PEER,
    "GETPEERNAME: getpeername() succeeded log %d phys %d family %d\r\n"};

// The accept record of the library's own: callers learn the peer through NL_GETPEERNAME.
int16_t accept_on(int16_t phys) {
    nl_sockaddr_in peer{};
    int16_t length = sizeof peer;
    return sockdos->accept(phys, &peer, &length);
}

}  // namespace

int16_t NL_SOCKET(int16_t domain, int16_t type, int16_t protocol, int16_t *err) {
    int16_t s = NextAvailableSocket();
    if (s < 0) {
        trace_printf(TRACE_ERROR, "SOCKET: NAS failed\r\n");
        return s;
    }
    logical_socket &slot = slot_table[s];
    slot.service = 0;
    slot.phys = sockdos->socket(domain, type, protocol);
    if (slot.phys < 0) {
        int16_t result = slot.phys;
        trace_stack_error(err, "SOCKET: socket() failed errno %d\r\n");
        close_logical(s);
        return result;
    }
    trace_printf(TRACE_SOCKET, "SOCKET: socket() success log %d phys %d\r\n", s, slot.phys);
    trace_printf(TRACE_SOCKET, "SOCKET: succeeded log %d phys %d domain %d type %d protocol %d\r\n",
                 s, slot.phys, domain, type, protocol);
    return s;
}

int16_t NL_ACCEPT(int16_t s, nl_sockaddr_in * /*addr*/, int16_t * /*addrlen*/, int16_t *err) {
    if (!slot_valid(s, "ACCEPT", err)) return -1;
    int16_t listener = slot_table[s].phys;
    int16_t n = NextAvailableSocket();
    if (n < 0) {
        // No slot for it: take the waiting connection off the queue and drop it.
        trace_printf(TRACE_ERROR, "ACCEPT: NAS failed log %d phys %d\r\n", s, listener);
        int16_t junk = accept_on(listener);
        // Only a real descriptor is closed: any negative result means nothing was taken.
        if (junk >= 0) close_physical(junk);
        trace_printf(TRACE_ERROR, "ACCEPT: junk_socket is %d\r\n", junk);
        return n;
    }
    trace_printf(TRACE_SOCKET, "ACCEPT: NAS succeeded log %d\r\n", n);
    logical_socket &slot = slot_table[n];
    slot.service = 0;
    nl_sockaddr_in peer{};
    int16_t length = sizeof peer;
    slot.phys = sockdos->accept(listener, &peer, &length);
    // Any negative descriptor is a failure: a slot in use never holds one.
    if (slot.phys < 0) {
        trace_stack_error(err, "ACCEPT: accept() failed log %d phys %d errno %d\r\n", s, listener);
        release_slot(n);
        return -1;
    }
    trace_printf(TRACE_SOCKET, "ACCEPT: accept() succeeded log %d phys %d family %d\r\n", n,
                 slot.phys, peer.sin_family);
    return n;
}

int16_t NL_LISTEN(int16_t s, int16_t /*backlog*/, int16_t *err) {
    if (!slot_valid(s, "LISTEN", err)) return -1;
    return finish_call(s, sockdos->listen(slot_table[s].phys, 1), listen_lines, err);
}

int16_t NL_BIND(int16_t s, const nl_sockaddr_in *addr, int16_t addrlen, int16_t *err) {
    if (!slot_valid(s, "BIND", err)) return -1;
    logical_socket &slot = slot_table[s];
    int16_t result = sockdos->bind(slot.phys, addr, addrlen);
    if (result >= 0) {
        slot.flags |= SLOT_BOUND;
        if (addr != nullptr && addrlen > 0) {
            size_t length = addrlen < 16 ? static_cast<size_t>(addrlen) : 16;
            memcpy(&slot.bound_address, addr, length);
        }
    }
    return finish_call(s, result, bind_lines, err);
}

int16_t NL_CONNECT(int16_t s, const nl_sockaddr_in *addr, int16_t addrlen, int16_t *err) {
    if (!slot_valid(s, "CONNECT", err)) return -1;
    return finish_call(s, sockdos->connect(slot_table[s].phys, addr, addrlen), connect_lines, err);
}

// No option is supported, so the socket is never looked at: a bad one gets the same answer.
int16_t NL_SETSOCKOPT(int16_t /*s*/, int16_t /*level*/, int16_t /*optname*/,
                      const char * /*optval*/, int16_t /*optlen*/, int16_t *err) {
    trace_printf(TRACE_ERROR,
                 "SETSOCKOPT: setsockopt() call not supported returning ENOPROTOOPT\r\n");
    store_error(err, NL_ENOPROTOOPT);
    return -1;
}

int16_t NL_GETPEERNAME(int16_t s, nl_sockaddr_in *addr, int16_t *addrlen, int16_t *err) {
    if (!slot_valid(s, "GETPEERNAME", err)) return -1;
    int16_t result = sockdos->getpeername(slot_table[s].phys, addr, addrlen);
    int16_t family = addr != nullptr ? static_cast<int16_t>(addr->sin_family) : 0;
    return finish_call(s, result, getpeername_lines, err, family);
}

uint32_t NL_HTONL(uint32_t v, int16_t * /*err*/) {
    return sockdos->htonl(v);
}
uint16_t NL_HTONS(uint16_t v, int16_t * /*err*/) {
    return sockdos->htons(v);
}
uint32_t NL_NTOHL(uint32_t v, int16_t * /*err*/) {
    return sockdos->ntohl(v);
}
uint16_t NL_NTOHS(uint16_t v, int16_t * /*err*/) {
    return sockdos->ntohs(v);
}
