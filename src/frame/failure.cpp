// NL_GETFAILURE: the calling thread's record of why its last opening or host lookup failed.
#include "frame/failure.h"

#include <cstdio>
#include <cstring>

#include "frame/error_word.h"
#include "frame/trace.h"
#include "qnetlib.h"

namespace {

// Per thread, so that a program's threads each learn about their own calls.
thread_local int16_t failure_number = 0;
thread_local char failure_line[FAILURE_LINE_SIZE];
constexpr int16_t REMARK_SIZE = 160;
thread_local char pending_remark[REMARK_SIZE];

}  // namespace

// Clears the pending remark too; otherwise a remark left by an earlier call that succeeded would
// be added to this call's failure.
void failure_begin() {
    failure_number = 0;
    failure_line[0] = '\0';
    pending_remark[0] = '\0';
}

void failure_remark(const char *remark) {
    std::snprintf(pending_remark, sizeof pending_remark, "%s", remark);
}

// Replaces the whole record, so the last failure noted in a call is the one reported. The remark
// stays pending until failure_begin.
void failure_note(int16_t number, const char *step, const char *host, int32_t port,
                  const char *reason) {
    failure_number = number;
    // Beyond the escaped host, the space, " port ", a number of up to 11 characters and the NUL
    // fit in the extra 24 bytes.
    char where[TRACE_TEXT_SIZE + 24] = "";
    if (host != nullptr) std::snprintf(where, sizeof where, " %s", trace_escaped(host));
    if (port != FAILURE_NO_PORT) {
        const size_t at = std::strlen(where);
        std::snprintf(where + at, sizeof where - at, " port %ld", static_cast<long>(port));
    }
    const char *words = reason != nullptr ? reason : error_number_text(number);
    int written = std::snprintf(failure_line, sizeof failure_line, "%s%s: %s", step, where, words);
    // snprintf returns the uncut length: at 512 or more the line is already full, and the offset
    // would point past its end.
    if (pending_remark[0] != '\0' && written >= 0 && written < FAILURE_LINE_SIZE) {
        std::snprintf(failure_line + written, sizeof failure_line - static_cast<size_t>(written),
                      " (%s)", pending_remark);
    }
}

// With no failure recorded it returns 0 and an empty text. Reading does not clear the record.
int16_t NL_GETFAILURE(char *buf, int16_t size, int16_t *err) {
    if (buf == nullptr || size < 1) {
        store_error(err, NL_EINVAL);
        return -1;
    }
    size_t length = std::strlen(failure_line);
    if (length > static_cast<size_t>(size - 1)) length = static_cast<size_t>(size - 1);
    std::memcpy(buf, failure_line, length);
    buf[length] = '\0';
    return failure_number;
}
