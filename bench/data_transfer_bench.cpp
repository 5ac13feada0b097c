// NL_SEND and NL_RECV against raw send and recv on the same loopback TCP connection.
#include <sys/socket.h>

#include <benchmark/benchmark.h>

#include <vector>

#include "qnetlib.h"
#include "support/bench_library.h"

namespace {

// One loopback connection for one benchmark run; both ends blocking, as NL_SOCKET leaves them.
struct connection {
    bench::nl_pair pair;
    // Descriptors under the two logical sockets, borrowed for the raw calls. They are closed
    // through the logical sockets, never directly here.
    int client_fd = -1;
    int server_fd = -1;
    // On false the benchmark is already marked as skipped, and the caller has only to return.
    bool open(benchmark::State &state) {
        bench::close_all_sockets();
        if (!bench::make_pair(pair)) {
            bench::fail(state, "no loopback pair");
            return false;
        }
        client_fd = bench::linux_fd(pair.client);
        server_fd = bench::linux_fd(pair.server);
        return true;
    }
    // Closes every logical socket in use, not just this pair, so two of these objects cannot be
    // alive together.
    ~connection() { bench::close_all_sockets(); }
};

// Each iteration sends one block and receives it whole on the other end.
void stream_ours(benchmark::State &state) {
    // The NL_ calls count in int16_t, which makes 32767 the largest block this benchmark can take.
    const auto size = static_cast<int16_t>(state.range(0));
    connection c;
    if (!c.open(state)) return;
    std::vector<char> out(static_cast<size_t>(size), 'x');
    std::vector<char> in(static_cast<size_t>(size));
    for (auto _ : state) {
        int16_t err = 0;
        // A send may accept only part of the block. If 4096 bytes are asked for and 1000 taken,
        // the next call starts at offset 1000 with 3096 left.
        for (int16_t sent = 0; sent < size;) {
            int16_t n = NL_SEND(c.pair.client, out.data() + sent, static_cast<int16_t>(size - sent),
                                0, &err);
            if (n <= 0) return bench::fail(state, "NL_SEND failed");
            sent = static_cast<int16_t>(sent + n);
        }
        // One thread plays both ends, so the whole block must fit in the socket buffers before
        // reading starts. Each receive writes to the start of the buffer, as the content is not
        // looked at. Only size bytes are outstanding, so got stops exactly at size and cannot
        // overflow.
        for (int16_t got = 0; got < size;) {
            int16_t n = NL_RECV(c.pair.server, in.data(), size, 0, &err);
            if (n <= 0) return bench::fail(state, "NL_RECV failed");
            got = static_cast<int16_t>(got + n);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}

void stream_baseline(benchmark::State &state) {
    const auto size = static_cast<size_t>(state.range(0));
    connection c;
    if (!c.open(state)) return;
    std::vector<char> out(size, 'x');
    std::vector<char> in(size);
    for (auto _ : state) {
        for (size_t sent = 0; sent < size;) {
            // MSG_NOSIGNAL turns a broken connection into an error return instead of a SIGPIPE
            // that would end the program.
            ssize_t n = send(c.client_fd, out.data() + sent, size - sent, MSG_NOSIGNAL);
            if (n <= 0) return bench::fail(state, "send failed");
            sent += static_cast<size_t>(n);
        }
        for (size_t got = 0; got < size;) {
            ssize_t n = recv(c.server_fd, in.data(), size, 0);
            if (n <= 0) return bench::fail(state, "recv failed");
            got += static_cast<size_t>(n);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// One-byte sends; the receiving end is emptied every so often, the same way for both, so the
// connection never fills.
constexpr int64_t DRAIN_EVERY = 256;

void one_byte_send_ours(benchmark::State &state) {
    connection c;
    if (!c.open(state)) return;
    int64_t i = 0;
    for (auto _ : state) {
        int16_t err = 0;
        if (NL_SEND(c.pair.client, "k", 1, 0, &err) != 1)
            return bench::fail(state, "NL_SEND failed");
        // The counter is raised first, so the first drain follows send 256. It runs inside the
        // timed loop, its cost spread over 256 sends.
        if (++i % DRAIN_EVERY == 0) bench::drain(c.server_fd);
    }
    state.SetItemsProcessed(state.iterations());
}

void one_byte_send_baseline(benchmark::State &state) {
    connection c;
    if (!c.open(state)) return;
    int64_t i = 0;
    for (auto _ : state) {
        if (send(c.client_fd, "k", 1, MSG_NOSIGNAL) != 1) return bench::fail(state, "send failed");
        // Must stay the same as in the NL_SEND loop, or the two figures would include different
        // drain costs.
        if (++i % DRAIN_EVERY == 0) bench::drain(c.server_fd);
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

// The larger size is the int16_t maximum; a bigger argument would not survive the cast in
// stream_ours.
BENCHMARK(stream_ours)->Name("stream/ours")->Arg(4096)->Arg(32767);
BENCHMARK(stream_baseline)->Name("stream/baseline")->Arg(4096)->Arg(32767);
BENCHMARK(one_byte_send_ours)->Name("one_byte_send/ours");
BENCHMARK(one_byte_send_baseline)->Name("one_byte_send/baseline");
