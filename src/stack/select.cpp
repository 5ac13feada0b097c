// The real stack's select: 16-bit descriptor words waited on with poll.
#include <poll.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <limits>
#include <optional>

#include "stack/real_stack_internal.h"

namespace real_stack_detail {
namespace {

constexpr int WORD_BITS = 16;

// Which poll results make a descriptor ready in each set; as Linux's own select counts them, an
// error is both readable and writable (a failed non-blocking connect shows up as writable).
constexpr std::array<short, 3> ready_events{
    POLLIN | POLLHUP | POLLERR,
    POLLOUT | POLLERR,
    POLLPRI,
};
constexpr std::array<short, 3> wanted_events{POLLIN, POLLOUT, POLLPRI};

using clock = std::chrono::steady_clock;

timespec to_timespec(clock::duration d) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

int ppoll_for(pollfd *fds, nfds_t n, clock::duration wait) {
    const timespec left = to_timespec(std::max(clock::duration::zero(), wait));
    return ::ppoll(fds, n, &left, nullptr);
}

// Waits until something is ready or the time-out passes, going on after signals. A time-out of
// whole milliseconds (zero above all: a look at the current state) goes to poll as it is; the
// clock is read only for a time-out that is not zero, so that a wait cut by a signal goes on for
// what is left.
int wait_ready(pollfd *fds, nfds_t n, std::optional<clock::duration> timeout) {
    if (!timeout) return retry_eintr([&] { return ::poll(fds, n, -1); });
    if (*timeout == clock::duration::zero()) return retry_eintr([&] { return ::poll(fds, n, 0); });
    const auto deadline = clock::now() + *timeout;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*timeout);
    int r = ms == *timeout && ms.count() <= std::numeric_limits<int>::max()
                ? ::poll(fds, n, static_cast<int>(ms.count()))
                : ppoll_for(fds, n, *timeout);
    while (r < 0 && errno == EINTR)
        r = ppoll_for(fds, n, deadline - clock::now());
    return r;
}

}  // namespace

int16_t op_select(int16_t nfds, uint16_t *readfds, uint16_t *writefds, uint16_t *exceptfds,
                  const nl_timeval *timeout) {
    if (nfds < 0) return fail(NL_EINVAL);
    std::optional<clock::duration> wait;
    if (timeout != nullptr) {
        if (timeout->tv_sec < 0 || timeout->tv_usec < 0) return fail(NL_EINVAL);
        wait = std::chrono::seconds(timeout->tv_sec) + std::chrono::microseconds(timeout->tv_usec);
    }

    const std::array<uint16_t *, 3> words{readfds, writefds, exceptfds};
    const int limit = nfds < WORD_BITS ? nfds : WORD_BITS;
    const auto in_range = static_cast<uint16_t>((1u << limit) - 1);
    std::array<uint16_t, 3> wanted{};
    for (size_t set = 0; set < words.size(); ++set) {
        wanted[set] = words[set] != nullptr ? (*words[set] & in_range) : 0;
    }

    // Only the first n entries are filled and read.
    std::array<pollfd, WORD_BITS> fds;
    std::array<int16_t, WORD_BITS> descriptor;
    nfds_t n = 0;
    for (int16_t d = 0; d < limit; ++d) {
        const uint16_t bit = static_cast<uint16_t>(1u << d);
        short events = 0;
        for (size_t set = 0; set < wanted.size(); ++set) {
            if (wanted[set] & bit) events |= wanted_events[set];
        }
        if (events == 0) continue;
        const int fd = linux_fd(d);
        if (fd < 0) return fail(NL_EBADF);
        fds[n] = pollfd{fd, events, 0};
        descriptor[n] = d;
        ++n;
    }

    if (wait_ready(fds.data(), n, wait) < 0) return fail_errno();

    std::array<uint16_t, 3> ready{};
    int16_t count = 0;
    for (nfds_t i = 0; i < n; ++i) {
        if (fds[i].revents & POLLNVAL) return fail(NL_EBADF);
        const uint16_t bit = static_cast<uint16_t>(1u << descriptor[i]);
        for (size_t set = 0; set < ready.size(); ++set) {
            if ((wanted[set] & bit) && (fds[i].revents & ready_events[set])) {
                ready[set] |= bit;
                ++count;
            }
        }
    }
    for (size_t set = 0; set < words.size(); ++set) {
        if (words[set] != nullptr) *words[set] = ready[set];
    }
    return count;
}

}  // namespace real_stack_detail
