// NL_SETSESSIONOPTION: time limits, keepalive, address family and 8-bit data for new sessions.
#include "sessions/session_options.h"

#include "frame/error_word.h"
#include "frame/trace.h"
#include "qnetlib.h"

namespace {

session_options current{};

struct option_row {
    int16_t option;
    int32_t max;
    const char *name;  // as the trace line names it
    const char *unit;
};

// The kernel takes keepalive idle times up to 32767 s; the flags are on or off.
constexpr option_row OPTION_ROWS[] = {
    {NL_OPT_CONNECT_TIMEOUT, INT32_MAX, "connect timeout", " ms"},
    {NL_OPT_REPLY_TIMEOUT, INT32_MAX, "reply timeout", " ms"},
    {NL_OPT_KEEPALIVE, 32767, "keepalive", " s"},
    {NL_OPT_ADDRESS_FAMILY, NL_AF_INET6, "address family", ""},
    {NL_OPT_BINARY, 1, "binary", ""},
};

const option_row *row_of(int16_t option) {
    for (const option_row &row : OPTION_ROWS)
        if (row.option == option) return &row;
    return nullptr;
}

// The address families are three values of their range, not all of it: 2, NL_AF_INET's value,
// must never be taken for IPv6.
bool value_valid(const option_row &row, int32_t value) {
    if (value < 0 || value > row.max) return false;
    return row.option != NL_OPT_ADDRESS_FAMILY || value <= NL_AF_ANY || value == NL_AF_INET6;
}

void store(int16_t option, int32_t value) {
    switch (option) {
        case NL_OPT_CONNECT_TIMEOUT:
            current.connect_timeout_ms = static_cast<uint32_t>(value);
            break;
        case NL_OPT_REPLY_TIMEOUT:
            current.reply_timeout_ms = static_cast<uint32_t>(value);
            break;
        case NL_OPT_KEEPALIVE:
            current.keepalive_s = static_cast<uint16_t>(value);
            break;
        case NL_OPT_ADDRESS_FAMILY:
            current.family = static_cast<uint8_t>(value);
            break;
        default:
            current.binary = static_cast<uint8_t>(value);
            break;
    }
}

}  // namespace

const session_options &session_options_now() {
    return current;
}

int16_t NL_SETSESSIONOPTION(int16_t option, int32_t value, int16_t *err) {
    const option_row *row = row_of(option);
    if (row == nullptr || !value_valid(*row, value)) {
        trace_printf(TRACE_ERROR, "SETSESSIONOPTION: bad option %d value %ld\r\n", option, value);
        store_error(err, NL_EINVAL);
        return -1;
    }
    store(option, value);
    trace_printf(TRACE_SESSION, "SETSESSIONOPTION: %s %ld%s\r\n", row->name, value, row->unit);
    return 0;
}

void session_options_reset_state() {
    current = session_options{};
}
