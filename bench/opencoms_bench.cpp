// NL_OPENCOMS against the raw calls a program would make, open to the first byte of a loopback
// listener: the explicit-port form, and the telnet profile form with its services lookup.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstring>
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
    bool start() { return loop_.start(greet); }
    uint16_t port() const { return loop_.port(); }

  private:
    static void greet(int fd) {
        send(fd, "!", 1, MSG_NOSIGNAL);
        char rest[64];
        pollfd c{fd, POLLIN, 0};
        while (poll(&c, 1, 5000) == 1 && recv(fd, rest, sizeof rest, 0) > 0) {
        }
        close(fd);
    }

    bench::accept_loop loop_;
};

// Wall time for the benchmark's clock, and this thread's own CPU time beside it as the counter
// "cpu_ns": the wake-ups of the listener's thread show in the first only.
class iteration_clock {
  public:
    void start() {
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu_start_);
        wall_start_ = clock_type::now();
    }
    void stop(benchmark::State &state) {
        auto wall_end = clock_type::now();
        timespec cpu_end;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu_end);
        state.SetIterationTime(std::chrono::duration<double>(wall_end - wall_start_).count());
        cpu_ns_ += static_cast<double>(cpu_end.tv_sec - cpu_start_.tv_sec) * 1e9 +
                   static_cast<double>(cpu_end.tv_nsec - cpu_start_.tv_nsec);
    }
    void report(benchmark::State &state) const {
        state.counters["cpu_ns"] = benchmark::Counter(cpu_ns_, benchmark::Counter::kAvgIterations);
        state.SetItemsProcessed(state.iterations());
    }

  private:
    timespec cpu_start_{};
    clock_type::time_point wall_start_;
    double cpu_ns_ = 0;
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

const std::vector<uint16_t> &local_ports() {
    static const std::vector<uint16_t> ports = free_ports();
    return ports;
}

// The telnet profile form: a service profile saying NetworkService=2, and a services file of the
// user's own that puts telnet on the listener's port.
constexpr const char *kServiceProfile = "BENCHSVC.INI";

// Opens with the request, waits for the first byte (the session socket is non-blocking) and
// closes with a reset, untimed.
void run_ours(benchmark::State &state, uint16_t server_port, bool telnet_profile) {
    const std::vector<uint16_t> &ports = local_ports();
    iteration_clock clock;
    for (auto _ : state) {
        std::string port_pair =
            std::to_string(ports[next_port++ % ports.size()]) + " " + std::to_string(server_port);
        nl_open_request request = telnet_profile ? nl_open_request{0, kServiceProfile, "telnet"}
                                                 : nl_open_request{0, nullptr, port_pair.c_str()};
        int16_t err = 0;
        char byte = 0;
        clock.start();
        int16_t s = NL_OPENCOMS("127.0.0.1", "bench", 0, &request, 0, &err);
        if (s < 0) {
            static std::string why;
            why = "NL_OPENCOMS failed: " + std::to_string(s) + " error " + std::to_string(err);
            return bench::fail(state, why.c_str());
        }
        nl_fd_set read_set{};
        read_set.fds_bits[0] = static_cast<uint16_t>(1u << s);
        nl_timeval limit{5, 0};
        if (NL_SELECT(static_cast<int16_t>(s + 1), &read_set, nullptr, nullptr, &limit, &err) !=
                1 ||
            NL_RECV(s, &byte, 1, 0, &err) != 1) {
            return bench::fail(state, "no first byte");
        }
        clock.stop(state);
        bench::reset_on_close(bench::linux_fd(s));
        NL_CLOSESOCKET(s, &err);
    }
    clock.report(state);
}

// What the raw sequence does besides socket, bind, connect and recv.
enum class raw_extra {
    none,
    // the telnet service looked up in the system database, as a program opening telnet would
    service_lookup,
    // the system calls the library's contract adds: a statx of the alias list before the first
    // of the two resolutions (the second trusts it), TCP_NODELAY, the non-blocking switch, and a
    // poll for the first byte
    library_calls,
};

void run_baseline(benchmark::State &state, uint16_t server_port, raw_extra extra) {
    const std::vector<uint16_t> &ports = local_ports();
    const std::string alias_file = bench::profile_path("TALVIX.INI");
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(server_port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    iteration_clock clock;
    for (auto _ : state) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(ports[next_port++ % ports.size()]);
        char byte = 0;
        struct statx st;
        bool library_calls = extra == raw_extra::library_calls;
        clock.start();
        if (extra == raw_extra::service_lookup) {
            servent entry, *found = nullptr;
            char buffer[1024];
            if (getservbyname_r("telnet", "tcp", &entry, buffer, sizeof buffer, &found) != 0 ||
                found == nullptr) {
                return bench::fail(state, "no telnet in the services database");
            }
            benchmark::DoNotOptimize(found->s_port);
        }
        if (library_calls && statx(AT_FDCWD, alias_file.c_str(), 0, STATX_BASIC_STATS, &st) != 0) {
            return bench::fail(state, "no alias list to statx");
        }
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int non_blocking = 1;
        pollfd first_byte{fd, POLLIN, 0};
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 ||
            connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0 ||
            (library_calls &&
             (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &non_blocking, sizeof non_blocking) != 0 ||
              ioctl(fd, FIONBIO, &non_blocking) != 0 || poll(&first_byte, 1, 5000) != 1)) ||
            recv(fd, &byte, 1, 0) != 1) {
            static std::string why;
            why = std::string("raw open failed: ") + strerror(errno) + " port " +
                  std::to_string(ntohs(local.sin_port));
            if (fd >= 0) close(fd);
            return bench::fail(state, why.c_str());
        }
        clock.stop(state);
        bench::reset_on_close(fd);
        close(fd);
    }
    clock.report(state);
}

template <bool telnet_profile>
void opencoms_ours(benchmark::State &state) {
    bench::close_all_sockets();
    greeter server;
    if (!server.start() || local_ports().empty()) {
        return bench::fail(state, "no listener or no ports");
    }
    if (telnet_profile) bench::point_telnet_at(kServiceProfile, server.port());
    run_ours(state, server.port(), telnet_profile);
    // The services file is read for every port the stack looks up, the explicit form's too: it
    // must not outlive the rows that need it.
    if (telnet_profile) unsetenv("QNETLIB_SERVICES");
}

template <raw_extra extra>
void opencoms_baseline(benchmark::State &state) {
    greeter server;
    if (!server.start() || local_ports().empty()) {
        return bench::fail(state, "no listener or no ports");
    }
    run_baseline(state, server.port(), extra);
}

}  // namespace

BENCHMARK(opencoms_ours<false>)->Name("opencoms_explicit/ours")->UseManualTime();
BENCHMARK(opencoms_baseline<raw_extra::none>)->Name("opencoms_explicit/baseline")->UseManualTime();
BENCHMARK(opencoms_baseline<raw_extra::library_calls>)
    ->Name("opencoms_explicit/reference_same_calls")
    ->UseManualTime();
BENCHMARK(opencoms_ours<true>)->Name("opencoms_telnet/ours")->UseManualTime();
BENCHMARK(opencoms_baseline<raw_extra::service_lookup>)
    ->Name("opencoms_telnet/baseline")
    ->UseManualTime();
