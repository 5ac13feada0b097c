// The state of a telnet connection, one per logical socket, kept by the telnet engine.
#pragma once

#include <cstdint>

// The longest terminal type a session announces.
constexpr int16_t TERMINAL_TYPE_MAX = 40;

// Answer bytes a telnet connection can have waiting for the stack. A refusal goes out at most
// once per kind and option (4 kinds x 256 options x 3 bytes), and one terminal type and one
// window size report (46 and 13 bytes) are queued only when none of their kind still waits. Only
// a server that keeps turning an agreed option on and off can ask for more while it does not
// read; its answers then find no room and the option stays as the wire left it.
constexpr int TELNET_PENDING_MAX = 4 * 256 * 3 + 64;

constexpr uint8_t TELNET_OWE_TERMTYPE = 0x01;
constexpr uint8_t TELNET_OWE_NAWS = 0x02;

// BINARY (RFC 856) on a session opened to agree to it: wanted, and asked for both ways once the
// server has made its first request.
constexpr uint8_t TELNET_BINARY_WANTED = 0x01;
constexpr uint8_t TELNET_BINARY_ASKED = 0x02;

// The caller's bytes on the wire end between two commands.
constexpr uint8_t TELNET_WRITER_BOUNDARY = 0;

// A telnet connection's state kept between reads, so a command cut by the end of a read
// completes in the next one, with the answers that wait for the stack. Set afresh when a session
// opens on the slot (telnet_open).
struct telnet_state {
    uint8_t state;  // where the filter stopped: data, after IAC, after a verb, in a subnegotiation
    uint8_t verb;   // WILL/WONT/DO/DONT waiting for its option
    uint8_t cr;     // the read ended on a data CR: a NUL starting the next one is dropped
    // The subnegotiation being read: its option, first parameter and length (counted up to 3).
    uint8_t sb_option;
    uint8_t sb_first;
    uint8_t sb_length;
    // Subnegotiations owed to the server (TELNET_OWE_ bits), queued with the next answers.
    uint8_t owed;
    // Options below 32 the ends agree on: the server's (it said WILL, the library DO) and the
    // library's own (it said WILL); each withdrawn by the server's WONT or DONT. remote_asked:
    // the library said DO first and the server has not yet answered; local_asked: the same for
    // its own WILL (BINARY only).
    uint32_t remote_agreed;
    uint32_t local_agreed;
    uint32_t remote_asked;
    uint32_t local_asked;
    uint8_t binary;  // TELNET_BINARY_ bits; 0 for a session that refuses BINARY
    // Where the caller's own bytes that the stack took end: TELNET_WRITER_BOUNDARY, or inside a
    // command of the caller's, where no answer may be put.
    uint8_t writer;
    // Every option code's answers already sent, one 256-bit set per kind (WILL, WONT, DO, DONT):
    // the 32-bit masks cannot hold options of 32 and more, and a refusal must go out only once.
    uint32_t answered[4][8];
    // Answers not yet taken by the stack, oldest first. They go out before any other byte on the
    // connection, so that no command is ever cut by data on the wire. The queue starts at an
    // answer or report; head_sent of its bytes left already, and the first tried_end bytes were
    // in a send before (an answer's failed send is traced once).
    uint16_t pending_length;
    uint16_t head_sent;
    uint16_t tried_end;
    // Where the terminal type and window size reports queued last end in `pending`, 0 once
    // they have left: a new one of a kind waits until the last has gone.
    uint16_t termtype_end;
    uint16_t naws_end;
    uint8_t pending[TELNET_PENDING_MAX];
    // The terminal the session announces, handed in when it opened (an empty type: none), and
    // its window size, which follows the caller's changes.
    char terminal_type[TERMINAL_TYPE_MAX + 1];
    uint16_t columns;
    uint16_t rows;
};

// True when a telnet connection has answers or reports to send before anything else.
inline bool telnet_waiting(const telnet_state &telnet) {
    return telnet.pending_length != 0 || telnet.owed != 0;
}

// Whether the session announces a terminal: it then offers its type and window size.
inline bool announces_terminal(const telnet_state &telnet) {
    return telnet.terminal_type[0] != '\0';
}

// Where a connection's answers leave: a send that offers the connection bytes and answers how
// many it took, or -1 with the reason (a BSD error number) in *number. `connection` is the sink's
// own, `label` the connection's number in trace lines.
struct telnet_sink {
    int16_t (*send)(int16_t connection, const uint8_t *bytes, int16_t length, int16_t *number);
    int16_t connection;
    int16_t label;
};

// One connection as the telnet engine works on it: its state, the answers already sent kept for
// it as four masks (by answer code, WILL to DONT, options below 32), and the sink its answers
// leave by. The engine knows no socket; its adapter makes a link from a logical socket.
struct telnet_link {
    telnet_state &state;
    uint32_t *sent[4];
    telnet_sink sink;
};
