// Host and port from the tools' target forms, checked before the library sees them.
#include "target.h"

#include <charconv>

namespace nltools {

namespace {

bool all_digits(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

bool split_target(std::string_view target, std::string &host, std::string &port, std::string &why) {
    host.clear();
    port.clear();
    if (!target.empty() && target.front() == '[') {
        const size_t close = target.find(']');
        if (close == std::string_view::npos) {
            why = "the address " + std::string(target) + " has no closing ]";
            return false;
        }
        host = target.substr(1, close - 1);
        const std::string_view rest = target.substr(close + 1);
        if (!rest.empty() && (rest.front() != ':' || rest.size() == 1)) {
            why = "after ] comes :PORT, not \"" + std::string(rest) + "\"";
            return false;
        }
        if (!rest.empty()) port = rest.substr(1);
    } else if (const size_t colon = target.find(':');
               colon != std::string_view::npos &&
               target.find(':', colon + 1) == std::string::npos) {
        host = target.substr(0, colon);
        port = target.substr(colon + 1);
        if (port.empty()) {
            why = "no port after the colon of " + std::string(target);
            return false;
        }
    } else {
        host = target;  // a name, an IPv4 address, or an IPv6 address without a port
    }
    if (host.empty()) {
        why = "no host in " + std::string(target);
        return false;
    }
    return port.empty() || valid_port(port, why);
}

bool valid_port(std::string_view port, std::string &why) {
    if (all_digits(port)) {
        if (port_number(port) != 0) return true;
        why = "the port " + std::string(port) + " is not within 1..65535";
        return false;
    }
    const bool name = !port.empty() && port.size() < 64 &&
                      port.find_first_not_of(
                          "abcdefghijklmnopqrstuvwxyz"
                          "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.") == std::string_view::npos;
    if (!name)
        why = "the port \"" + std::string(port) + "\" is neither a number nor a service name";
    return name;
}

unsigned port_number(std::string_view port) {
    unsigned value = 0;
    const char *end = port.data() + port.size();
    const auto [stop, ec] = std::from_chars(port.data(), end, value);
    return ec == std::errc() && stop == end && value <= 65535 ? value : 0;
}

}  // namespace nltools
