// Remote sessions: the reserved-port connector, session opening and remote execution.
#pragma once

#include <cstdint>

extern int16_t next_privport;

int16_t get_privport(const char *host, uint16_t local_port, uint16_t remote_port);

int16_t next_token(char *buffer, int16_t size, const char **cursor);
int16_t parse_number(const char *token);
uint16_t ParseLocal(char *token, int16_t length);
uint16_t ParseRemote(char *token, int16_t length);

void get_any_output(int16_t phys);

// Records the session's service on its slot and puts on the slot the operations the service adds
// to the socket (telnet's filter and answers, rlogin's urgent watch).
void session_attach(int16_t s, int16_t service);

// The trace lines of one opener's request and verdict exchange. before_send gets (length, s,
// phys); send_failed (s, phys, length, errno); connection_lost (host, s, phys); recv_failed
// (host, s, phys, errno), or only (phys, errno) when recv_failed_by_channel.
struct exchange_lines {
    const char *before_send;
    const char *send_failed;
    const char *connection_lost;
    const char *recv_failed;
    bool recv_failed_by_channel;
    // The steps as NL_GETFAILURE names them ("send the login request to").
    const char *send_step;
    const char *verdict_step;
};

// Sends the request in one call and reads the server's one-byte verdict into *verdict. Returns 0,
// or NL_FAILED after tracing the failure, storing the stack's error number in err (when given),
// noting it for NL_GETFAILURE with the server's port (host order) and releasing the slot.
int16_t send_request_read_verdict(int16_t s, const char *host, uint16_t port, const char *request,
                                  int16_t length, char *verdict, const exchange_lines &lines,
                                  int16_t *err);

// The TRACE_ERROR line for a QNETLIB_SERVICES that names a file the stack cannot read; written
// after the service lookups of the openers, where a missing entry would otherwise go unexplained.
void trace_unreadable_services_file(const char *caller);

// Whether the stack's 16-bit select words have a bit for phys, so that it can be waited on.
inline bool in_select_word(int16_t phys) {
    return phys >= 0 && phys < 16;
}

// Waits at most `left` ms for input on phys: above 0 when there is some, 0 when the time ran out,
// below 0 when the wait failed. A descriptor outside the stack's 16-bit select word cannot be
// waited on: the call pauses briefly instead and answers 1, so the caller must read non-blocking.
int16_t wait_for_input(int16_t phys, uint32_t left);

// The server's text after a refusal verdict: waits at most REFUSAL_WAIT_MS for it, then takes
// what one receive gives. Returns the bytes stored at text (0 when none came in time).
int16_t receive_refusal_text(int16_t phys, char *text, int16_t size);

// Sizes of the call's work buffers; the longest user name a login record with the original
// terminal field holds.
constexpr int16_t OPEN_WORK_SIZE = 512;
constexpr int16_t OPEN_MAX_USER = (OPEN_WORK_SIZE - 14) / 2;
constexpr int16_t REXEC_WORK_SIZE = 146;
constexpr int16_t REXEC_ERROR_TEXT_SIZE = 24;
// The drain of a remote command's output ends this long after it began (milliseconds).
constexpr uint32_t REXEC_DRAIN_MS = 5000;
// A server that refuses and then says nothing is given this long for its text (milliseconds).
constexpr uint32_t REFUSAL_WAIT_MS = 2000;

// The text of the last refused rlogin login, for NL_GETREFUSALTEXT: kept (cut to the buffer,
// which holds what the opener can receive) after a refusal, cleared as each opening begins.
void refusal_text_keep(const char *text);
void refusal_text_clear();

// Notes a server's refusal for NL_GETFAILURE: "<step> <host> port <port>: refused by the server:
// <text>", with NL_EACCES.
void note_refusal(const char *step, const char *host, uint16_t port, const char *text);

// Puts parse_number's work buffer back to its load value (part of sessions_reset_state).
void port_parse_reset_state();

void sessions_reset_state();
