// Benchmark support: the library started for measuring, and loopback sockets made with the NL_
// calls.
#pragma once

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace bench {

// Starts the library on a temporary profile directory whose TALVIX.INI sets DebugMask=0, so
// every figure is taken with the trace off; stop_library removes the directory.
void start_library();
void stop_library();

// A file of that name in the temporary profile directory: where benchmarks put their profiles.
std::string profile_path(const char *name);

// Marks the run as failed (the program exits non-zero) and skips the benchmark with the message.
void fail(benchmark::State &state, const char *what);
bool failed();

// The two CPUs of the two-thread benchmarks: the main thread (the reader, or the caller of the
// timed calls) runs on the first from start_library on, and a helper thread (a sender, a
// listener) on the second once it calls pin_helper_thread. Taken from $QNETLIB_BENCH_CPUS
// ("A,B"), else the first two CPUs the process may run on; -1 when there is no second CPU, and
// nothing is pinned.
int main_cpu();
int helper_cpu();
void pin_helper_thread();

// This thread's CPU time in nanoseconds.
double thread_cpu_ns();

// The Linux descriptor behind a logical socket, -1 when it has none.
int linux_fd(int16_t s);

// Closes every logical socket in use, so each benchmark starts from a free slot table.
void close_all_sockets();

// A connected TCP pair of logical sockets over loopback, made with NL_SOCKET, NL_BIND, NL_LISTEN,
// NL_CONNECT and NL_ACCEPT (the listener is closed again). Both ends are blocking.
struct nl_pair {
    int16_t client = -1;
    int16_t server = -1;
};
bool make_pair(nl_pair &pair);

// A Linux listening socket on 127.0.0.1 at a port the kernel picks (host order in port).
int raw_listener(uint16_t &port);

// A thread accepting on a raw_listener until stopped: each connection goes to serve, which owns
// the descriptor; idle runs before every wait of up to 100 ms for the next one.
class accept_loop {
  public:
    bool start(std::function<void(int fd)> serve, std::function<void()> idle = {});
    // Joins the thread and closes the listener; the destructor does it too.
    void stop();
    ~accept_loop() { stop(); }
    uint16_t port() const { return port_; }

  private:
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Reads whatever is waiting on a Linux descriptor without blocking; returns the bytes read.
long drain(int fd);

// Sets a zero linger on a Linux descriptor, so that its close sends a reset and leaves no port
// waiting in FIN_WAIT or TIME_WAIT.
void reset_on_close(int fd);

// Writes the telnet profile form's files in the profile directory: `profile` with a [telnet]
// section saying NetworkService=2, and a services file of the user's own, named by
// QNETLIB_SERVICES, that puts telnet on `port`.
void point_telnet_at(const char *profile, uint16_t port);

}  // namespace bench
