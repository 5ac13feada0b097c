// What nlterm checks before it opens a session, and what it asks of the system after a failure.
#pragma once

#include <cstdint>
#include <string>

namespace nlterm {

// An explicit port string "LOCAL REMOTE": LOCAL is RESERVED (any case) or a number 0..65535
// (0: a reserved port), REMOTE a number 1..65535 or a service name the services files know.
// On success `canonical` is the string with single blanks, as the library reads it, and
// `remote_port` the remote port; otherwise `why` says what is wrong.
bool check_port_string(const std::string &text, std::string &canonical, uint16_t &remote_port,
                       std::string &why);

// Whether this process may bind a reserved port (root, CAP_NET_BIND_SERVICE, or a system that
// lets everyone), which a real rlogin server insists on; tried with a bind of its own.
bool may_bind_reserved_port();

}  // namespace nlterm
