// The demo server's services: what each listener makes of an accepted connection.
#pragma once

#include <memory>
#include <string>

#include "loop.h"

namespace demo {

struct TelnetOptions {
    // Send the opening negotiation in pieces that cut commands apart, one piece per segment.
    bool split = false;
    // Ask for the terminal type at once instead of after the client's WILL TERMTYPE.
    bool subnegotiate_always = false;
    // A line-mode server: no offer to echo, and no echo.
    bool line_mode = false;
};

struct RexecAccount {
    std::string user;
    std::string password;  // empty: no password was given and every login is refused
};

Factory telnet_service(TelnetOptions options);
Factory rlogin_service();
Factory rexec_service(const RexecAccount &account);
// line_mode: typed characters are not echoed.
Factory plain_service(bool line_mode);

}  // namespace demo
