// What the library in this build can do for the tools, found by trying it: a tool test of a
// capability the library lacks skips, saying which, instead of failing on the tool's account.
#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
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

// An rlogin opening (or, with `rexec`, a rexec) to a server that never gives its verdict, with
// a reply limit of 200 ms, in a child process: whether it ends within 3 s.
inline bool library_bounds_the_verdict_wait(const std::string &scratch_dir, bool rexec) {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&address), length) != 0 ||
        listen(listener, 4) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        if (listener >= 0) close(listener);
        return false;
    }
    const uint16_t port = ntohs(address.sin_port);
    const std::string profile = scratch_dir + "/probe.ini";
    std::ofstream(profile) << "[probe]\nNetworkService=1\nPort=" << port << "\n";
    const pid_t child = fork();
    if (child == 0) {
        int16_t err = 0;
        NL_SETSESSIONOPTION(NL_OPT_REPLY_TIMEOUT, 200, &err);
        const nl_open_request request{0, profile.c_str(), "probe"};
        char text[24] = "";
        if (rexec) {
            NL_REXEC("127.0.0.1", static_cast<int16_t>(port), "u", "p", "c", 1, text, 0);
        } else {
            NL_OPENCOMS("127.0.0.1", "u", 0, &request, 0, &err);
        }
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
    close(listener);
    return ended;
}

}  // namespace tools_test
