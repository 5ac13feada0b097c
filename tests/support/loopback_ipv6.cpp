// IPv6 loopback plumbing for the tests: listeners on ::1, unused ports, peer ports.
#include "support/loopback_ipv6.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qtest {

// The bound address is read back into the same record that was passed to bind, so a port of 0
// comes out as the one the kernel chose.
int listen_on_ipv6_loopback(int backlog, uint16_t &port) {
    const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int on = 1;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(port);
    socklen_t length = sizeof a;
    // IPV6_V6ONLY must be set before bind. The chain stops at the first failing call, so one close
    // covers them all, and port keeps the caller's value on failure.
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0 ||
        bind(fd, reinterpret_cast<sockaddr *>(&a), length) != 0 || listen(fd, backlog) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &length) != 0) {
        close(fd);
        return -1;
    }
    port = ntohs(a.sin6_port);
    return fd;
}

// Gives 0 when no listener could be opened. The port is not reserved after the close, so another
// process may still take it.
uint16_t closed_ipv6_port() {
    uint16_t port = 0;
    const int fd = listen_on_ipv6_loopback(1, port);
    if (fd >= 0) close(fd);
    return port;
}

uint16_t peer_port_of(int fd) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &length) != 0) return 0;
    if (peer.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6 &>(peer).sin6_port);
    if (peer.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in &>(peer).sin_port);
    return 0;
}

std::string first_address(const char *name) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type the resolver may list each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &found) != 0) return "";
    // Stays empty if getnameinfo fails, so that failure also gives "".
    char text[NI_MAXHOST] = "";
    getnameinfo(found->ai_addr, found->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST);
    freeaddrinfo(found);
    return text;
}

}  // namespace qtest
