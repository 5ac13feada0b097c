// What nlterm checks before it opens a session, and how it tells why an opening failed.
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

// The port of a TCP service as the library finds it: $QNETLIB_SERVICES first, then the
// system's database; `fallback` when neither knows it.
uint16_t service_port(const std::string &name, uint16_t fallback);

// Resolves host through the library (its alias list included); false with the error number.
bool host_resolves(const std::string &host, uint32_t &address, int16_t &err);

// After an opening failed without an error number: connects once more with the plain socket
// calls to learn why. True with err set when that connection fails too; false when it stands
// (it is closed again), so the failure came after the connection.
bool connection_fails(uint32_t address, uint16_t port, int16_t &err);

}  // namespace nlterm
