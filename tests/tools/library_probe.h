// What the library in this build can do for the tools, found by trying it: a tool test of a
// capability the library lacks skips, saying which, instead of failing on the tool's account.
#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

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

// A loopback listener whose accept queue is full, so that the kernel drops new SYNs; `filled`
// receives the connections that fill it, for the caller to close with the listener. -1 when it
// cannot be made.
inline int full_listener(uint16_t &port, int (&filled)[2]) {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&address), length) != 0 ||
        listen(listener, 0) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        if (listener >= 0) close(listener);
        return -1;
    }
    port = ntohs(address.sin_port);
    // A backlog of 0 holds one connection; the second waits half-open, and later SYNs are
    // dropped.
    for (int &fd : filled) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return listener;
}

// A connect with a 200 ms limit to a listener that drops SYNs, in a child process: whether the
// opening ends within 3 s.
inline bool library_bounds_the_connect() {
    uint16_t port = 0;
    int filled[2] = {-1, -1};
    const int listener = full_listener(port, filled);
    if (listener < 0) return false;
    const std::string ports = "0 " + std::to_string(port);
    const pid_t child = fork();
    if (child == 0) {
        int16_t err = 0;
        NL_SETSESSIONOPTION(NL_OPT_CONNECT_TIMEOUT, 200, &err);
        const nl_open_request request{0, nullptr, ports.c_str()};
        NL_OPENCOMS("127.0.0.1", "", 0, &request, 0, &err);
        _exit(0);
    }
    bool ended = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (child > 0 && !ended && std::chrono::steady_clock::now() < deadline) {
        ended = waitpid(child, nullptr, WNOHANG) == child;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (child > 0 && !ended) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    for (int fd : filled)
        if (fd >= 0) close(fd);
    close(listener);
    return ended;
}

}  // namespace tools_test
