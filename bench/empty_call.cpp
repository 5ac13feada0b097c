// The baseline of the trace benchmark: a mask that stays 0 and a function that does nothing, out
// of line, both where the benchmark's compiler cannot see them.
#include <cstdint>

namespace bench {

uint32_t empty_mask = 0;

__attribute__((noinline)) void empty_call(int16_t, int16_t, int16_t, int16_t) {
    asm volatile("");
}

}  // namespace bench
