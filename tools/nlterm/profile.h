// The profile files nlterm hands to NL_OPENCOMS: the installed one, and the caller's own.
#pragma once

#include <string>

namespace nlterm {

// The installed profile with the sections "telnet" and "rlogin"; empty when it is not found.
std::string installed_profile();

// The NetworkService value that the library will read from `file` and `section` (1 when the key
// is absent, as in the library). `file` is a bare name (in the library's profile directory) or a
// path; false when the file cannot be read, with `why` saying where it was looked for.
bool network_service(const std::string &file, const std::string &section, int &service,
                     std::string &why);

// A profile file of its own for a session on a port of the user's choosing: one section, named
// "telnet" or "rlogin" as the protocol, with NetworkService and the Port key. Its path, or ""
// with `why`; the caller removes the file once the opening has read it.
std::string write_port_profile(bool telnet, const std::string &port, std::string &why);

}  // namespace nlterm
