// The reserved-port connector: resolve, take a slot, bind a local port (named or searched),
// connect; with the session options, within a time limit and to each address of any family.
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

// Where a bind puts the local port: the interface's record on the original path, or an address
// of the session's family for NL_AF_ANY. Exactly one of the two is set.
struct local_end {
    nl_sockaddr_in *record;
    stack_address *address;
};

int16_t bind_port(int16_t phys, const local_end &local, uint16_t port) {
    if (local.address != nullptr) {
        local.address->port = port;
        return sockdos->bind_address(phys, local.address);
    }
    local.record->sin_port = port;
    return sockdos->bind(phys, local.record, sizeof *local.record);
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

void dotted_text(uint32_t address, char (&text)[16]) {
    const auto *b = reinterpret_cast<const uint8_t *>(&address);
    wsprintf(text, sizeof text, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
}

// Room for "name (address)".
constexpr size_t TARGET_SIZE = HOST_NAME_SIZE + STACK_ADDRESS_TEXT_SIZE + 4;

// "localhost (127.0.0.1)", or the address alone when the caller gave it as such (an IPv6 one
// perhaps in brackets).
void connect_target(const char *host, const char *address, char (&shown)[TARGET_SIZE]) {
    const size_t length = std::strlen(address);
    const bool as_given = std::strcmp(host, address) == 0 ||
                          (host[0] == '[' && std::strncmp(host + 1, address, length) == 0 &&
                           std::strcmp(host + 1 + length, "]") == 0);
    if (as_given) {
        lstrcpyn(shown, address, sizeof shown);
    } else {
        wsprintf(shown, sizeof shown, "%s (%s)", host, address);
    }
}

// A failed connect: traced, and noted for NL_GETFAILURE with where it went when `note`.
void connect_failed(int16_t s, const char *host, const char *address, uint16_t remote_port,
                    bool note) {
    const int16_t error = trace_stack_error(
        nullptr, "get_privport: connect failed log %d phys %d errno %d\r\n", s, slot_table[s].phys);
    if (!note) return;
    char target[TARGET_SIZE];
    connect_target(host, address, target);
    failure_note(error, "connect to", target, sockdos->ntohs(remote_port));
}

// Binds the slot's socket to the first free port of the downward search. Returns 0 when the
// socket is bound or is left for the stack to bind at connect, else NL_FAILED, the failure noted
// when `note`; the caller then releases the slot.
int16_t bind_search(int16_t s, const local_end &local, bool note) {
    int16_t phys = slot_table[s].phys;
    if (next_privport < PRIVPORT_CYCLE_END) next_privport = PRIVPORT_FIRST;
    trace_printf(TRACE_SESSION, "get_privport: any local port start %d\r\n", next_privport);

    for (int16_t p = next_privport; p >= PRIVPORT_LAST; --p) {
        if (bind_port(phys, local, sockdos->htons(static_cast<uint16_t>(p))) == 0) {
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
                if (note) failure_note(error, "bind", nullptr, p);
                return NL_FAILED;
        }
    }
    // Every reserved port is busy: the connect lets the stack choose one.
    return 0;
}

// Binds the slot's socket to the caller's port: 0, or NL_FAILED for the caller to release.
int16_t bind_explicit(int16_t s, const local_end &local, uint16_t local_port, bool note) {
    int16_t phys = slot_table[s].phys;
    uint16_t port = sockdos->ntohs(local_port);
    trace_printf(TRACE_SESSION, "get_privport: explicitly binding port %d\r\n", port);
    if (bind_port(phys, local, local_port) == 0) return 0;
    const int16_t error = trace_stack_error(
        nullptr, "get_privport: log %d phys %d couldn't bind port %d errno %d\r\n", s, phys, port);
    if (note) failure_note(error, "bind", nullptr, port);
    return NL_FAILED;
}

// The local port, named or searched. `note`: a failure is the call's to tell NL_GETFAILURE,
// where an address with another after it keeps quiet, as the call may yet work.
int16_t bind_local(int16_t s, const local_end &local, uint16_t local_port, bool note) {
    return local_port != 0 ? bind_explicit(s, local, local_port, note)
                           : bind_search(s, local, note);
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

int16_t take_slot() {
    int16_t s = NextAvailableSocket();
    if (s < 0) {
        trace_printf(TRACE_ERROR, "get_privport: NAS failed so failing\r\n");
        failure_note(NL_EMFILE, "take a logical socket", nullptr, FAILURE_NO_PORT, "all 16 in use");
        return NL_NO_SOCKET;
    }
    return s;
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

// get_privport on the original path: one IPv4 address, through the stack's host entry.
int16_t open_inet4(const char *host, uint16_t local_port, uint16_t remote_port, uint32_t limit_ms) {
    if (resolve(host) == nullptr) {
        trace_printf(TRACE_ERROR, "get_privport: gethostbyname fails name %s\r\n",
                     trace_escaped(host));
        return NL_NO_HOST;
    }
    trace_printf(TRACE_SESSION, "get_privport: gethostbyname worked name %s \r\n",
                 trace_escaped(host));

    int16_t s = take_slot();
    if (s < 0) return s;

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
    if (bind_local(s, local_end{&address, nullptr}, local_port, true) < 0) {
        close_logical(s);
        return NL_FAILED;
    }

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
    char dotted[16];
    dotted_text(address.sin_addr, dotted);
    connect_failed(s, host, dotted, remote_port, true);
    close_logical(s);
    return NL_FAILED;
}

// Every address of the host through its alias, in the resolver's order, or its IPv6 ones only:
// their count, or 0 with the failure noted.
int16_t resolve_any(const char *host, bool inet6_only, stack_address (&found)[STACK_RESOLVED_MAX]) {
    char name[HOST_NAME_SIZE];
    if (!lookup_alias(host, name, HOST_NAME_SIZE)) {
        failure_note(NL_HOST_NOT_FOUND, "look up", host, FAILURE_NO_PORT);
        return 0;
    }
    const int16_t count = sockdos->resolve_any(name, found, STACK_RESOLVED_MAX);
    if (count <= 0) {
        failure_note(sockdos->error_number(), "look up", host, FAILURE_NO_PORT);
        return 0;
    }
    int16_t kept = count < STACK_RESOLVED_MAX ? count : STACK_RESOLVED_MAX;
    if (!inet6_only) return kept;
    int16_t inet6 = 0;
    for (int16_t i = 0; i < kept; ++i)
        if (found[i].family == STACK_AF_INET6) found[inet6++] = found[i];
    if (inet6 == 0) failure_note(NL_NO_DATA, "look up", host, FAILURE_NO_PORT, "no IPv6 address");
    return inet6;
}

// One address of the host: a socket of its family on the slot, the local port, the connect
// within the limit. 0 when connected; else the failure is traced, and noted for the last address
// (`last`), and the socket made, if any, stays on the slot for the caller to close.
int16_t try_address(int16_t s, const char *host, const stack_address &remote, uint16_t local_port,
                    uint32_t limit_ms, bool last) {
    logical_socket &slot = slot_table[s];
    trace_printf(TRACE_SESSION, "get_privport: log %d trying %s port %u\r\n", s, remote.text,
                 sockdos->ntohs(remote.port));
    slot.phys = sockdos->stream_socket(remote.family);
    if (slot.phys < 0) {
        const int16_t error =
            trace_stack_error(nullptr, "get_privport: socket call failed errno %d\r\n");
        if (last) failure_note(error, "create a socket", nullptr, FAILURE_NO_PORT);
        return NL_FAILED;
    }
    stack_address local{};
    local.family = remote.family;
    trace_printf(TRACE_SESSION, "get_privport: local ip %lx\r\n", static_cast<uint32_t>(0));
    if (bind_local(s, local_end{nullptr, &local}, local_port, last) < 0) return NL_FAILED;
    if (sockdos->connect_address(slot.phys, &remote, limit_ms) >= 0) return 0;
    connect_failed(s, host, remote.text, remote.port, last);
    return NL_FAILED;
}

// get_privport for NL_AF_ANY: each address of the host in turn, each with a socket of its own,
// until one connects.
int16_t open_any(const char *host, bool inet6_only, uint16_t local_port, uint16_t remote_port,
                 uint32_t limit_ms) {
    stack_address found[STACK_RESOLVED_MAX];
    const int16_t count = resolve_any(host, inet6_only, found);
    if (count == 0) {
        trace_printf(TRACE_ERROR, "get_privport: getaddrinfo fails name %s\r\n",
                     trace_escaped(host));
        return NL_NO_HOST;
    }
    trace_printf(TRACE_SESSION, "get_privport: getaddrinfo worked name %s addresses %d\r\n",
                 trace_escaped(host), count);

    const int16_t s = take_slot();
    if (s < 0) return s;
    logical_socket &slot = slot_table[s];
    for (int16_t i = 0; i < count; ++i) {
        found[i].port = remote_port;
        const bool last = i + 1 == count;
        if (try_address(s, host, found[i], local_port, limit_ms, last) == 0) {
            no_delay(s);
            return s;
        }
        if (!last && slot.phys >= 0) close_physical(slot.phys);
    }
    // The last address's socket, when it got one, goes with the slot.
    if (slot.phys >= 0) {
        close_logical(s);
    } else {
        release_slot(s);
    }
    return NL_FAILED;
}

// The stack offers what NL_AF_ANY needs; one that does not keeps its sessions IPv4.
bool stack_reaches_any_family() {
    return sockdos->resolve_any != nullptr && sockdos->stream_socket != nullptr &&
           sockdos->bind_address != nullptr && sockdos->connect_address != nullptr;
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

// The alias list's file is checked on disk once per opening, at its first resolution: on the
// IPv4 path the host is resolved twice, the connect a few system calls after the first.
int16_t get_privport(const char *host, uint16_t local_port, uint16_t remote_port) {
    const session_options &options = session_options_now();
    const uint32_t limit_ms = options.connect_timeout_ms;
    const bool any_family = options.family != NL_AF_INET4 && stack_reaches_any_family();
    profile_check_span_begin();
    int16_t s = any_family ? open_any(host, options.family == NL_AF_INET6, local_port, remote_port,
                                      limit_ms)
                           : open_inet4(host, local_port, remote_port, limit_ms);
    profile_check_span_end();
    return s;
}
