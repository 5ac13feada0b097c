// Session options from the command line, through NL_SETSESSIONOPTION.
#include "session_setup.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "qnetlib.h"

namespace nltools {

// The option's value for each family, in the enum's order.
constexpr int32_t FAMILY_VALUES[] = {NL_AF_ANY, NL_AF_INET4, NL_AF_INET6};

bool apply_session_settings(const SessionSettings &settings, std::string &why) {
    auto limit_ms = static_cast<int32_t>(std::lround(settings.timeout_seconds * 1000));
    if (settings.timeout_seconds > 0 && limit_ms == 0) limit_ms = 1;  // a limit still
    const struct {
        int16_t option;
        int32_t value;
        const char *name;
    } rows[] = {
        {NL_OPT_CONNECT_TIMEOUT, limit_ms, "the connect time limit"},
        {NL_OPT_REPLY_TIMEOUT, limit_ms, "the reply time limit"},
        {NL_OPT_KEEPALIVE, settings.keepalive_seconds, "the keepalive"},
        {NL_OPT_ADDRESS_FAMILY, FAMILY_VALUES[static_cast<int>(settings.family)],
         "the address family"},
        {NL_OPT_BINARY, settings.binary ? 1 : 0, "8-bit data"},
    };
    for (const auto &row : rows) {
        // The library's own behaviour is what a value of 0 gives: nothing to set.
        if (row.value == 0) continue;
        int16_t err = 0;
        if (NL_SETSESSIONOPTION(row.option, row.value, &err) != 0) {
            why = std::string("the library refused ") + row.name + ": " + NL_STRERROR(err);
            return false;
        }
    }
    return true;
}

bool parse_keepalive(const char *text, int &seconds) {
    const char *end = text + std::strlen(text);
    int value = -1;
    const auto [stop, ec] = std::from_chars(text, end, value);
    if (ec != std::errc() || stop != end || value < 0 || value > 32767) return false;
    seconds = value;
    return true;
}

}  // namespace nltools
