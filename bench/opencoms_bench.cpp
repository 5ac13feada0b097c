// NL_OPENCOMS, telnet with explicit ports, against a raw socket, bind and connect: open to the
// first byte of a loopback listener.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "qnetlib.h"
#include "support/bench_library.h"

namespace {

using clock_type = std::chrono::steady_clock;

// The listener: each connection gets one byte at once, then is read until the client goes.
class greeter {
  public:
    bool start() {
        listener_ = bench::raw_listener(port_);
        if (listener_ < 0) return false;
        thread_ = std::thread([this] { serve(); });
        return true;
    }
    ~greeter() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (listener_ >= 0) close(listener_);
    }
    uint16_t port() const { return port_; }

  private:
    void serve() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (poll(&p, 1, 100) != 1) continue;
            int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            send(fd, "!", 1, MSG_NOSIGNAL);
            char rest[64];
            pollfd c{fd, POLLIN, 0};
            while (poll(&c, 1, 5000) == 1 && recv(fd, rest, sizeof rest, 0) > 0) {
            }
            close(fd);
        }
    }

    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Local ports for the explicit binds, outside the kernel's ephemeral range and free when
// looked at. Both sides go round them from where the last run stopped, and close with a reset
// (untimed), so that no port is left waiting in FIN_WAIT or TIME_WAIT.
std::vector<uint16_t> free_ports() {
    std::vector<uint16_t> ports;
    for (uint16_t p = 21000; p < 23000 && ports.size() < 256; ++p) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(p);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) ports.push_back(p);
        close(fd);
    }
    return ports;
}

size_t next_port = 0;

void close_with_reset(int fd) {
    linger reset{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
}

const std::vector<uint16_t> &local_ports() {
    static const std::vector<uint16_t> ports = free_ports();
    return ports;
}

void opencoms_ours(benchmark::State &state) {
    bench::close_all_sockets();
    greeter server;
    const std::vector<uint16_t> &ports = local_ports();
    if (!server.start() || ports.empty()) return bench::fail(state, "no listener or no ports");
    for (auto _ : state) {
        std::string port_pair =
            std::to_string(ports[next_port++ % ports.size()]) + " " + std::to_string(server.port());
        nl_open_request request{0, nullptr, port_pair.c_str()};
        int16_t err = 0;
        char byte = 0;
        auto start = clock_type::now();
        int16_t s = NL_OPENCOMS("127.0.0.1", "bench", 0, &request, 0, &err);
        if (s < 0) {
            static std::string why;
            why = "NL_OPENCOMS failed: " + std::to_string(s) + " error " + std::to_string(err) +
                  " " + port_pair;
            return bench::fail(state, why.c_str());
        }
        // The session socket is non-blocking: wait for the byte with NL_SELECT.
        nl_fd_set read_set{};
        read_set.fds_bits[0] = static_cast<uint16_t>(1u << s);
        nl_timeval limit{5, 0};
        if (NL_SELECT(static_cast<int16_t>(s + 1), &read_set, nullptr, nullptr, &limit, &err) !=
                1 ||
            NL_RECV(s, &byte, 1, 0, &err) != 1) {
            return bench::fail(state, "no first byte");
        }
        auto end = clock_type::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        close_with_reset(bench::linux_fd(s));
        NL_CLOSESOCKET(s, &err);
    }
    state.SetItemsProcessed(state.iterations());
}

void opencoms_baseline(benchmark::State &state) {
    greeter server;
    const std::vector<uint16_t> &ports = local_ports();
    if (!server.start() || ports.empty()) return bench::fail(state, "no listener or no ports");
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(server.port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (auto _ : state) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(ports[next_port++ % ports.size()]);
        char byte = 0;
        auto start = clock_type::now();
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 ||
            connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0 ||
            recv(fd, &byte, 1, 0) != 1) {
            static std::string why;
            why = std::string("raw open failed: ") + strerror(errno) + " port " +
                  std::to_string(ntohs(local.sin_port));
            if (fd >= 0) close(fd);
            return bench::fail(state, why.c_str());
        }
        auto end = clock_type::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        close_with_reset(fd);
        close(fd);
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(opencoms_ours)->Name("opencoms/ours")->UseManualTime();
BENCHMARK(opencoms_baseline)->Name("opencoms/baseline")->UseManualTime();
