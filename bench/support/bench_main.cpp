// The benchmarks' main: the library is started before the first benchmark and stopped after the
// last. --print-vector-level prints the telnet filter's level, as the library reports it, and
// exits.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>

#include "qnetlib.h"
#include "support/bench_library.h"

int main(int argc, char **argv) {
    if (argc == 2 && std::strcmp(argv[1], "--print-vector-level") == 0) {
        char level[64];
        int16_t err = 0;
        if (NL_GETLIBRARYINFO(NL_LIBINFO_VECTOR_LEVEL, level, sizeof level, &err) < 0) return 1;
        std::printf("%s\n", level);
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    bench::start_library();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    bench::stop_library();
    return bench::failed() ? 1 : 0;
}
