// The reserved-port connector: resolve, take a slot, bind a local port (named or searched),
// connect, within the session options' time limit when there is one.
#include <cstring>

#include "frame/error_word.h"
#include "frame/failure.h"
#include "frame/trace.h"
#include "names/names.h"
#include "platform/platform.h"
#include "qnetlib.h"
#include "sessions/session_options.h"
#include "sessions/sessions.h"
#include "sessions/terminal.h"
#include "sockets/slots.h"
#include "stack/stack.h"

namespace {

constexpr int16_t PRIVPORT_FIRST = 1023;     // where every search cycle starts
constexpr int16_t PRIVPORT_CYCLE_END = 768;  // a search starting below this starts over
constexpr int16_t PRIVPORT_LAST = 514;       // the lowest port a search ever tries

// What one bind of the search tells the search to do next.
enum class search_step { next_port, no_bind, fail };

search_step classify_bind_error(int16_t error) {
    if (error == NL_EADDRINUSE || error == NL_EADDRNOTAVAIL) return search_step::next_port;
    // Unprivileged processes may not bind below 1024 on Linux: no lower port will do better.
    if (error == NL_EACCES) return search_step::no_bind;
    return search_step::fail;
}

void set_address(nl_sockaddr_in &address, uint16_t port, uint32_t host) {
    std::memset(&address, 0, sizeof address);
    address.sin_family = NL_AF_INET;
    address.sin_port = port;
    address.sin_addr = host;
}

// First address of a stack host entry, in network order; at most four bytes are read.
uint32_t first_address(const stack_hostent *entry) {
    uint32_t address = 0;
    int16_t length = entry->h_length < 4 ? entry->h_length : 4;
    std::memcpy(&address, entry->h_addr, static_cast<size_t>(length));
    return address;
}

// The stack's entry for the host through its alias; none for a name or alias refused as too
// long, and none for an entry without an address, which names nothing to connect to. A failure
// is noted for NL_GETFAILURE.
const stack_hostent *resolve(const char *host) {
    char name[HOST_NAME_SIZE];
    if (!lookup_alias(host, name, HOST_NAME_SIZE)) {
        failure_note(NL_HOST_NOT_FOUND, "look up", host, FAILURE_NO_PORT);
        return nullptr;
    }
    const stack_hostent *entry = sockdos->gethostbyname(name);
    if (entry == nullptr) {
        failure_note(sockdos->error_number(), "look up", host, FAILURE_NO_PORT);
        return nullptr;
    }
    if (entry->h_length <= 0 || entry->h_addr == nullptr) {
        failure_note(NL_NO_DATA, "look up", host, FAILURE_NO_PORT);
        return nullptr;
    }
    return entry;
}

// "localhost (127.0.0.1)", or the address alone when the caller gave it as such.
void connect_target(const char *host, uint32_t address, char (&shown)[HOST_NAME_SIZE + 20]) {
    const auto *b = reinterpret_cast<const uint8_t *>(&address);
    char dotted[16];
    wsprintf(dotted, sizeof dotted, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
    if (std::strcmp(host, dotted) == 0) {
        lstrcpyn(shown, dotted, sizeof shown);
    } else {
        wsprintf(shown, sizeof shown, "%s (%s)", host, dotted);
    }
}

// Binds the slot's socket to the first free port of the downward search. Returns 0 when the
// socket is bound or is left for the stack to bind at connect, NL_FAILED after releasing the slot.
int16_t bind_search(int16_t s, nl_sockaddr_in &address) {
    int16_t phys = slot_table[s].phys;
    if (next_privport < PRIVPORT_CYCLE_END) next_privport = PRIVPORT_FIRST;
    trace_printf(TRACE_SESSION, "get_privport: any local port start %d\r\n", next_privport);

    for (int16_t p = next_privport; p >= PRIVPORT_LAST; --p) {
        address.sin_port = sockdos->htons(static_cast<uint16_t>(p));
        if (sockdos->bind(phys, &address, sizeof address) == 0) {
            next_privport = static_cast<int16_t>(p - 1);
            return 0;
        }
        int16_t error = sockdos->error_number();
        switch (classify_bind_error(error)) {
            case search_step::next_port:
                trace_printf(TRACE_SESSION, "get_privport: log %d phys %d found lport %d busy\r\n",
                             s, phys, p);
                break;
            case search_step::no_bind:
                trace_printf(TRACE_SESSION,
                             "get_privport: log %d phys %d lport %d not permitted errno %d, "
                             "stack chooses the port\r\n",
                             s, phys, p, error);
                return 0;
            default:
                trace_printf(TRACE_ERROR,
                             "get_privport: log %d phys %d bind call failed port %d errno %d\r\n",
                             s, phys, p, error);
                failure_note(error, "bind", nullptr, p);
                close_logical(s);
                return NL_FAILED;
        }
    }
    // Every reserved port is busy: the connect lets the stack choose one.
    return 0;
}

int16_t bind_explicit(int16_t s, nl_sockaddr_in &address, uint16_t local_port) {
    int16_t phys = slot_table[s].phys;
    address.sin_port = local_port;
    uint16_t port = sockdos->ntohs(local_port);
    trace_printf(TRACE_SESSION, "get_privport: explicitly binding port %d\r\n", port);
    if (sockdos->bind(phys, &address, sizeof address) == 0) return 0;
    failure_note(trace_stack_error(
                     nullptr, "get_privport: log %d phys %d couldn't bind port %d errno %d\r\n", s,
                     phys, port),
                 "bind", nullptr, port);
    close_logical(s);
    return NL_FAILED;
}

// Sessions carry keystrokes and negotiation answers: each goes out at once, not held by Nagle's
// rule until the last one is acknowledged. Without it the session still works, only slower.
void no_delay(int16_t s) {
    int16_t phys = slot_table[s].phys;
    if (sockdos->setsockopt(phys, STACK_IPPROTO_TCP, STACK_TCP_NODELAY, 1) != 0) {
        trace_stack_error(nullptr, "get_privport: TCP_NODELAY failed log %d phys %d errno %d\r\n",
                          s, phys);
    }
}

// The original connect, or with a time limit the stack's connect that gives up.
int16_t connect_inet4(int16_t phys, const nl_sockaddr_in &address, uint32_t limit_ms) {
    if (limit_ms == 0 || sockdos->connect_address == nullptr) {
        return sockdos->connect(phys, &address, sizeof address);
    }
    stack_address remote{};
    remote.family = NL_AF_INET;
    remote.port = address.sin_port;
    std::memcpy(remote.bytes, &address.sin_addr, sizeof address.sin_addr);
    return sockdos->connect_address(phys, &remote, limit_ms);
}

// get_privport without its check span.
int16_t open_privport(const char *host, uint16_t local_port, uint16_t remote_port,
                      uint32_t limit_ms) {
    if (resolve(host) == nullptr) {
        trace_printf(TRACE_ERROR, "get_privport: gethostbyname fails name %s\r\n",
                     trace_escaped(host));
        return NL_NO_HOST;
    }
    trace_printf(TRACE_SESSION, "get_privport: gethostbyname worked name %s \r\n",
                 trace_escaped(host));

    int16_t s = NextAvailableSocket();
    if (s < 0) {
        trace_printf(TRACE_ERROR, "get_privport: NAS failed so failing\r\n");
        failure_note(NL_EMFILE, "take a logical socket", nullptr, FAILURE_NO_PORT, "all 16 in use");
        return NL_NO_SOCKET;
    }

    logical_socket &slot = slot_table[s];
    slot.phys = sockdos->socket(NL_AF_INET, NL_SOCK_STREAM, NL_IPPROTO_TCP);
    if (slot.phys < 0) {
        failure_note(trace_stack_error(nullptr, "get_privport: socket call failed errno %d\r\n"),
                     "create a socket", nullptr, FAILURE_NO_PORT);
        release_slot(s);
        return NL_FAILED;
    }

    nl_sockaddr_in address;
    set_address(address, 0, NL_INADDR_ANY);
    trace_printf(TRACE_SESSION, "get_privport: local ip %lx\r\n", static_cast<uint32_t>(0));
    int16_t bound =
        local_port != 0 ? bind_explicit(s, address, local_port) : bind_search(s, address);
    if (bound < 0) return bound;

    // The stack's host entry is only good until its next call, so the connect resolves anew.
    const stack_hostent *entry = resolve(host);
    if (entry == nullptr) {
        trace_printf(TRACE_ERROR, "get_privport: gethostbyname failed on %s\r\n",
                     trace_escaped(host));
        close_logical(s);
        return NL_NO_HOST;
    }

    set_address(address, remote_port, first_address(entry));
    if (connect_inet4(slot.phys, address, limit_ms) >= 0) {
        no_delay(s);
        return s;
    }
    const int16_t error = trace_stack_error(
        nullptr, "get_privport: connect failed log %d phys %d errno %d\r\n", s, slot.phys);
    char target[HOST_NAME_SIZE + 20];
    connect_target(host, address.sin_addr, target);
    failure_note(error, "connect to", target, sockdos->ntohs(remote_port));
    close_logical(s);
    return NL_FAILED;
}

}  // namespace

int16_t next_privport = PRIVPORT_FIRST;

void sessions_reset_state() {
    next_privport = PRIVPORT_FIRST;
    port_parse_reset_state();
    terminal_reset_state();
    session_options_reset_state();
    refusal_text_clear();
}

// The host is resolved twice, each time through the alias list: the list's file is checked on
// disk once, at the first resolution, as the connect follows a few system calls later.
int16_t get_privport(const char *host, uint16_t local_port, uint16_t remote_port) {
    const uint32_t limit_ms = session_options_now().connect_timeout_ms;
    profile_check_span_begin();
    int16_t s = open_privport(host, local_port, remote_port, limit_ms);
    profile_check_span_end();
    return s;
}
