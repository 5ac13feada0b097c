// What the library in this build can do for the tools, found by trying it: a tool test of a
// capability the library lacks skips, saying which, instead of failing on the tool's account.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "qnetlib.h"

namespace tools_test {

// A session to a listener on [::1] with the address family option: the connect completes from
// the accept queue, nothing is accepted.
inline bool library_reaches_ipv6() {
    const int listener = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    socklen_t length = sizeof address;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&address), length) != 0 ||
        listen(listener, 4) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        if (listener >= 0) close(listener);
        return false;
    }
    const std::string ports = "0 " + std::to_string(ntohs(address.sin6_port));
    const nl_open_request request{0, nullptr, ports.c_str()};
    int16_t err = 0;
    NL_SETSESSIONOPTION(NL_OPT_ADDRESS_FAMILY, NL_AF_ANY, &err);
    const int16_t s = NL_OPENCOMS("::1", "", 0, &request, 0, &err);
    NL_SETSESSIONOPTION(NL_OPT_ADDRESS_FAMILY, NL_AF_INET4, &err);
    if (s >= 0) NL_CLOSESOCKET(s, &err);
    close(listener);
    return s >= 0;
}

}  // namespace tools_test
