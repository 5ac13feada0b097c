// NL_SELECT over sixteen logical sockets, one ready, against poll over their Linux descriptors.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <array>

#include "qnetlib.h"
#include "sockets/slots.h"
#include "support/bench_library.h"

namespace {

constexpr int READY_SOCKET = 9;

// Sixteen connected logical sockets (NL_SOCKET and NL_CONNECT to a Linux listener), all slots in
// use; the peer of one has written a byte that nobody reads, so exactly that one is ready.
struct sixteen_sockets {
    std::array<int, SLOT_COUNT> peers{};
    std::array<pollfd, SLOT_COUNT> polled{};
    int listener = -1;

    bool open(benchmark::State &state) {
        bench::close_all_sockets();
        peers.fill(-1);
        uint16_t port = 0;
        listener = bench::raw_listener(port);
        if (listener < 0) return failed(state, "no listener");
        nl_sockaddr_in to{};
        to.sin_family = NL_AF_INET;
        to.sin_port = htons(port);
        to.sin_addr = htonl(INADDR_LOOPBACK);
        for (int i = 0; i < SLOT_COUNT; ++i) {
            int16_t err = 0;
            int16_t s = NL_SOCKET(NL_AF_INET, NL_SOCK_STREAM, NL_IPPROTO_TCP, &err);
            if (s != i || NL_CONNECT(s, &to, sizeof to, &err) != 0) {
                return failed(state, "NL_CONNECT failed");
            }
            peers[i] = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (peers[i] < 0) return failed(state, "accept failed");
            polled[i] = pollfd{bench::linux_fd(s), POLLIN, 0};
        }
        if (send(peers[READY_SOCKET], "r", 1, MSG_NOSIGNAL) != 1) return failed(state, "send");
        // Wait until the byte has arrived, so every call sees the same one socket ready.
        pollfd ready{polled[READY_SOCKET].fd, POLLIN, 0};
        if (poll(&ready, 1, 5000) != 1) return failed(state, "the byte never arrived");
        return true;
    }

    bool failed(benchmark::State &state, const char *what) {
        bench::fail(state, what);
        return false;
    }

    ~sixteen_sockets() {
        bench::close_all_sockets();
        for (int fd : peers)
            if (fd >= 0) close(fd);
        if (listener >= 0) close(listener);
    }
};

void select_ours(benchmark::State &state) {
    sixteen_sockets sockets;
    if (!sockets.open(state)) return;
    const nl_timeval no_wait{0, 0};
    for (auto _ : state) {
        nl_fd_set read_set{{0xffff, 0}};
        int16_t err = 0;
        int16_t n = NL_SELECT(SLOT_COUNT, &read_set, nullptr, nullptr, &no_wait, &err);
        if (n != 1 || read_set.fds_bits[0] != 1u << READY_SOCKET) {
            return bench::fail(state, "NL_SELECT did not find the one ready socket");
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void select_baseline(benchmark::State &state) {
    sixteen_sockets sockets;
    if (!sockets.open(state)) return;
    for (auto _ : state) {
        int n = poll(sockets.polled.data(), SLOT_COUNT, 0);
        if (n != 1 || (sockets.polled[READY_SOCKET].revents & POLLIN) == 0) {
            return bench::fail(state, "poll did not find the one ready socket");
        }
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(select_ours)->Name("select16/ours");
BENCHMARK(select_baseline)->Name("select16/baseline");
