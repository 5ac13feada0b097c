// The stack's address record for 127.0.0.1, shared by the tests and the benchmarks.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>

#include "qnetlib.h"

namespace qtest {

// 127.0.0.1 at the port given in network order.
inline nl_sockaddr_in loopback_address(uint16_t port_network_order) {
    nl_sockaddr_in a{};
    a.sin_family = NL_AF_INET;
    a.sin_port = port_network_order;
    a.sin_addr = htonl(INADDR_LOOPBACK);
    return a;
}

}  // namespace qtest
