// Preloaded by the demo and the tools' tests: answers the services lookups named in
// $NLDEMO_SERVICES ("telnet=41234 login=41235") with those loopback ports, so that telnet and
// rlogin sessions reach the demo server on free ports without root. Every other lookup goes on
// to the system's services database.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netdb.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

// The port that $NLDEMO_SERVICES gives the service, or 0.
int override_port(const char *name) {
    const char *spec = std::getenv("NLDEMO_SERVICES");
    if (spec == nullptr || name == nullptr) return 0;
    std::string_view rest(spec);
    const std::string_view wanted(name);
    while (!rest.empty()) {
        const size_t end = std::min(rest.find(' '), rest.size());
        const std::string_view item = rest.substr(0, end);
        rest.remove_prefix(std::min(end + 1, rest.size()));
        const size_t equals = item.find('=');
        if (equals == std::string_view::npos || item.substr(0, equals) != wanted) continue;
        const std::string_view digits = item.substr(equals + 1);
        int port = 0;
        auto [end_digits, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
        if (ec == std::errc() && end_digits == digits.data() + digits.size() && port > 0 &&
            port < 65536) {
            return port;
        }
    }
    return 0;
}

// The entry in the caller's buffer: name, "tcp" and an empty alias list.
int fill(const char *name, int port, servent *entry, char *buf, size_t size, servent **result) {
    const size_t name_len = std::strlen(name) + 1;
    const auto misalign = reinterpret_cast<uintptr_t>(buf) % alignof(char *);
    const size_t pad = misalign == 0 ? 0 : alignof(char *) - misalign;
    const size_t need = pad + sizeof(char *) + name_len + 4;
    *result = nullptr;
    if (size < need) return ERANGE;
    buf += pad;
    auto **aliases = reinterpret_cast<char **>(buf);
    aliases[0] = nullptr;
    char *name_copy = buf + sizeof(char *);
    std::memcpy(name_copy, name, name_len);
    char *proto = name_copy + name_len;
    std::memcpy(proto, "tcp", 4);
    *entry =
        servent{name_copy, aliases, static_cast<int>(htons(static_cast<uint16_t>(port))), proto};
    *result = entry;
    return 0;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int getservbyname_r(
    const char *name, const char *proto, servent *entry, char *buf, size_t size, servent **result) {
    const int port = override_port(name);
    const bool tcp = proto == nullptr || std::strcmp(proto, "tcp") == 0;
    if (port != 0 && tcp) return fill(name, port, entry, buf, size, result);
    using lookup = int (*)(const char *, const char *, servent *, char *, size_t, servent **);
    static const auto next = reinterpret_cast<lookup>(dlsym(RTLD_NEXT, "getservbyname_r"));
    if (next == nullptr) {
        *result = nullptr;
        return ENOENT;
    }
    return next(name, proto, entry, buf, size, result);
}

extern "C" __attribute__((visibility("default"))) servent *getservbyname(const char *name,
                                                                         const char *proto) {
    static servent entry;
    static char buf[1024];
    servent *result = nullptr;
    getservbyname_r(name, proto, &entry, buf, sizeof buf, &result);
    return result;
}
