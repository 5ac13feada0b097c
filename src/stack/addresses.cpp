// The real stack's calls on addresses of any family: IPv6 and IPv4 lookups in the resolver's
// order, stream sockets of either family, their bind, and a connect within a time limit.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
// netdb.h defines h_addr as a macro, which would rename the field of the stack's host entry.
#undef h_addr

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cstring>
#include <string_view>

#include "stack/real_stack_internal.h"

namespace real_stack_detail {
namespace {

using clock = std::chrono::steady_clock;

struct family_row {
    int16_t family;
    int linux_family;
};
constexpr std::array<family_row, 2> families{{
    {NL_AF_INET, AF_INET},
    {STACK_AF_INET6, AF_INET6},
}};

int linux_family(int16_t family) {
    for (const family_row &row : families)
        if (row.family == family) return row.linux_family;
    return AF_UNSPEC;
}

// The Linux address of a stack address: its length, 0 for a family the stack does not know.
socklen_t to_linux(const stack_address &a, sockaddr_storage &out) {
    out = sockaddr_storage{};
    if (a.family == NL_AF_INET) {
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = a.port;
        std::memcpy(&sin.sin_addr, a.bytes, sizeof sin.sin_addr);
        std::memcpy(&out, &sin, sizeof sin);
        return sizeof sin;
    }
    if (a.family == STACK_AF_INET6) {
        sockaddr_in6 sin6{};
        sin6.sin6_family = AF_INET6;
        sin6.sin6_port = a.port;
        std::memcpy(&sin6.sin6_addr, a.bytes, sizeof sin6.sin6_addr);
        sin6.sin6_scope_id = a.scope_id;
        std::memcpy(&out, &sin6, sizeof sin6);
        return sizeof sin6;
    }
    return 0;
}

// One resolver answer as a stack address with its numeric text; false for another family.
bool from_linux(const sockaddr *sa, socklen_t len, stack_address &out) {
    out = stack_address{};
    if (sa->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
        sockaddr_in sin{};
        std::memcpy(&sin, sa, sizeof sin);
        out.family = NL_AF_INET;
        std::memcpy(out.bytes, &sin.sin_addr, sizeof sin.sin_addr);
    } else if (sa->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
        sockaddr_in6 sin6{};
        std::memcpy(&sin6, sa, sizeof sin6);
        out.family = STACK_AF_INET6;
        std::memcpy(out.bytes, &sin6.sin6_addr, sizeof sin6.sin6_addr);
        out.scope_id = sin6.sin6_scope_id;
    } else {
        return false;
    }
    if (::getnameinfo(sa, len, out.text, sizeof out.text, nullptr, 0, NI_NUMERICHOST) != 0) {
        out.text[0] = '\0';
    }
    return true;
}

// "[2001:db8::7]" names the address inside; only a numeric address may stand in brackets.
bool bracketed(std::string_view name) {
    return name.size() >= 2 && name.front() == '[' && name.back() == ']';
}

int ms_until(clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
    return static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX));
}

// Waits for a connect begun on the non-blocking fd, at most timeout_ms (0: without end).
int16_t connect_and_wait(int fd, const sockaddr_storage &sa, socklen_t len, uint32_t timeout_ms) {
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&sa), len) == 0) return 0;
    if (errno != EINPROGRESS) return fail_errno();
    const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const int wait = timeout_ms != 0 ? ms_until(deadline) : -1;
        if (wait == 0) return fail(NL_ETIMEDOUT);
        pollfd p{fd, POLLOUT, 0};
        const int ready = ::poll(&p, 1, wait);
        if (ready > 0) break;
        if (ready == 0) return fail(NL_ETIMEDOUT);
        if (errno != EINTR) return fail_errno();
    }
    int err = 0;
    socklen_t err_len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) < 0) return fail_errno();
    return err == 0 ? 0 : fail(bsd_error(err));
}

}  // namespace

int16_t op_resolve_any(const char *name, stack_address *out, int16_t max) {
    if (out == nullptr || max <= 0) return fail(NL_EINVAL);
    std::string_view text = name != nullptr ? name : "";
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    // No AI_ADDRCONFIG: it would hide ::1 on a machine whose only IPv6 address is the loopback's.
    if (bracketed(text)) {
        text = text.substr(1, text.size() - 2);
        hints.ai_flags = AI_NUMERICHOST;
    }
    std::array<char, NI_MAXHOST> host{};
    if (text.empty() || text.size() >= host.size()) return fail(host_lookup_error(EAI_NONAME));
    std::memcpy(host.data(), text.data(), text.size());
    // The IPv4 forms that the library's parser reads by its own rules name no host here either.
    in_addr quad{};
    if (::inet_pton(AF_INET, host.data(), &quad) != 1 && numeric_form(text)) {
        return fail(host_lookup_error(EAI_NONAME));
    }
    addrinfo *found = nullptr;
    if (const int eai = ::getaddrinfo(host.data(), nullptr, &hints, &found); eai != 0) {
        return fail(host_lookup_error(eai));
    }
    int16_t n = 0;
    for (const addrinfo *a = found; a != nullptr && n < max; a = a->ai_next) {
        if (from_linux(a->ai_addr, a->ai_addrlen, out[n])) ++n;
    }
    ::freeaddrinfo(found);
    return n > 0 ? n : fail(NL_NO_DATA);
}

int16_t op_stream_socket(int16_t family) {
    const int linux_af = linux_family(family);
    if (linux_af == AF_UNSPEC) return fail(NL_EAFNOSUPPORT);
    if (!descriptor_free()) return fail(NL_EMFILE);
    const int fd = ::socket(linux_af, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return fail_errno();
    // An IPv6 session's port is its own: a dual-stack socket's bind would hold the IPv4 port too.
    const int on = 1;
    if (linux_af == AF_INET6 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) < 0) {
        const int error = errno;
        ::close(fd);
        return fail(bsd_error(error));
    }
    return adopt(fd);
}

int16_t op_bind_address(int16_t s, const stack_address *local) {
    const int fd = linux_fd(s);
    if (fd < 0) return fail(NL_EBADF);
    if (local == nullptr) return fail(NL_EFAULT);
    sockaddr_storage sa{};
    const socklen_t len = to_linux(*local, sa);
    if (len == 0) return fail(NL_EAFNOSUPPORT);
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&sa), len) < 0) return fail_errno();
    return 0;
}

// Non-blocking for the wait only: the caller gets the socket in the mode a plain connect leaves.
int16_t op_connect_address(int16_t s, const stack_address *remote, uint32_t timeout_ms) {
    const int fd = linux_fd(s);
    if (fd < 0) return fail(NL_EBADF);
    if (remote == nullptr) return fail(NL_EFAULT);
    sockaddr_storage sa{};
    const socklen_t len = to_linux(*remote, sa);
    if (len == 0) return fail(NL_EAFNOSUPPORT);
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return fail_errno();
    const int16_t result = connect_and_wait(fd, sa, len, timeout_ms);
    if (::fcntl(fd, F_SETFL, flags) < 0 && result == 0) return fail_errno();
    return result;
}

}  // namespace real_stack_detail
