// The socket stack the library runs on: one table of BSD-style operations with BSD error numbers.
// The real stack maps them onto Linux sockets, IPv4 and for sessions that ask for it IPv6; tests
// put a scripted stack in its place.
#pragma once

#include <cstdint>

#include "qnetlib.h"

// The stack's own host entry: it points straight at its one address.
struct stack_hostent {
    char *h_name;
    char **h_aliases;
    int16_t h_addrtype;
    int16_t h_length;
    char *h_addr;
};

// Only the port is read (network order).
struct stack_servent {
    char *s_name;
    char **s_aliases;
    uint16_t s_port;
    char *s_proto;
};

constexpr int16_t STACK_F_SETFL = 4;
constexpr int16_t STACK_MSG_OOB = 1;
// A receive that never waits, whatever the socket's mode.
constexpr int16_t STACK_MSG_DONTWAIT = 0x80;
constexpr int16_t STACK_O_NONBLOCK = 4;
constexpr int16_t STACK_MAX_DESCRIPTORS = 64;
// Socket options, in the stack's own (BSD) numbering. Most take an on/off value; the keepalive
// times are seconds and its count a number.
constexpr int16_t STACK_SOL_SOCKET = -1;  // 0xffff
constexpr int16_t STACK_SO_KEEPALIVE = 0x0008;
constexpr int16_t STACK_SO_OOBINLINE = 0x0100;
constexpr int16_t STACK_IPPROTO_TCP = 6;
constexpr int16_t STACK_TCP_NODELAY = 1;
constexpr int16_t STACK_TCP_KEEPIDLE = 0x0100;   // idle seconds before the first probe
constexpr int16_t STACK_TCP_KEEPINTVL = 0x0200;  // seconds between probes
constexpr int16_t STACK_TCP_KEEPCNT = 0x0400;    // unanswered probes that end the connection
// Seconds that sent data may stay unacknowledged before the connection fails (BSD has none: the
// number is Linux's, which counts milliseconds where a 16-bit value cannot hold long times).
constexpr int16_t STACK_TCP_USER_TIMEOUT = 18;
// Acknowledge what has arrived now instead of delaying it; the kernel drops back to delayed
// acknowledgements by itself, so it holds until the next read at most.
constexpr int16_t STACK_TCP_QUICKACK = 12;

// Sessions that reach IPv6 as well as IPv4 (the NL_AF_ANY option) name their addresses apart
// from the interface's 16-byte records, which hold IPv4 only.
constexpr int16_t STACK_AF_INET6 = 28;
// The longest numeric text of an address: an IPv6 one, '%' and an interface name (46 + 1 + 16).
constexpr int16_t STACK_ADDRESS_TEXT_SIZE = 64;
// The addresses of one host that an opening tries, at most.
constexpr int16_t STACK_RESOLVED_MAX = 8;

// One address of any family the stack reaches, with its port.
struct stack_address {
    int16_t family;     // NL_AF_INET or STACK_AF_INET6
    uint16_t port;      // network order
    uint8_t bytes[16];  // network order, the first 4 of them for NL_AF_INET; all 0: any address
    uint32_t scope_id;  // the zone of an IPv6 link-local address, else 0
    char text[STACK_ADDRESS_TEXT_SIZE];  // numeric form, as "::1" or "10.0.0.7"; "" when unset
};

struct stack_ops {
    int16_t (*accept)(int16_t s, nl_sockaddr_in *addr, int16_t *len);
    int16_t (*bind)(int16_t s, const nl_sockaddr_in *addr, int16_t len);
    int16_t (*connect)(int16_t s, const nl_sockaddr_in *addr, int16_t len);
    int16_t (*fcntl)(int16_t s, int16_t cmd, int16_t arg);
    int16_t (*error_number)();
    stack_hostent *(*gethostbyaddr)(const char *addr, int16_t len, int16_t type);
    stack_hostent *(*gethostbyname)(const char *name);
    int16_t (*gethostname)(char *buf, int16_t size);
    int16_t (*getpeername)(int16_t s, nl_sockaddr_in *addr, int16_t *len);
    stack_servent *(*getservbyname)(const char *name, const char *proto);
    uint16_t (*htons)(uint16_t v);
    uint32_t (*htonl)(uint32_t v);
    uint16_t (*ntohs)(uint16_t v);
    uint32_t (*ntohl)(uint32_t v);
    int16_t (*listen)(int16_t s, int16_t backlog);
    int16_t (*recv)(int16_t s, char *buf, int16_t len, int16_t flags);
    int16_t (*recvfrom)(int16_t s, char *buf, int16_t len, int16_t flags, nl_sockaddr_in *from,
                        int16_t *fromlen);
    // Bytes waiting to be read (of a datagram socket, a count no smaller), or -1 on failure.
    int32_t (*input_waiting)(int16_t s);
    // Sets are 16-bit words, bit d for descriptor d; the stack rewrites them to the ready ones.
    int16_t (*select)(int16_t nfds, uint16_t *readfds, uint16_t *writefds, uint16_t *exceptfds,
                      const nl_timeval *timeout);
    int16_t (*send)(int16_t s, const char *buf, int16_t len, int16_t flags);
    // broadcast: the datagram goes to the limited broadcast (255.255.255.255) at the record's
    // port, whatever address the record holds; otherwise to the record's address as it is.
    int16_t (*sendto)(int16_t s, const char *buf, int16_t len, int16_t flags,
                      const nl_sockaddr_in *to, int16_t tolen, bool broadcast);
    // 0, or -1 with ENOPROTOOPT for an option the stack does not offer. An on/off option is on
    // for any value but 0; a number or time below 0 is refused with EINVAL.
    int16_t (*setsockopt)(int16_t s, int16_t level, int16_t option, int16_t value);
    int16_t (*close)(int16_t s);
    int16_t (*presence_check)();  // -1: stack not usable
    int16_t (*socket)(int16_t family, int16_t type, int16_t protocol);
    // The system's descriptor behind s, for a caller's event loop; -1 when there is none. A
    // stack without system descriptors leaves it null.
    int (*system_descriptor)(int16_t s);
    // Any family, for the sessions' NL_AF_ANY and their connect limit. A stack without them leaves
    // them null: its sessions stay IPv4 and connect without a limit.
    // The addresses of a name (an IPv6 literal, also in brackets, or a name of IPv6 or IPv4
    // addresses) in the resolver's order, at most max of them: their count, or -1 with the
    // lookup's error number (NL_HOST_NOT_FOUND and its kind). Ports are left 0.
    int16_t (*resolve_any)(const char *name, stack_address *out, int16_t max);
    // A TCP stream socket of the family (NL_AF_INET or STACK_AF_INET6).
    int16_t (*stream_socket)(int16_t family);
    int16_t (*bind_address)(int16_t s, const stack_address *local);
    // Gives up after timeout_ms with ETIMEDOUT (0: waits as long as the system tries); the
    // socket is left in the mode it had, blocking or not, whatever the outcome.
    int16_t (*connect_address)(int16_t s, const stack_address *remote, uint32_t timeout_ms);
};

// The stack in use; the library calls it only through this pointer.
extern const stack_ops *sockdos;

const stack_ops *real_stack();
// Puts `ops` in place of the stack (nullptr puts the real stack back); returns the previous one.
const stack_ops *install_stack(const stack_ops *ops);

// Real stack only: the Linux descriptor behind a stack descriptor, -1 if none (tests, benchmarks).
int real_stack_linux_fd(int16_t s);
// Real stack only: descriptors currently open.
int16_t real_stack_open_count();
