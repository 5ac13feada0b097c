// Words for what the library answers: session results and the BSD error numbers (all the tools).
#pragma once

#include <cstdint>
#include <string>

namespace nltools {

enum class SessionCall { OpenComs, Rexec };

// "host name not resolved" for NL_NO_HOST, and so on, as the call means it.
const char *session_result_text(int16_t result, SessionCall call);

// Where the details of a failure are: the library's trace.
const char *trace_hint();
// "connection refused (61)": the error number in words, with its number.
std::string error_text(int16_t error_number);

}  // namespace nltools
