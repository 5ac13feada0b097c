// The user's own services file ($QNETLIB_SERVICES), read before the system database: it lets a
// program reach servers on ports of its choosing without root (the demo, tests, private setups).
#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "stack/real_stack_internal.h"

namespace real_stack_detail {
namespace {

struct file_service_storage {
    std::array<char, 64> name{};
    std::array<char, 16> proto{};
    std::array<char *, 1> aliases{};
    stack_servent entry{};
};
file_service_storage file_service;

bool equal(const std::string &a, const char *b) {
    return a.size() < 64 && a == b;
}

void copy_to(auto &to, const std::string &from) {
    const size_t n = std::min(from.size(), to.size() - 1);
    std::memcpy(to.data(), from.data(), n);
    to[n] = '\0';
}

}  // namespace

// Lines as in /etc/services: "name port/protocol [aliases...]", '#' starts a comment. The first
// line whose name or alias matches, with the protocol when one is asked for, wins.
stack_servent *lookup_service_file(const char *name, const char *proto) {
    const char *path = std::getenv("QNETLIB_SERVICES");
    if (path == nullptr || path[0] == '\0') return nullptr;
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) {
        line = line.substr(0, line.find('#'));
        std::istringstream fields(line);
        std::string service, port_proto;
        if (!(fields >> service >> port_proto)) continue;
        const size_t slash = port_proto.find('/');
        if (slash == std::string::npos) continue;
        const std::string line_proto = port_proto.substr(slash + 1);
        char *end = nullptr;
        const long port = std::strtol(port_proto.c_str(), &end, 10);
        if (end != port_proto.c_str() + slash || port < 0 || port > 65535) continue;
        if (proto != nullptr && !equal(line_proto, proto)) continue;
        bool match = equal(service, name);
        for (std::string alias; !match && fields >> alias;)
            match = equal(alias, name);
        if (!match) continue;
        copy_to(file_service.name, service);
        copy_to(file_service.proto, line_proto);
        const uint16_t network_port = htons(static_cast<uint16_t>(port));
        file_service.entry = stack_servent{file_service.name.data(), file_service.aliases.data(),
                                           network_port, file_service.proto.data()};
        return &file_service.entry;
    }
    return nullptr;
}

}  // namespace real_stack_detail
