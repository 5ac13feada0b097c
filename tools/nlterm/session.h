// One interactive session on a logical socket that NL_OPENCOMS opened.
#pragma once

#include <cstdint>

namespace nlterm {

// How keystrokes and window sizes travel: what the service of the connection expects.
enum class Protocol { Telnet, Rlogin, Raw };

enum class EndReason {
    ServerClosed,   // the server closed the connection
    Escape,         // the user typed the escape character
    Signal,         // a termination signal arrived
    ReceiveFailed,  // error: the error number of the receive
    SendFailed,     // error: the error number of the send
    WaitFailed,     // error: the error number of NL_SELECT
    ReaderLost,     // the reading process ended without saying why
};

struct SessionEnd {
    EndReason reason;
    int16_t error = 0;
    int signal = 0;
};

constexpr char kEscape = 0x1d;  // Ctrl-]

// Runs the session until one of the ends above; the terminal is raw meanwhile (when it is one).
// Standard input goes to the server, the server's data to standard output; once standard input
// ends, the session lasts until the server closes.
SessionEnd run_session(int16_t socket, Protocol protocol);

}  // namespace nlterm
