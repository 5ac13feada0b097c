// What nlterm checks before it opens a session: the port string and the host.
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

// Resolves host through the library (its alias list included); false with the error number.
bool host_resolves(const std::string &host, uint32_t &address, int16_t &err);

}  // namespace nlterm
