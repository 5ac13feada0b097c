// The benchmarks' main: the library is started before the first benchmark and stopped after the
// last.
#include <benchmark/benchmark.h>

#include "support/bench_library.h"

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    bench::start_library();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    bench::stop_library();
    return bench::failed() ? 1 : 0;
}
