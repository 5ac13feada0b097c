// The baseline of the trace benchmark: a function that does nothing, out of line.
#include <cstdint>

namespace bench {

__attribute__((noinline)) void empty_call(int16_t, int16_t, int16_t, int16_t) {
    asm volatile("");
}

}  // namespace bench
