// NL_READSOCKET on a telnet session against a plain recv of the same stream, both fed over
// loopback by a sender thread that writes as fast as the connection takes it.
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

constexpr int16_t READ_SIZE = 32767;  // the largest count a 16-bit read can give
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
        while (data.size() < data_round + READ_SIZE)
            data.insert(data.end(), one_round.begin(), one_round.end());
    }
};

const session_stream &stream_for(size_t spacing) {
    static const session_stream none(0), one_percent(300), ten_percent(30);
    return spacing == 0 ? none : spacing == 300 ? one_percent : ten_percent;
}

// The sending end of a loopback pair, written from its own thread until the reader stops it.
class sender {
  public:
    sender(int fd, const std::vector<char> &wire) : fd_(fd) {
        thread_ = std::thread([this, &wire] {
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

// Ours: the client end marked as a telnet session, read with NL_READSOCKET. The throughput is
// given in bytes of the wire, like the baseline's: data bytes times the wire's bytes per data
// byte.
void session_ours(benchmark::State &state) {
    const session_stream &stream = stream_for(static_cast<size_t>(state.range(0)));
    bench::close_all_sockets();
    bench::nl_pair pair;
    if (!bench::make_pair(pair)) return bench::fail(state, "no loopback pair");
    session_attach(pair.client, SERVICE_TELNET);
    std::vector<char> buffer(READ_SIZE);
    size_t at = 0;
    size_t data = 0;
    {
        sender feed(bench::linux_fd(pair.server), stream.wire);
        for (auto _ : state) {
            int16_t err = 0;
            int16_t n = NL_READSOCKET(pair.client, buffer.data(), READ_SIZE, &err);
            if (n < 0) return bench::fail(state, "NL_READSOCKET failed");
            if (!matches(stream.data, stream.data_round, at, buffer.data(),
                         static_cast<size_t>(n))) {
                return bench::fail(state, "NL_READSOCKET gave other data than was sent");
            }
            data += static_cast<size_t>(n);
        }
    }
    bench::close_all_sockets();
    state.SetBytesProcessed(static_cast<int64_t>(static_cast<double>(data) * WIRE_SIZE /
                                                 static_cast<double>(stream.data_round)));
}

void session_baseline(benchmark::State &state) {
    const session_stream &stream = stream_for(static_cast<size_t>(state.range(0)));
    bench::close_all_sockets();
    bench::nl_pair pair;
    if (!bench::make_pair(pair)) return bench::fail(state, "no loopback pair");
    int fd = bench::linux_fd(pair.client);
    std::vector<char> wire_twice(stream.wire);
    wire_twice.insert(wire_twice.end(), stream.wire.begin(), stream.wire.begin() + READ_SIZE);
    std::vector<char> buffer(READ_SIZE);
    size_t at = 0;
    size_t bytes = 0;
    {
        sender feed(bench::linux_fd(pair.server), stream.wire);
        for (auto _ : state) {
            ssize_t n = recv(fd, buffer.data(), READ_SIZE, 0);
            if (n < 0) return bench::fail(state, "recv failed");
            if (!matches(wire_twice, WIRE_SIZE, at, buffer.data(), static_cast<size_t>(n))) {
                return bench::fail(state, "recv gave other bytes than were sent");
            }
            bytes += static_cast<size_t>(n);
        }
    }
    bench::close_all_sockets();
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

}  // namespace

// The argument is the spacing of the commands: none, 1 % and 10 % of the bytes.
// The reader waits for the sender, so its rate is taken over wall time, not its CPU time.
BENCHMARK(session_ours)->Name("session_read/ours")->Arg(0)->Arg(300)->Arg(30)->UseRealTime();
BENCHMARK(session_baseline)
    ->Name("session_read/baseline")
    ->Arg(0)
    ->Arg(300)
    ->Arg(30)
    ->UseRealTime();
