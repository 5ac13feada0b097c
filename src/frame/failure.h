// Why the calling thread's last opening or host lookup failed, as NL_GETFAILURE tells it.
#pragma once

#include <cstdint>

// The record holds one line: "<step>[ <host>][ port <port>]: <reason>".
constexpr int16_t FAILURE_LINE_SIZE = 512;
constexpr int32_t FAILURE_NO_PORT = -1;

// A call that keeps the record begins: nothing has failed yet, and no remark is pending.
void failure_begin();
// The step that failed: its error number, the step in words ("connect to"), the host (nullptr
// for none; shown escaped), the port (FAILURE_NO_PORT for none) and the reason (nullptr: the
// number's text). A pending remark is added to the line.
void failure_note(int16_t number, const char *step, const char *host, int32_t port,
                  const char *reason = nullptr);
// A fact that explains a later failure of the same call ("profile file x.ini not found, so
// rlogin"), added to the line in brackets if the call fails.
void failure_remark(const char *remark);

// The text of an error number the library writes into an error word ("connection refused").
const char *error_number_text(int16_t number);
