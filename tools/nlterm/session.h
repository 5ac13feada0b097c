// One interactive session on a logical socket that NL_OPENCOMS opened.
#pragma once

#include <cstdint>
#include <string>

namespace nlterm {

// How keystrokes travel: what the service of the connection expects.
enum class Protocol { Telnet, Rlogin, Raw };

// Who echoes what is typed. Follow: the terminal in local line mode while the server does not
// echo (explicit ports; telnet until the server says WILL ECHO), character mode while it does.
// Line: always a line at a time, echoed locally only while the server does not echo.
enum class EchoMode { Follow, Line, Character };

struct SessionInfo {
    std::string host;
    Protocol protocol = Protocol::Raw;
    EchoMode echo = EchoMode::Follow;
    std::string terminal_type;  // what the servers were told, "" when nothing
};

enum class EndReason {
    ServerClosed,  // the server closed the connection
    Escape,        // the user quit at the escape prompt, or typed ~. to an rlogin session
    Signal,        // a termination signal arrived
    Lost,          // error: a read or a send failed (reset, keepalive expiry, ...)
    WaitFailed,    // error: the wait itself failed, or the library gave no descriptor
};

struct SessionEnd {
    EndReason reason;
    int16_t error = 0;
    int signal = 0;
};

constexpr char ESCAPE = 0x1d;  // Ctrl-]

const char *protocol_name(Protocol p);

// Runs the session until one of the ends above. Standard input goes to the server, the
// server's data to standard output; once standard input ends, the session lasts until the
// server closes.
SessionEnd run_session(int16_t socket, const SessionInfo &info);

}  // namespace nlterm
