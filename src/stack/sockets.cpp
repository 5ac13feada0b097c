// The real stack's socket set-up calls: socket, bind, connect, listen, accept, getpeername, fcntl,
// setsockopt, close, over Linux IPv4 sockets.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "stack/real_stack_internal.h"
#include "stack/sockaddr.h"

namespace real_stack_detail {
namespace {

// The types the stack offers and the protocols each accepts (0 = the type's own).
struct socket_kind {
    int16_t type;
    int linux_type;
    int16_t protocol;
};
constexpr std::array<socket_kind, 2> socket_kinds{{
    {NL_SOCK_STREAM, SOCK_STREAM, NL_IPPROTO_TCP},
    {NL_SOCK_DGRAM, SOCK_DGRAM, NL_IPPROTO_UDP},
}};

// What an option's value is: on or off, a count or seconds as they are, or seconds that Linux
// takes in milliseconds.
enum class option_value { on_off, number, seconds_as_ms };

// The options the stack offers, in its own numbering and in Linux's.
struct socket_option {
    int16_t level;
    int16_t option;
    int linux_level;
    int linux_option;
    option_value value;
};
constexpr std::array<socket_option, 8> socket_options{{
    {STACK_SOL_SOCKET, STACK_SO_OOBINLINE, SOL_SOCKET, SO_OOBINLINE, option_value::on_off},
    {STACK_IPPROTO_TCP, STACK_TCP_NODELAY, IPPROTO_TCP, TCP_NODELAY, option_value::on_off},
    {STACK_IPPROTO_TCP, STACK_TCP_QUICKACK, IPPROTO_TCP, TCP_QUICKACK, option_value::on_off},
    {STACK_SOL_SOCKET, STACK_SO_KEEPALIVE, SOL_SOCKET, SO_KEEPALIVE, option_value::on_off},
    {STACK_IPPROTO_TCP, STACK_TCP_KEEPIDLE, IPPROTO_TCP, TCP_KEEPIDLE, option_value::number},
    {STACK_IPPROTO_TCP, STACK_TCP_KEEPINTVL, IPPROTO_TCP, TCP_KEEPINTVL, option_value::number},
    {STACK_IPPROTO_TCP, STACK_TCP_KEEPCNT, IPPROTO_TCP, TCP_KEEPCNT, option_value::number},
    {STACK_IPPROTO_TCP, STACK_TCP_USER_TIMEOUT, IPPROTO_TCP, TCP_USER_TIMEOUT,
     option_value::seconds_as_ms},
}};

int linux_value(option_value kind, int16_t value) {
    if (kind == option_value::on_off) return value != 0 ? 1 : 0;
    return kind == option_value::seconds_as_ms ? value * 1000 : value;
}

// A blocking connect interrupted by a signal goes on in the kernel: wait for it to finish.
int16_t finish_interrupted_connect(int fd) {
    pollfd p{fd, POLLOUT, 0};
    if (retry_eintr([&] { return ::poll(&p, 1, -1); }) < 0) return fail_errno();
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) return fail_errno();
    return err == 0 ? 0 : fail(bsd_error(err));
}

}  // namespace

int16_t op_socket(int16_t family, int16_t type, int16_t protocol) {
    if (family != NL_AF_INET) return fail(NL_EAFNOSUPPORT);
    const auto kind = std::find_if(socket_kinds.begin(), socket_kinds.end(),
                                   [&](const socket_kind &k) { return k.type == type; });
    if (kind == socket_kinds.end()) return fail(NL_ESOCKTNOSUPPORT);
    if (protocol != 0 && protocol != kind->protocol) return fail(NL_EPROTONOSUPPORT);
    if (!descriptor_free()) return fail(NL_EMFILE);
    const int fd = ::socket(AF_INET, kind->linux_type | SOCK_CLOEXEC, protocol);
    if (fd < 0) return fail_errno();
    return adopt(fd);
}

int16_t op_bind(int16_t s, const nl_sockaddr_in *addr, int16_t len) {
    const int fd = linux_fd(s);
    if (fd < 0) return fail(NL_EBADF);
    sockaddr_in sa{};
    if (const int16_t err = to_linux_address(addr, len, sa); err != 0) return fail(err);
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&sa), sizeof sa) < 0) return fail_errno();
    return 0;
}

int16_t op_connect(int16_t s, const nl_sockaddr_in *addr, int16_t len) {
    const int fd = linux_fd(s);
    if (fd < 0) return fail(NL_EBADF);
    sockaddr_in sa{};
    if (const int16_t err = to_linux_address(addr, len, sa); err != 0) return fail(err);
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&sa), sizeof sa) == 0) return 0;
    if (errno == EINTR) return finish_interrupted_connect(fd);
    return fail_errno();
}

int16_t op_listen(int16_t s, int16_t backlog) {
    const int fd = linux_fd(s);
    if (fd < 0) return fail(NL_EBADF);
    if (::listen(fd, backlog) < 0) return fail_errno();
    return 0;
}

// The accepted socket is blocking whatever the listening one is: the interface has no way to
// make a socket blocking again, so the caller decides.
int16_t op_accept(int16_t s, nl_sockaddr_in *addr, int16_t *len) {
    const int fd = linux_fd(s);
    if (fd < 0) return fail(NL_EBADF);
    if (addr != nullptr && len != nullptr && *len < 0) return fail(NL_EINVAL);
    // Leave the connection queued when there is no descriptor to give it.
    if (!descriptor_free()) return fail(NL_EMFILE);
    sockaddr_in peer{};
    socklen_t peer_len = sizeof peer;
    const int conn = retry_eintr([&] {
        return ::accept4(fd, reinterpret_cast<sockaddr *>(&peer), &peer_len, SOCK_CLOEXEC);
    });
    if (conn < 0) return fail_errno();
    const int16_t d = adopt(conn);
    if (d >= 0) fill_stack_address(addr, len, peer, peer_len);
    return d;
}

int16_t op_getpeername(int16_t s, nl_sockaddr_in *addr, int16_t *len) {
    const int fd = linux_fd(s);
    if (fd < 0) return fail(NL_EBADF);
    if (addr == nullptr || len == nullptr) return fail(NL_EFAULT);
    if (*len < 0) return fail(NL_EINVAL);
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &peer_len) < 0) {
        return fail_errno();
    }
    // The record holds IPv4 only: the peer of an IPv6 session has none.
    if (peer.ss_family != AF_INET) return fail(NL_EAFNOSUPPORT);
    fill_stack_address(addr, len, reinterpret_cast<const sockaddr_in &>(peer), peer_len);
    return 0;
}

int16_t op_fcntl(int16_t s, int16_t cmd, int16_t arg) {
    const int fd = linux_fd(s);
    if (fd < 0) return fail(NL_EBADF);
    if (cmd != STACK_F_SETFL || arg != STACK_O_NONBLOCK) return fail(NL_EINVAL);
    // FIONBIO sets O_NONBLOCK alone, as F_GETFL and F_SETFL would, in one call.
    int on = 1;
    if (::ioctl(fd, FIONBIO, &on) < 0) return fail_errno();
    return 0;
}

int16_t op_setsockopt(int16_t s, int16_t level, int16_t option, int16_t value) {
    const int fd = linux_fd(s);
    if (fd < 0) return fail(NL_EBADF);
    const auto found = std::find_if(
        socket_options.begin(), socket_options.end(),
        [&](const socket_option &o) { return o.level == level && o.option == option; });
    if (found == socket_options.end()) return fail(NL_ENOPROTOOPT);
    if (found->value != option_value::on_off && value < 0) return fail(NL_EINVAL);
    const int setting = linux_value(found->value, value);
    if (::setsockopt(fd, found->linux_level, found->linux_option, &setting, sizeof setting) < 0) {
        return fail_errno();
    }
    return 0;
}

int16_t op_close(int16_t s) {
    const int fd = release(s);
    if (fd < 0) return fail(NL_EBADF);
    // Linux frees the descriptor even when close reports EINTR, so that is no failure.
    if (::close(fd) < 0 && errno != EINTR) return fail_errno();
    return 0;
}

}  // namespace real_stack_detail
