// Words for what the library answers: session results and the BSD error numbers (all the tools).
#pragma once

#include <cstdint>
#include <string>

namespace nltools {

// "host name not resolved" for NL_NO_HOST, and so on; a generic text for unknown results.
const char *session_result_text(int16_t result);
// "connection refused (61)": the error number in words, with its number.
std::string error_text(int16_t error_number);

}  // namespace nltools
