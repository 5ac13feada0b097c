// A trace call whose category is off against the least such a call can be: an inline test of a
// mask that is 0, guarding a call to a function of another unit.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "frame/trace.h"

namespace bench {
// In their own file, so the compiler sees nothing of them here but their declarations.
extern uint32_t empty_mask;
void empty_call(int16_t s, int16_t phys, int16_t want, int16_t got);
}  // namespace bench

namespace {

// The receive path's result line, as NL_RECV writes it. The memory clobber makes each pass load
// the trace mask again, as a call on the data path does.
void trace_off_ours(benchmark::State &state) {
    if (trace_mask != 0) return state.SkipWithError("the trace is on");
    int16_t s = 3, phys = 5, want = 4096, got = 1200;
    for (auto _ : state) {
        trace_printf(TRACE_RECV, "RECV: log %d phys %d want %d got %d\r\n", s, phys, want, got);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

void trace_off_baseline(benchmark::State &state) {
    int16_t s = 3, phys = 5, want = 4096, got = 1200;
    for (auto _ : state) {
        if ((bench::empty_mask & TRACE_RECV) != 0) bench::empty_call(s, phys, want, got);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(trace_off_ours)->Name("trace_off/ours");
BENCHMARK(trace_off_baseline)->Name("trace_off/baseline");
