// The real stack's data calls: recv, recvfrom, send, sendto, with BSD flags and 16-bit lengths,
// and the count of bytes waiting.
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "stack/real_stack_internal.h"
#include "stack/sockaddr.h"

namespace real_stack_detail {
namespace {

// The flags of the classic BSD calls; any other bit is refused.
constexpr std::array<std::pair<int16_t, int>, 4> message_flags{{
    {0x1, MSG_OOB},
    {0x2, MSG_PEEK},
    {0x4, MSG_DONTROUTE},
    {STACK_MSG_DONTWAIT, MSG_DONTWAIT},
}};

// Linux flags for the BSD ones, or -1 when a bit has no meaning here.
int linux_flags(int16_t flags) {
    int out = 0;
    auto left = static_cast<uint16_t>(flags);
    for (const auto &[bsd, linux_flag] : message_flags) {
        if (left & bsd) {
            out |= linux_flag;
            left &= static_cast<uint16_t>(~bsd);
        }
    }
    return left == 0 ? out : -1;
}

// What every data call checks first: an open descriptor, a length, known flags.
int16_t check(int16_t s, int16_t len, int16_t flags, int &fd, int &lflags) {
    fd = linux_fd(s);
    if (fd < 0) return NL_EBADF;
    if (len < 0) return NL_EINVAL;
    lflags = linux_flags(flags);
    if (lflags < 0) return NL_EOPNOTSUPP;
    return 0;
}

int16_t result_of(ssize_t n) {
    return n < 0 ? fail_errno() : static_cast<int16_t>(n);
}

bool is_datagram(int fd) {
    int type = 0;
    socklen_t length = sizeof type;
    return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_DGRAM;
}

// Linux refuses a broadcast destination unless the socket allows it, so the limited broadcast
// turns that on first. 0 on success, else the failure's number.
int16_t to_limited_broadcast(int fd, sockaddr_in &sa) {
    const int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) return bsd_error(errno);
    sa.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    return 0;
}

}  // namespace

int16_t op_recv(int16_t s, char *buf, int16_t len, int16_t flags) {
    int fd = -1, lflags = 0;
    if (const int16_t err = check(s, len, flags, fd, lflags); err != 0) return fail(err);
    return result_of(retry_eintr([&] { return ::recv(fd, buf, len, lflags); }));
}

int16_t op_recvfrom(int16_t s, char *buf, int16_t len, int16_t flags, nl_sockaddr_in *from,
                    int16_t *fromlen) {
    int fd = -1, lflags = 0;
    if (const int16_t err = check(s, len, flags, fd, lflags); err != 0) return fail(err);
    if (from != nullptr && fromlen != nullptr && *fromlen < 0) return fail(NL_EINVAL);
    sockaddr_in peer{};
    socklen_t peer_len = sizeof peer;
    const ssize_t n = retry_eintr([&] {
        return ::recvfrom(fd, buf, len, lflags, reinterpret_cast<sockaddr *>(&peer), &peer_len);
    });
    if (n < 0) return fail_errno();
    fill_stack_address(from, fromlen, peer, peer_len);
    return static_cast<int16_t>(n);
}

// A stream's count is exact. Of a datagram socket Linux counts the next datagram only, so the
// memory its queue holds stands in there: never less than the bytes of all its datagrams.
int32_t op_input_waiting(int16_t s) {
    const int fd = linux_fd(s);
    if (fd < 0) return fail(NL_EBADF);
    if (is_datagram(fd)) {
        uint32_t memory[SK_MEMINFO_VARS] = {};
        socklen_t length = sizeof memory;
        if (::getsockopt(fd, SOL_SOCKET, SO_MEMINFO, memory, &length) < 0) return fail_errno();
        return static_cast<int32_t>(std::min<uint32_t>(memory[SK_MEMINFO_RMEM_ALLOC], INT32_MAX));
    }
    int waiting = 0;
    if (::ioctl(fd, FIONREAD, &waiting) < 0) return fail_errno();
    return waiting;
}

// A peer that has gone away gives EPIPE, never a signal that would end the caller.
int16_t op_send(int16_t s, const char *buf, int16_t len, int16_t flags) {
    int fd = -1, lflags = 0;
    if (const int16_t err = check(s, len, flags, fd, lflags); err != 0) return fail(err);
    return result_of(retry_eintr([&] { return ::send(fd, buf, len, lflags | MSG_NOSIGNAL); }));
}

// Without a destination record this is a send on a connected socket, as in BSD.
int16_t op_sendto(int16_t s, const char *buf, int16_t len, int16_t flags, const nl_sockaddr_in *to,
                  int16_t tolen, bool broadcast) {
    if (to == nullptr) return op_send(s, buf, len, flags);
    int fd = -1, lflags = 0;
    if (const int16_t err = check(s, len, flags, fd, lflags); err != 0) return fail(err);
    sockaddr_in sa{};
    if (const int16_t err = to_linux_address(to, tolen, sa); err != 0) return fail(err);
    if (broadcast) {
        if (const int16_t err = to_limited_broadcast(fd, sa); err != 0) return fail(err);
    }
    return result_of(retry_eintr([&] {
        return ::sendto(fd, buf, len, lflags | MSG_NOSIGNAL,
                        reinterpret_cast<const sockaddr *>(&sa), sizeof sa);
    }));
}

}  // namespace real_stack_detail
