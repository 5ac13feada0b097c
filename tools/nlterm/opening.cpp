// Port strings checked before connecting, service ports found as the library finds them, and
// the reserved-port test behind rlogin's failures.
#include "opening.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace nlterm {

namespace {

// Fills port only on success, so a caller's value survives a bad token. The whole token has to be
// used up: "23x" stops at the x and fails, and a leading plus sign or blank is not accepted. The
// caller sets the lower bound, 0 for a local port and 1 for a typed remote one.
bool parse_port(const std::string &token, long min, uint16_t &port) {
    long value = -1;
    const char *end = token.data() + token.size();
    const auto [stop, ec] = std::from_chars(token.data(), end, value);
    if (ec != std::errc() || stop != end || value < min || value > 65535) return false;
    port = static_cast<uint16_t>(value);
    return true;
}

bool all_digits(const std::string &token) {
    return !token.empty() && token.find_first_not_of("0123456789") == std::string::npos;
}

// Lines "name port/protocol aliases...", '#' to the line's end a comment; the first match wins.
bool port_from_file(const char *path, const std::string &name, uint16_t &port) {
    std::ifstream file(path);
    for (std::string line; std::getline(file, line);) {
        // Without a '#', find gives npos and substr keeps the whole line.
        std::istringstream fields(line.substr(0, line.find('#')));
        std::string service, port_proto;
        if (!(fields >> service >> port_proto)) continue;
        const size_t slash = port_proto.find('/');
        if (slash == std::string::npos || port_proto.substr(slash + 1) != "tcp") continue;
        bool match = service == name;
        for (std::string alias; !match && fields >> alias;)
            match = alias == name;
        if (match && parse_port(port_proto.substr(0, slash), 0, port)) return true;
    }
    return false;
}

// The file named by QNETLIB_SERVICES overrides the system's services for the names it lists. A
// name it lacks, or a file that cannot be opened, falls through to getservbyname.
bool lookup_service(const std::string &name, uint16_t &port) {
    const char *own = std::getenv("QNETLIB_SERVICES");
    if (own != nullptr && *own != '\0' && port_from_file(own, name, port)) return true;
    if (const servent *entry = getservbyname(name.c_str(), "tcp")) {
        // s_port is in network byte order.
        port = ntohs(static_cast<uint16_t>(entry->s_port));
        return true;
    }
    return false;
}

}  // namespace

bool check_port_string(const std::string &text, std::string &canonical, uint16_t &remote_port,
                       std::string &why) {
    std::istringstream in(text);
    std::vector<std::string> tokens;
    for (std::string token; in >> token;)
        tokens.push_back(token);
    if (tokens.size() != 2) {
        why = "it needs two parts, the local and the remote port (\"RESERVED 23\")";
        return false;
    }
    // The local port is parsed only to check its range; the caller gets it back as text in
    // canonical.
    uint16_t local = 0;
    if (strcasecmp(tokens[0].c_str(), "RESERVED") != 0 && !parse_port(tokens[0], 0, local)) {
        why = "the local port \"" + tokens[0] + "\" is neither RESERVED nor a number 0..65535";
        return false;
    }
    // Digits alone settle that it is a number, so "70000" is reported as out of range and not
    // looked up as a service name.
    if (all_digits(tokens[1])) {
        if (!parse_port(tokens[1], 1, remote_port)) {
            why = "the remote port " + tokens[1] + " is not within 1..65535";
            return false;
        }
    } else if (!lookup_service(tokens[1], remote_port)) {
        why = "the remote port \"" + tokens[1] + "\" is neither a number nor a known service";
        return false;
    }
    // The spelling is kept: "reserved   telnet" becomes "reserved telnet", while remote_port holds
    // the number found for it.
    canonical = tokens[0] + " " + tokens[1];
    return true;
}

bool may_bind_reserved_port() {
    // A port in use says nothing; a refusal says it all.
    for (uint16_t port = 1023; port >= 1000; --port) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        const int bound = bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address);
        // Saved before close, which may change errno.
        const int why = errno;
        close(fd);
        if (bound == 0) return true;
        if (why == EACCES || why == EPERM) return false;
    }
    // Reached when each of the 24 ports failed for some reason other than a refusal.
    return true;
}

}  // namespace nlterm
