// IPv6 loopback plumbing for the tests of IPv6 sessions: listeners on ::1 and a port nobody uses.
#pragma once

#include <cstdint>
#include <string>

namespace qtest {

// A raw TCP listener on [::1] (IPv6 only), close-on-exec, at `port` (host order) or, when it is
// 0, at a port the kernel picks, written back to `port`. -1 when any step fails (the port is
// taken, the machine has no IPv6); nothing is left open then.
int listen_on_ipv6_loopback(int backlog, uint16_t &port);

// A port on which nothing listens on [::1]: picked by the kernel, then let go (host order).
uint16_t closed_ipv6_port();

// The peer port (host order) of an accepted connection of either family; 0 when unknown.
uint16_t peer_port_of(int fd);

// The first address of `name` in the resolver's order, as its numeric text; "" when none.
std::string first_address(const char *name);

}  // namespace qtest
