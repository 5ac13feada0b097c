// NL_READSOCKET on a telnet session against a plain recv of the same stream, both fed over
// loopback by a sender thread that writes as fast as the connection takes it. Reader and sender
// run on two fixed CPUs, the same for both, and the reader's CPU time per byte is reported beside
// the throughput: with the threads free to move, the rate measured the scheduler.
#include <sys/socket.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "qnetlib.h"
#include "telnet/telnet.h"
#include "sessions/sessions.h"
#include "sockets/slots.h"
#include "support/bench_library.h"

namespace {

constexpr int16_t LARGEST_READ = 32767;  // the largest count a 16-bit read can give
constexpr size_t WIRE_SIZE = 256 * 1024;

// The stream on the wire, sent again and again, and the data a telnet reader must get from it:
// terminal text with a three-byte negotiation command every `spacing` bytes (none for 0). The
// commands are requests the filter answers once per connection, so after the first round the
// reader sends nothing.
struct session_stream {
    std::vector<char> wire;
    std::vector<char> data;  // one round of the data and, after it, enough of the next round
    size_t data_round = 0;   // data bytes per round of the wire

    explicit session_stream(size_t spacing) : wire(WIRE_SIZE) {
        static const char line[] =
            "drwxr-xr-x  2 guest users 4096 Jan  3 10:00 projects\r\n-rw-r--r--  1 guest users "
            "1187 Jan  3 09:58 notes.txt\r\n";
        static const unsigned char commands[][2] = {
            {TELNET_DO, TELOPT_ECHO},   {TELNET_WILL, TELOPT_SGA}, {TELNET_DONT, TELOPT_TERMTYPE},
            {TELNET_WONT, TELOPT_ECHO}, {TELNET_DO, TELOPT_SGA},
        };
        std::vector<char> one_round;
        size_t text = 0;
        for (size_t i = 0, n = 0; i < WIRE_SIZE;) {
            if (spacing != 0 && i % spacing == spacing - 3 && i + 3 <= WIRE_SIZE) {
                wire[i++] = static_cast<char>(TELNET_IAC);
                wire[i++] = static_cast<char>(commands[n % 5][0]);
                wire[i++] = static_cast<char>(commands[n % 5][1]);
                ++n;
                continue;
            }
            wire[i] = line[text++ % (sizeof line - 1)];
            one_round.push_back(wire[i++]);
        }
        data_round = one_round.size();
        data = one_round;
        while (data.size() < data_round + LARGEST_READ)
            data.insert(data.end(), one_round.begin(), one_round.end());
    }
};

const session_stream &stream_for(size_t spacing) {
    static const session_stream none(0), one_percent(300), ten_percent(30), each_piece(64);
    switch (spacing) {
        case 0:
            return none;
        case 300:
            return one_percent;
        case 64:
            return each_piece;
        default:
            return ten_percent;
    }
}

// The sending end of a loopback pair, written from its own thread until the reader stops it.
class sender {
  public:
    sender(int fd, const std::vector<char> &wire) : fd_(fd) {
        thread_ = std::thread([this, &wire] {
            bench::pin_helper_thread();
            while (!stop_) {
                for (size_t at = 0; at < wire.size() && !stop_;) {
                    ssize_t n = send(fd_, wire.data() + at, wire.size() - at, MSG_NOSIGNAL);
                    if (n <= 0) return;
                    at += static_cast<size_t>(n);
                }
            }
        });
    }
    ~sender() {
        stop_ = true;
        shutdown(fd_, SHUT_RDWR);  // wakes a send waiting for room
        thread_.join();
    }

  private:
    int fd_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Checks what a read gave against the stream at `at` (an offset into its period); false when
// the bytes differ. Both readers compare all they get, so neither can skip any work.
bool matches(const std::vector<char> &expected, size_t period, size_t &at, const char *got,
             size_t n) {
    if (std::memcmp(expected.data() + at, got, n) != 0) return false;
    at = (at + n) % period;
    return true;
}

// The rate in bytes of the wire, and the reader's own CPU time per such byte.
void report(benchmark::State &state, double wire_bytes, double cpu_ns) {
    state.SetBytesProcessed(static_cast<int64_t>(wire_bytes));
    state.counters["cpu_ns_per_byte"] = wire_bytes > 0 ? cpu_ns / wire_bytes : 0;
}

// Ours: the client end marked as a telnet session, read with NL_READSOCKET. The throughput is
// given in bytes of the wire, like the baseline's: data bytes times the wire's bytes per data
// byte.
void session_ours(benchmark::State &state) {
    const session_stream &stream = stream_for(static_cast<size_t>(state.range(0)));
    const auto read_size = static_cast<int16_t>(state.range(1));
    bench::close_all_sockets();
    bench::nl_pair pair;
    if (!bench::make_pair(pair)) return bench::fail(state, "no loopback pair");
    session_attach(pair.client, SERVICE_TELNET);
    std::vector<char> buffer(static_cast<size_t>(read_size));
    size_t at = 0;
    size_t data = 0;
    double cpu_ns = 0;
    {
        sender feed(bench::linux_fd(pair.server), stream.wire);
        const double cpu_start = bench::thread_cpu_ns();
        for (auto _ : state) {
            int16_t err = 0;
            int16_t n = NL_READSOCKET(pair.client, buffer.data(), read_size, &err);
            if (n < 0) return bench::fail(state, "NL_READSOCKET failed");
            if (!matches(stream.data, stream.data_round, at, buffer.data(),
                         static_cast<size_t>(n))) {
                return bench::fail(state, "NL_READSOCKET gave other data than was sent");
            }
            data += static_cast<size_t>(n);
        }
        cpu_ns = bench::thread_cpu_ns() - cpu_start;
    }
    bench::close_all_sockets();
    report(state, static_cast<double>(data) * WIRE_SIZE / static_cast<double>(stream.data_round),
           cpu_ns);
}

void session_baseline(benchmark::State &state) {
    const session_stream &stream = stream_for(static_cast<size_t>(state.range(0)));
    const auto read_size = static_cast<size_t>(state.range(1));
    bench::close_all_sockets();
    bench::nl_pair pair;
    if (!bench::make_pair(pair)) return bench::fail(state, "no loopback pair");
    int fd = bench::linux_fd(pair.client);
    std::vector<char> wire_twice(stream.wire);
    wire_twice.insert(wire_twice.end(), stream.wire.begin(), stream.wire.begin() + LARGEST_READ);
    std::vector<char> buffer(read_size);
    size_t at = 0;
    size_t bytes = 0;
    double cpu_ns = 0;
    {
        sender feed(bench::linux_fd(pair.server), stream.wire);
        const double cpu_start = bench::thread_cpu_ns();
        for (auto _ : state) {
            ssize_t n = recv(fd, buffer.data(), read_size, 0);
            if (n < 0) return bench::fail(state, "recv failed");
            if (!matches(wire_twice, WIRE_SIZE, at, buffer.data(), static_cast<size_t>(n))) {
                return bench::fail(state, "recv gave other bytes than were sent");
            }
            bytes += static_cast<size_t>(n);
        }
        cpu_ns = bench::thread_cpu_ns() - cpu_start;
    }
    bench::close_all_sockets();
    report(state, static_cast<double>(bytes), cpu_ns);
}

// The spacing of the commands (none, 1 % and 10 % of the bytes in the largest reads; one in each
// 64-byte piece read 64 bytes at a time, the size of interactive traffic), then the read size.
void sizes(benchmark::internal::Benchmark *b) {
    b->Args({0, LARGEST_READ})->Args({300, LARGEST_READ})->Args({30, LARGEST_READ})->Args({64, 64});
}

}  // namespace

// The reader waits for the sender, so its rate is taken over wall time; its CPU time is the
// counter beside it.
BENCHMARK(session_ours)->Name("session_read/ours")->Apply(sizes)->UseRealTime();
BENCHMARK(session_baseline)->Name("session_read/baseline")->Apply(sizes)->UseRealTime();
