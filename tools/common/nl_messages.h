// Words for what the library answers: session results and the BSD error numbers (all the tools).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace nltools {

enum class SessionCall { OpenComs, Rexec };

// "host name not resolved" for NL_NO_HOST, and so on, as the call means it.
const char *session_result_text(int16_t result, SessionCall call);

// Where the details of a failure are: the library's trace.
const char *trace_hint();
// A server's text made safe for the user's terminal: trailing CR and LF dropped, every other
// byte outside printable ASCII shown as \xNN, so a hostile server cannot drive the terminal.
std::string printable(std::string_view text);
// "connection refused (61)": the error number in words, with its number.
std::string error_text(int16_t error_number);

}  // namespace nltools
