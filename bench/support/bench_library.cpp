// Benchmark support: a temporary profile directory with the trace off, and loopback socket helpers.
#include "support/bench_library.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "frame/startup.h"
#include "frame/trace.h"
#include "qnetlib.h"
#include "sockets/slots.h"
#include "stack/stack.h"
#include "tests/support/loopback_address.h"

namespace bench {

namespace {

std::string profile_dir;
bool any_failure = false;
// Both stay -1 when nothing is pinned. The pinning code tests cpus[1] alone, so the two entries
// must be set or cleared together.
int cpus[2] = {-1, -1};

bool pin_this_thread(int cpu) {
    if (cpu < 0) return false;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

// The two CPUs as $QNETLIB_BENCH_CPUS names them, or the first two the process may use.
void choose_cpus() {
    // "6,7" gives CPUs 6 and 7. "6" or "6,6" ends the program here rather than falling back to the
    // automatic choice.
    if (const char *named = std::getenv("QNETLIB_BENCH_CPUS"); named != nullptr) {
        if (std::sscanf(named, "%d,%d", &cpus[0], &cpus[1]) == 2 && cpus[0] != cpus[1]) return;
        std::fprintf(stderr, "QNETLIB_BENCH_CPUS=%s: want two distinct CPUs, as \"6,7\"\n", named);
        std::exit(1);
    }
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
    int found = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && found < 2; ++cpu)
        if (CPU_ISSET(cpu, &allowed)) cpus[found++] = cpu;
    // A process allowed only CPU 3 arrives here with {3, -1}. Clearing both keeps a lone CPU from
    // looking like half a pair.
    if (found < 2) cpus[0] = cpus[1] = -1;
}

// The port comes back in network byte order, or 0 on failure. raw_listener converts it with ntohs,
// while make_pair puts it into a socket address as it is.
uint16_t local_port_of(int fd) {
    sockaddr_in a{};
    socklen_t length = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&a), &length) != 0) return 0;
    return a.sin_port;
}

}  // namespace

void start_library() {
    choose_cpus();
    // Threads created after this inherit the main thread's CPU, so a helper thread shares it until
    // it calls pin_helper_thread.
    if (cpus[1] >= 0 && !pin_this_thread(cpus[0])) {
        std::fprintf(stderr, "cannot run on CPU %d\n", cpus[0]);
        std::exit(1);
    }
    benchmark::AddCustomContext("qnetlib_cpus",
                                std::to_string(cpus[0]) + "," + std::to_string(cpus[1]));
    std::string pattern =
        (std::filesystem::temp_directory_path() / "qnetlib-bench-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so afterwards pattern holds the name of the
    // directory it created.
    if (mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    profile_dir = pattern;
    // The temporary stream is closed at the end of this statement, so the profile is on disk
    // before qnetlib_restart below. The environment must be set before that call too.
    std::ofstream(profile_dir + "/TALVIX.INI") << "[TALVIX]\r\nDebugMask=0\r\n";
    setenv("QNETLIB_WINDIR", profile_dir.c_str(), 1);
    unsetenv("QNETLIB_DRIVE_C");
    qnetlib_restart();
    if (trace_mask != 0) {
        std::fprintf(stderr, "the trace is on (mask %u): figures would not be comparable\n",
                     static_cast<unsigned>(trace_mask));
        std::exit(1);
    }
    benchmark::AddCustomContext("qnetlib_trace_mask", std::to_string(trace_mask));
}

int main_cpu() {
    return cpus[0];
}

int helper_cpu() {
    return cpus[1];
}

void pin_helper_thread() {
    if (cpus[1] >= 0 && !pin_this_thread(cpus[1])) {
        std::fprintf(stderr, "cannot run on CPU %d\n", cpus[1]);
        std::exit(1);
    }
}

double thread_cpu_ns() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

void stop_library() {
    // Sockets are closed while the profile directory still exists. The error code overload keeps a
    // failed removal from throwing at exit.
    close_all_sockets();
    std::error_code ignored;
    std::filesystem::remove_all(profile_dir, ignored);
}

std::string profile_path(const char *name) {
    return profile_dir + "/" + name;
}

// This only records the failure and returns; the caller must still leave the benchmark function
// itself. The flag is never cleared, so one failure decides the exit status of the whole run.
void fail(benchmark::State &state, const char *what) {
    any_failure = true;
    state.SkipWithError(what);
}

bool failed() {
    return any_failure;
}

int linux_fd(int16_t s) {
    // The range test comes first because s indexes slot_table.
    if (s < 0 || s >= SLOT_COUNT || (slot_table[s].flags & SLOT_IN_USE) == 0) return -1;
    return real_stack_linux_fd(slot_table[s].phys);
}

void close_all_sockets() {
    int16_t err = 0;
    for (int16_t s = 0; s < SLOT_COUNT; ++s) {
        if ((slot_table[s].flags & SLOT_IN_USE) != 0) NL_CLOSESOCKET(s, &err);
    }
}

// One thread can play both ends because the kernel completes the handshake from the listen queue,
// so NL_CONNECT returns before NL_ACCEPT is called. On failure, sockets already made keep their
// slots until close_all_sockets.
bool make_pair(nl_pair &pair) {
    int16_t err = 0;
    int16_t listener = NL_SOCKET(NL_AF_INET, NL_SOCK_STREAM, NL_IPPROTO_TCP, &err);
    nl_sockaddr_in any_port = qtest::loopback_address(0);
    if (listener < 0 || NL_BIND(listener, &any_port, sizeof any_port, &err) != 0 ||
        NL_LISTEN(listener, 1, &err) != 0) {
        return false;
    }
    nl_sockaddr_in server = qtest::loopback_address(local_port_of(linux_fd(listener)));
    pair.client = NL_SOCKET(NL_AF_INET, NL_SOCK_STREAM, NL_IPPROTO_TCP, &err);
    if (pair.client < 0 || NL_CONNECT(pair.client, &server, sizeof server, &err) != 0) {
        return false;
    }
    pair.server = NL_ACCEPT(listener, nullptr, nullptr, &err);
    NL_CLOSESOCKET(listener, &err);
    return pair.server >= 0;
}

int raw_listener(uint16_t &port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0 from the initialiser, which makes bind choose a free one; it is read
    // back below.
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 64) != 0) {
        close(fd);
        return -1;
    }
    port = ntohs(local_port_of(fd));
    return fd;
}

bool accept_loop::start(std::function<void(int fd)> serve, std::function<void()> idle) {
    listener_ = raw_listener(port_);
    if (listener_ < 0) return false;
    thread_ = std::thread([this, serve = std::move(serve), idle = std::move(idle)] {
        pin_helper_thread();
        while (!stop_) {
            if (idle) idle();
            pollfd p{listener_, POLLIN, 0};
            // The 100 ms limit bounds how long a stop request goes unseen while no connection
            // comes.
            if (poll(&p, 1, 100) != 1) continue;
            int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            // serve runs on this thread, so connections are handled one at a time and stop waits
            // for the current one.
            if (fd >= 0) serve(fd);
        }
    });
    return true;
}

void accept_loop::stop() {
    stop_ = true;
    // The join comes before the close, so the thread never polls a closed or reused descriptor. A
    // second call finds nothing to join or close.
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) close(listener_);
    listener_ = -1;
}

long drain(int fd) {
    char buffer[65536];
    long total = 0;
    for (;;) {
        ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        // An empty queue, an end of stream and an error all end the loop alike, so 0 means nothing
        // was read.
        if (n <= 0) return total;
        total += n;
    }
}

void reset_on_close(int fd) {
    linger reset{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
}

void point_telnet_at(const char *profile, uint16_t port) {
    std::ofstream(profile_path(profile)) << "[telnet]\r\nNetworkService=2\r\n";
    std::string services = profile_path("services");
    // The port is in host order: 2323 gives "telnet 2323/tcp". The variable set below outlasts
    // this call, so the caller has to unset it.
    std::ofstream(services) << "telnet " << port << "/tcp\n";
    setenv("QNETLIB_SERVICES", services.c_str(), 1);
}

}  // namespace bench
