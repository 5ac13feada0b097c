// The telnet receive filter against memchr (command-free reads) and libtelnet (a dense mix).
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "libtelnet_baseline.h"
#include "telnet/telnet.h"
#include "sessions/sessions.h"
#include "telnet/telnet_scan.h"
#include "sockets/slots.h"
#include "support/bench_library.h"

namespace {

// Terminal text without a 255 in it.
std::vector<char> plain_text(size_t size) {
    static const char line[] =
        "login: guest  Last login: Mon Jan  3 10:00:00 on ttyp0\r\n$ ls -l\r\n";
    std::vector<char> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = line[i % (sizeof line - 1)];
    return bytes;
}

// A connection the filter may answer on: the client end of a loopback pair marked as a telnet
// session; its peer never reads, so the answers just wait in a socket buffer.
struct telnet_connection {
    bench::nl_pair pair;
    bool open(benchmark::State &state) {
        bench::close_all_sockets();
        if (!bench::make_pair(pair)) {
            bench::fail(state, "no loopback pair");
            return false;
        }
        session_attach(pair.client, SERVICE_TELNET);
        return true;
    }
    ~telnet_connection() { bench::close_all_sockets(); }
};

void filter_plain_ours(benchmark::State &state) {
    const auto size = static_cast<int16_t>(state.range(0));
    telnet_connection connection;
    if (!connection.open(state)) return;
    std::vector<char> buffer = plain_text(static_cast<size_t>(size));
    for (auto _ : state) {
        int16_t err = 0;
        int16_t n = process_telnet_command(connection.pair.client, buffer.data(), buffer.data(),
                                           size, &err);
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}

void filter_plain_baseline(benchmark::State &state) {
    const auto size = static_cast<size_t>(state.range(0));
    std::vector<char> buffer = plain_text(size);
    for (auto _ : state) {
        const void *hit = std::memchr(buffer.data(), 255, size);
        benchmark::DoNotOptimize(hit);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// The mixes: blocks of text ending in one three-byte negotiation command, 64 bytes (the dense
// mix, 4.7 % command bytes) or 30 (10 %). The commands are ones whose answers both parsers send
// once only (the library's answer masks, libtelnet's option states), so after a first pass
// neither sends anything and the pass is parsing alone. Every fourth block also holds a bare CR,
// sent as CR NUL, whose NUL the filter drops.
constexpr size_t DENSE_BLOCK = 64;
constexpr size_t TENTH_BLOCK = 30;
constexpr size_t STREAM = 64 * 1024;
constexpr unsigned char mix_commands[][2] = {
    {TELNET_DO, TELOPT_ECHO},   {TELNET_WILL, TELOPT_SGA}, {TELNET_DONT, TELOPT_TERMTYPE},
    {TELNET_WONT, TELOPT_ECHO}, {TELNET_DO, TELOPT_SGA},
};
// Reads of about 4 KiB whose ends fall at different places in a block, some inside a command.
constexpr int read_offsets[] = {0, -2, 1, -3, 2, 3, -1};

// The read buffer and every read's bytes start on 64 bytes: the staging memcpy then runs at one
// speed whatever the heap's layout (rep movsb slows down badly on some processors when source
// and destination lie a short distance apart modulo the page).
struct read_buffer {
    alignas(64) char bytes[8192];
    char *data() { return bytes; }
};

struct dense_mix {
    std::vector<char> stream;
    std::vector<size_t> reads;             // lengths, adding up to the stream
    std::vector<const char *> read_bytes;  // each read's copy, on 64 bytes
    size_t split_commands = 0;
    std::unique_ptr<read_buffer[]> copies;

    explicit dense_mix(size_t block) : stream(plain_text(STREAM)) {
        for (size_t b = 0; (b + 1) * block <= STREAM; ++b) {
            char *command = stream.data() + b * block + block - 3;
            command[0] = static_cast<char>(TELNET_IAC);
            command[1] = static_cast<char>(mix_commands[b % 5][0]);
            command[2] = static_cast<char>(mix_commands[b % 5][1]);
            if (b % 4 == 0) {
                command[-2] = '\r';
                command[-1] = '\0';
            }
        }
        size_t at = 0;
        for (size_t r = 0; at < STREAM; ++r) {
            size_t length = 4096 + read_offsets[r % 7];
            if (length > STREAM - at) length = STREAM - at;
            at += length;
            reads.push_back(length);
            if (at % block == block - 2 || at % block == block - 1) ++split_commands;
        }
        copies = std::make_unique<read_buffer[]>(reads.size());
        at = 0;
        for (size_t r = 0; r < reads.size(); ++r) {
            std::memcpy(copies[r].data(), stream.data() + at, reads[r]);
            read_bytes.push_back(copies[r].data());
            at += reads[r];
        }
    }
};

template <size_t block>
const dense_mix &mix() {
    static const dense_mix m(block);
    return m;
}

// One pass of the library's filter over the mix; each read is first put in the read buffer, as
// the receive would, since the filter rewrites it in place. Returns the data bytes left.
size_t filter_pass(const dense_mix &m, int16_t s, char *work, char *data_out) {
    size_t data = 0;
    for (size_t r = 0; r < m.reads.size(); ++r) {
        const size_t length = m.reads[r];
        std::memcpy(work, m.read_bytes[r], length);
        int16_t err = 0;
        int16_t n = process_telnet_command(s, work, work, static_cast<int16_t>(length), &err);
        if (n > 0) {
            if (data_out != nullptr) std::memcpy(data_out + data, work, static_cast<size_t>(n));
            data += static_cast<size_t>(n);
        }
    }
    return data;
}

// The vector level the library chose at load, and the plain pass it falls back to: the filter
// as it was before the vector pass, run in the same process for the comparison. Asked at first
// use, after the library's constructor has chosen.
telnet_scan_level loaded_level() {
    static const telnet_scan_level level = telnet_scan_current();
    return level;
}

// The level a row runs: the one loaded, the plain pass, or AVX2 (the loaded level where that is
// AVX2 or less), so that a wider level is measured against AVX2 in the same run.
enum class pass { loaded, plain, avx2 };

template <size_t block, pass level>
void filter_mix_ours(benchmark::State &state) {
    const dense_mix &m = mix<block>();
    const telnet_scan_level loaded = loaded_level();  // before any switch, whichever runs first
    telnet_scan_use(level == pass::plain                               ? TELNET_SCAN_NONE
                    : level == pass::avx2 && loaded > TELNET_SCAN_AVX2 ? TELNET_SCAN_AVX2
                                                                       : loaded);
    telnet_connection connection;
    if (!connection.open(state)) return;
    const int16_t s = connection.pair.client;
    auto work = std::make_unique<read_buffer>();
    // First pass: the answers go out once; a second must send nothing.
    filter_pass(m, s, work->data(), nullptr);
    bench::drain(bench::linux_fd(connection.pair.server));
    filter_pass(m, s, work->data(), nullptr);
    if (bench::drain(bench::linux_fd(connection.pair.server)) != 0) {
        bench::fail(state, "the filter still answers after the first pass");
        return;
    }
    for (auto _ : state) {
        size_t data = filter_pass(m, s, work->data(), nullptr);
        benchmark::DoNotOptimize(data);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * STREAM));
    state.counters["split_commands"] = static_cast<double>(m.split_commands);
    state.counters["vector_level"] = static_cast<double>(telnet_scan_current());
    telnet_scan_use(loaded);
}

template <size_t block>
void filter_mix_baseline(benchmark::State &state) {
    const dense_mix &m = mix<block>();
    std::vector<char> out(STREAM);
    bench::libtelnet_sink *sink = bench::libtelnet_open(out.data(), out.size());
    auto pass = [&] {
        bench::libtelnet_rewind(sink);
        size_t at = 0;
        for (size_t length : m.reads) {
            bench::libtelnet_feed(sink, m.stream.data() + at, length);
            at += length;
        }
        return bench::libtelnet_output(sink);
    };
    pass();
    pass();
    if (bench::libtelnet_answers(sink) != 0) {
        bench::libtelnet_close(sink);
        bench::fail(state, "libtelnet still answers after the first pass");
        return;
    }
    // Both parsers must agree on the data, or the comparison means nothing.
    {
        telnet_connection connection;
        if (!connection.open(state)) return;
        auto work = std::make_unique<read_buffer>();
        std::vector<char> ours(STREAM);
        size_t n = filter_pass(m, connection.pair.client, work->data(), ours.data());
        // libtelnet drops the NUL of CR NUL only along with rewriting CR LF, so it runs without,
        // and its data is compared with those NULs taken out.
        size_t theirs = 0;
        const size_t total = pass();
        char previous = 0;
        for (size_t i = 0; i < total; ++i) {
            const char c = out[i];
            if (c != '\0' || previous != '\r') out[theirs++] = c;
            previous = c == '\0' && previous == '\r' ? '\0' : c;
        }
        if (n != theirs || std::memcmp(ours.data(), out.data(), n) != 0) {
            bench::libtelnet_close(sink);
            bench::fail(state, "the filter and libtelnet disagree on the data");
            return;
        }
    }
    for (auto _ : state) {
        size_t data = pass();
        benchmark::DoNotOptimize(data);
        benchmark::ClobberMemory();
    }
    bench::libtelnet_close(sink);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * STREAM));
}

// A reference, not a figure: the least an in-place pass can do on the same reads, memchr to each
// IAC and memmove of the runs between, every command taken as three bytes, no answers and no
// state but the bytes of a cut command still to skip. It shows how much of the filter's time is
// the pass itself and how much the rest (slot, states, answer bookkeeping).
size_t bare_pass(const dense_mix &m, char *work) {
    size_t data = 0;
    size_t skip = 0;
    for (size_t r = 0; r < m.reads.size(); ++r) {
        const size_t length = m.reads[r];
        std::memcpy(work, m.read_bytes[r], length);
        size_t i = skip < length ? skip : length;
        skip -= i;
        size_t run = i;
        char *out = work;
        while (i < length) {
            const void *hit = std::memchr(work + i, 255, length - i);
            if (hit == nullptr) break;
            size_t p = static_cast<size_t>(static_cast<const char *>(hit) - work);
            std::memmove(out, work + run, p - run);
            out += p - run;
            i = run = p + 3 < length ? p + 3 : length;
            skip = p + 3 - i;
        }
        std::memmove(out, work + run, length - run);
        out += length - run;
        data += static_cast<size_t>(out - work);
    }
    return data;
}

void filter_dense_bare(benchmark::State &state) {
    auto work = std::make_unique<read_buffer>();
    for (auto _ : state) {
        size_t data = bare_pass(mix<DENSE_BLOCK>(), work->data());
        benchmark::DoNotOptimize(data);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * STREAM));
}

// A reference, not a figure: each read put in the read buffer as in the filter's pass, then
// moved down over itself by one command's three bytes with one memmove. An in-place pass that
// moves every byte once can go no faster than this.
template <size_t block>
void filter_mix_memcpy(benchmark::State &state) {
    const dense_mix &m = mix<block>();
    auto work = std::make_unique<read_buffer>();
    for (auto _ : state) {
        for (size_t r = 0; r < m.reads.size(); ++r) {
            const size_t length = m.reads[r];
            std::memcpy(work->data(), m.read_bytes[r], length);
            if (length > 3) std::memmove(work->data(), work->data() + 3, length - 3);
            benchmark::ClobberMemory();
        }
        benchmark::DoNotOptimize(work->data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * STREAM));
}

}  // namespace

// 64 bytes is the size of interactive traffic, where the cost of each call shows.
BENCHMARK(filter_plain_ours)->Name("filter_plain/ours")->Arg(64)->Arg(4096)->Arg(32767);
BENCHMARK(filter_plain_baseline)->Name("filter_plain/baseline")->Arg(64)->Arg(4096)->Arg(32767);
BENCHMARK(filter_mix_ours<DENSE_BLOCK, pass::loaded>)->Name("filter_dense/ours");
BENCHMARK(filter_mix_ours<DENSE_BLOCK, pass::plain>)->Name("filter_dense/plain_pass");
BENCHMARK(filter_mix_ours<DENSE_BLOCK, pass::avx2>)->Name("filter_dense/avx2_pass");
BENCHMARK(filter_mix_baseline<DENSE_BLOCK>)->Name("filter_dense/baseline");
BENCHMARK(filter_dense_bare)->Name("filter_dense/reference_bare_pass");
BENCHMARK(filter_mix_memcpy<DENSE_BLOCK>)->Name("filter_dense/reference_memcpy");
BENCHMARK(filter_mix_ours<TENTH_BLOCK, pass::loaded>)->Name("filter_tenth/ours");
BENCHMARK(filter_mix_ours<TENTH_BLOCK, pass::plain>)->Name("filter_tenth/plain_pass");
BENCHMARK(filter_mix_ours<TENTH_BLOCK, pass::avx2>)->Name("filter_tenth/avx2_pass");
BENCHMARK(filter_mix_baseline<TENTH_BLOCK>)->Name("filter_tenth/baseline");
BENCHMARK(filter_mix_memcpy<TENTH_BLOCK>)->Name("filter_tenth/reference_memcpy");
