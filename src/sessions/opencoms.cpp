// NL_OPENCOMS: opens an rlogin, telnet or explicit-port session to a host in one call.
#include <cstring>

#include "frame/error_word.h"
#include "frame/failure.h"
#include "frame/settings.h"
#include "frame/trace.h"
#include "platform/platform.h"
#include "qnetlib.h"
#include "sessions/rlogin.h"
#include "sessions/session_keepalive.h"
#include "sessions/sessions.h"
#include "telnet/telnet.h"
#include "sessions/terminal.h"
#include "sockets/slots.h"
#include "stack/stack.h"

namespace {

constexpr int16_t SERVICE_EXPLICIT = 3;
constexpr uint16_t DEFAULT_LOGIN_PORT = 513;
constexpr uint16_t DEFAULT_TELNET_PORT = 23;
constexpr char TERMINAL_SPEED[] = "vt100/9600";
constexpr int16_t PROFILE_PATH_SIZE = 4096;  // as long as a Linux path can be
// A section's remote port, as a number or a service name; longer values name no service.
constexpr char PORT_KEY[] = "Port";
constexpr int16_t PORT_KEY_SIZE = 64;
// The speed sent with a type the caller set: the fastest the record's speeds name.
constexpr char SET_TERMINAL_SPEED[] = "/38400";

struct session_ports {
    int16_t service;
    uint16_t local;   // network order; 0 searches the reserved ports
    uint16_t remote;  // network order
};

// A missing profile file quietly means the default service: said in the trace, and remarked on
// in NL_GETFAILURE's line should the opening fail.
void report_missing_profile(const char *file, int16_t service) {
    char found[PROFILE_PATH_SIZE];
    if (platform_find_file(file, found, sizeof found)) return;
    trace_printf(TRACE_ERROR, "OPEN: profile file %s not found, service %d (rlogin) by default\r\n",
                 trace_escaped(file), service);
    char remark[TRACE_TEXT_SIZE + 48];
    wsprintf(remark, sizeof remark, "profile file %s not found, so rlogin", trace_escaped(file));
    failure_remark(remark);
}

// The Port key of a profile section: a port number, or a service name for the services
// database. Returns the port in network order, 0 when the section has no such key, or
// PORT_KEY_BAD after tracing a value that names no port.
constexpr uint32_t PORT_KEY_BAD = 0x10000;
uint32_t profile_port_key(const nl_open_request *request) {
    char value[PORT_KEY_SIZE];
    if (GetPrivateProfileString(request->service_spec, PORT_KEY, "", value, sizeof value,
                                request->profile_file) <= 0)
        return 0;
    uint32_t number = 0;
    int16_t digits = 0;
    for (; value[digits] >= '0' && value[digits] <= '9' && number <= 0xffff; ++digits)
        number = number * 10 + static_cast<uint32_t>(value[digits] - '0');
    if (digits > 0 && value[digits] == '\0' && number >= 1 && number <= 0xffff) {
        trace_printf(TRACE_SESSION, "OPEN: port %u from the profile\r\n",
                     static_cast<uint16_t>(number));
        return sockdos->htons(static_cast<uint16_t>(number));
    }
    const stack_servent *entry = digits > 0 ? nullptr : sockdos->getservbyname(value, "tcp");
    if (entry != nullptr) {
        trace_printf(TRACE_SESSION, "OPEN: port %u of service %s from the profile\r\n",
                     sockdos->ntohs(entry->s_port), trace_escaped(value));
        return entry->s_port;
    }
    if (digits == 0) trace_unreadable_services_file("OPEN");
    trace_printf(TRACE_ERROR, "OPEN: profile Port %s names no port\r\n", trace_escaped(value));
    failure_note(NL_EINVAL, "read the profile", nullptr, FAILURE_NO_PORT,
                 "its Port names no port or service");
    return PORT_KEY_BAD;
}

// Profile form: NetworkService picks the service, the section's Port key or else the services
// database its port. Returns false for a Port key that names no port.
bool profile_ports(const nl_open_request *request, session_ports &ports, int16_t *err) {
    // One look at the file on disk serves the reads and the test that it is there.
    profile_check_span_begin();
    ports.service =
        read_profile_int(request->service_spec, request->profile_file, ROW_NETWORK_SERVICE, 1);
    report_missing_profile(request->profile_file, ports.service);
    const uint32_t key = profile_port_key(request);
    profile_check_span_end();
    if (key == PORT_KEY_BAD) return false;
    if (key != 0) {
        ports.remote = static_cast<uint16_t>(key);
        return true;
    }
    bool telnet = ports.service == SERVICE_TELNET;
    const stack_servent *entry = sockdos->getservbyname(telnet ? "telnet" : "login", "tcp");
    if (entry == nullptr) trace_unreadable_services_file("OPEN");
    if (entry != nullptr) {
        trace_printf(TRACE_SESSION, "OPEN: getservbyname worked\r\n");
        ports.remote = entry->s_port;
    } else {
        trace_stack_error(err, "OPEN: getservbyname fails errno %d therfore using deafault\r\n");
        ports.remote = sockdos->htons(telnet ? DEFAULT_TELNET_PORT : DEFAULT_LOGIN_PORT);
    }
    return true;
}

// Explicit form: "LOCAL REMOTE", read token by token through the work buffer.
session_ports explicit_ports(const char *port_string, char *work) {
    session_ports ports{};
    ports.service = SERVICE_EXPLICIT;
    const char *cursor = port_string;
    int16_t length = next_token(work, OPEN_WORK_SIZE, &cursor);
    ports.local = ParseLocal(work, length);
    length = next_token(work, OPEN_WORK_SIZE, &cursor);
    ports.remote = ParseRemote(work, length);
    return ports;
}

// The terminal/speed field of the login record: the original one unless a terminal is set.
constexpr int16_t TERMINAL_FIELD_SIZE = TERMINAL_TYPE_MAX + sizeof SET_TERMINAL_SPEED;
void terminal_field(char *field) {
    if (!terminal_is_set()) {
        std::memcpy(field, TERMINAL_SPEED, sizeof TERMINAL_SPEED);
        return;
    }
    size_t length = std::strlen(terminal_type());
    std::memcpy(field, terminal_type(), length);
    std::memcpy(field + length, SET_TERMINAL_SPEED, sizeof SET_TERMINAL_SPEED);
}

// The login record: 0, user, 0, user, 0, terminal/speed, 0. Returns its length.
int16_t build_login_record(char *work, const char *user, int16_t user_length,
                           const char *terminal) {
    int16_t at = 0;
    work[at++] = '\0';
    for (int copy = 0; copy < 2; ++copy) {
        std::memcpy(work + at, user, user_length);
        at = static_cast<int16_t>(at + user_length);
        work[at++] = '\0';
    }
    size_t field = std::strlen(terminal) + 1;
    std::memcpy(work + at, terminal, field);
    return static_cast<int16_t>(at + field);
}

const exchange_lines login_lines = {
    "OPEN: before send of %d bytes to log %d phys %d\r\n",
    "OPEN: send log %d phys %d len %d failed error %d\r\n",
    "OPEN: Connection lost host %s log %d phys %d\r\n",
    "OPEN: recv from host %s log %d phys %d errno %d\r\n",
    false,
    "send the login request to",
    "read the login verdict from",
};

// The rlogin exchange on a connected socket: the login record out, the server's verdict in.
int16_t rlogin_exchange(int16_t s, const char *host, uint16_t port, const char *user,
                        int16_t user_length, const char *terminal, char *work, int16_t *err) {
    int16_t phys = slot_table[s].phys;
    trace_printf(TRACE_SESSION, "OPEN: host %s user %s\r\n", trace_escaped(host),
                 trace_escaped(user));
    int16_t length = build_login_record(work, user, user_length, terminal);
    if (send_request_read_verdict(s, host, port, work, length, work, login_lines, err) < 0)
        return NL_FAILED;

    if (work[0] != '\0') {
        // Refused: the server's text follows its verdict; at most 511 bytes leave room for the NUL.
        int16_t text = receive_refusal_text(phys, work + 1, OPEN_WORK_SIZE - 2);
        work[1 + text] = '\0';
        trace_printf(TRACE_ERROR, "OPEN: Remote server error %s\r\n", trace_escaped(work + 1));
        refusal_text_keep(work + 1);
        note_refusal("login at", host, port, work + 1);
        close_logical(s);
        return NL_FAILED;
    }

    trace_printf(TRACE_SESSION, "OPEN: set log %d phys %d to be non-blocking\r\n", s, phys);
    trace_printf(TRACE_SESSION, "OPEN: complete return log %d phys %d\r\n", s, phys);
    sockdos->fcntl(phys, STACK_F_SETFL, STACK_O_NONBLOCK);
    return s;
}

// A telnet server's Synch is IAC DM sent as urgent data; kept in the stream, the filter removes
// it like any command, where out of line the kernel would take the IAC away and leave the DM.
void urgent_data_inline(int16_t s) {
    const int16_t phys = slot_table[s].phys;
    if (sockdos->setsockopt(phys, STACK_SOL_SOCKET, STACK_SO_OOBINLINE, 1) != 0) {
        trace_stack_error(nullptr, "OPEN: urgent data inline failed log %d phys %d errno %d\r\n", s,
                          phys);
    }
}

}  // namespace

int16_t NL_OPENCOMS(const char *host, const char *user, uint32_t /*unused3*/,
                    const nl_open_request *request, int16_t /*unused5*/, int16_t *err) {
    char work[OPEN_WORK_SIZE];
    // A text left from an earlier opening must never be taken for this one's.
    refusal_text_clear();
    failure_begin();
    trace_printf(TRACE_SESSION, "OPEN: new connection\r\n");
    // Without a request there is nothing to open; a missing text reads as an empty one.
    if (request == nullptr) {
        trace_printf(TRACE_ERROR, "OPEN: no request\r\n");
        failure_note(NL_EINVAL, "open", nullptr, FAILURE_NO_PORT, "no request record");
        return NL_FAILED;
    }
    if (user == nullptr) user = "";

    session_ports ports{};
    if (request->profile_file == nullptr) {
        ports = explicit_ports(request->service_spec != nullptr ? request->service_spec : "", work);
    } else if (!profile_ports(request, ports, err)) {
        return NL_FAILED;
    }

    // A longer name would not fit the login record; cutting it would log in someone else.
    char terminal[TERMINAL_FIELD_SIZE];
    terminal_field(terminal);
    size_t user_length = ports.service == SERVICE_RLOGIN ? std::strlen(user) : 0;
    int16_t max_user = static_cast<int16_t>((OPEN_WORK_SIZE - 4 - std::strlen(terminal)) / 2);
    if (user_length > static_cast<size_t>(max_user)) {
        trace_printf(TRACE_ERROR, "OPEN: user name of %lu characters too long, at most %d\r\n",
                     static_cast<uint32_t>(user_length), max_user);
        failure_note(NL_EINVAL, "build the login request", nullptr, FAILURE_NO_PORT,
                     "user name too long");
        return NL_FAILED;
    }

    int16_t s = get_privport(host, ports.local, ports.remote);
    if (s < 0) {
        trace_printf(TRACE_ERROR, "OPEN: get_privport failed ret %d, exiting\r\n", s);
        return s;
    }
    session_keepalive(s);
    logical_socket &slot = slot_table[s];
    if (terminal_is_set()) {
        slot.terminal_set = 1;
        slot.columns = terminal_columns();
        slot.rows = terminal_rows();
    }
    session_attach(s, ports.service);

    if (ports.service == SERVICE_TELNET) urgent_data_inline(s);
    if (ports.service != SERVICE_RLOGIN) {
        sockdos->fcntl(slot.phys, STACK_F_SETFL, STACK_O_NONBLOCK);
        trace_printf(TRACE_SESSION,
                     "OPEN: non RLOGIN connection successful log %d  phys %d service %d\r\n", s,
                     slot.phys, ports.service);
        return s;
    }
    return rlogin_exchange(s, host, sockdos->ntohs(ports.remote), user,
                           static_cast<int16_t>(user_length), terminal, work, err);
}
