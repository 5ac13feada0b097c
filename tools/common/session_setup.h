// The session options the tools set before an opening: time limits, keepalive, family, 8-bit.
#pragma once

#include <cstdint>
#include <string>

namespace nltools {

enum class Family { Any, Inet4, Inet6 };

struct SessionSettings {
    double timeout_seconds = 30;  // the connect and the server's verdict each; 0: none
    int keepalive_seconds = 0;    // 0: none
    Family family = Family::Any;
    bool binary = false;
};

// Sets the options for the sessions opened afterwards; false with `why` when the library
// refuses one (its error number in words).
bool apply_session_settings(const SessionSettings &settings, std::string &why);

// "--keepalive 60": whole seconds 0..32767; false for anything else.
bool parse_keepalive(const char *text, int &seconds);

}  // namespace nltools
