// Session options from the command line, through NL_SETSESSIONOPTION.
#include "session_setup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <charconv>
#include <cmath>
#include <cstring>

#include "qnetlib.h"

namespace nltools {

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
        {NL_OPT_ADDRESS_FAMILY, settings.family == Family::Inet4 ? NL_AF_INET4 : NL_AF_ANY,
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

std::string first_inet6_address(const std::string &host) {
    addrinfo hints{};
    hints.ai_family = AF_INET6;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return "";
    char text[INET6_ADDRSTRLEN] = "";
    const auto *address = reinterpret_cast<const sockaddr_in6 *>(found->ai_addr);
    inet_ntop(AF_INET6, &address->sin6_addr, text, sizeof text);
    freeaddrinfo(found);
    return text;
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
