// The library's words for what it answers: failures and error numbers (all the tools).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace nltools {

// Why the last opening or host lookup of this thread failed, in the library's words
// (NL_GETFAILURE), made printable, with the number: "connect to 127.0.0.1 port 23: connection
// refused (61)".
std::string failure_text();

// A server's text made safe for the user's terminal: trailing CR and LF dropped, every other
// byte outside printable ASCII shown as \xNN, so a hostile server cannot drive the terminal.
std::string printable(std::string_view text);
// "connection refused (61)": the error number in the library's words (NL_STRERROR), with it.
std::string error_text(int16_t error_number);

}  // namespace nltools
