// The library's words for what it answers: failures and error numbers (all the tools).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace nltools {

// Why the last opening or host lookup of this thread failed, in the library's words
// (NL_GETFAILURE), made printable: "connect to 127.0.0.1 port 23: connection refused", with the
// error number after it, " (61)", when `verbose`. `number` receives that number.
std::string failure_text(bool verbose = true, int16_t *number = nullptr);

// A server's text made safe for the user's terminal: trailing CR and LF dropped, every other
// byte outside printable ASCII shown as \xNN, so a hostile server cannot drive the terminal.
std::string printable(std::string_view text);

// "connection refused": the error number in the library's words (NL_STRERROR), " (61)" after
// them when `verbose`.
std::string error_text(int16_t error_number, bool verbose = true);

// Where the library writes its trace, as a line for the user ("the library's trace is in
// /home/u/talvix.txt"); "" when its trace is off, so that only a user who asked for one hears
// of it.
std::string trace_hint();

}  // namespace nltools
