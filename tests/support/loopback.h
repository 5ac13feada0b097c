// Loopback plumbing for the tests on the real stack: raw listeners, a port nobody listens on, the
// local port of a logical socket, and a count of the process's open descriptors.
#pragma once

#include <cstdint>

namespace qtest {

// A raw TCP listener on 127.0.0.1 at a port the kernel picks, opened close-on-exec with the
// extra socket flags given (SOCK_NONBLOCK). Its port goes to `port` (host order). -1 when any
// step fails; nothing is left open then.
int listen_on_loopback(int backlog, uint16_t &port, int socket_flags = 0);

// A loopback port on which nothing listens: picked by the kernel, then let go (host order).
uint16_t closed_port();

// The local port of a logical socket on the real stack, in network order (the interface has no
// getsockname); 0 when it has none.
uint16_t local_port(int16_t s);

// Descriptors the process holds open now (the directory listing's own included).
int open_file_descriptors();

}  // namespace qtest
