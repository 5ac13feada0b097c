// The telnet filter's pass over data and settled requests at each vector level, and the choice
// of level at load.
#include "sessions/telnet_scan.h"

#include <immintrin.h>

#include <cstring>

#include "platform/platform.h"
#include "sessions/telnet.h"

namespace {

// A whole request at c (three bytes before end) that the filter would drop unanswered.
inline bool settled_request(const uint8_t *c, const uint8_t *end, const uint32_t settled[4]) {
    if (end - c < 3) return false;
    const unsigned row = static_cast<uint8_t>(c[1] - TELNET_WILL);
    return row < 4 && c[2] < 32 && (settled[row] >> c[2] & 1) != 0;
}

// The filter's own pass: memchr to the next IAC and a memmove of the run before it, glibc's
// vector code in two calls per command; every request is left to the filter.
const uint8_t *scan_none(const uint8_t *in, const uint8_t *end, char *&out, const uint32_t *) {
    const auto *hit =
        static_cast<const uint8_t *>(memchr(in, TELNET_IAC, static_cast<size_t>(end - in)));
    const uint8_t *limit = hit != nullptr ? hit : end;
    const auto length = static_cast<size_t>(limit - in);
    if (out != reinterpret_cast<const char *>(in)) memmove(out, in, length);
    out += length;
    return limit;
}

// 32 bytes at a time, from each IAC's request to the next: a block without IAC is stored whole at
// out, and so is the data before an IAC when out lies a block or more behind, the rest landing
// on bytes read already; otherwise that data is moved on its own. A store at out reaches no byte
// beyond the block just loaded, since out never passes in.
__attribute__((target("avx2"))) const uint8_t *scan_avx2(const uint8_t *in, const uint8_t *end,
                                                         char *&out, const uint32_t settled[4]) {
    const __m256i iac = _mm256_set1_epi8(static_cast<char>(TELNET_IAC));
    char *to = out;
    while (end - in >= 32) {
        const __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in));
        const auto hits =
            static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(block, iac)));
        const auto behind = reinterpret_cast<const char *>(in) - to;
        if (hits == 0) {
            if (behind != 0) _mm256_storeu_si256(reinterpret_cast<__m256i *>(to), block);
            to += 32;
            in += 32;
            continue;
        }
        const int length = __builtin_ctz(hits);
        if (behind >= 32) {
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(to), block);
        } else if (behind != 0) {
            memmove(to, in, static_cast<size_t>(length));
        }
        to += length;
        in += length;
        if (!settled_request(in, end, settled)) {
            out = to;
            return in;
        }
        in += 3;
    }
    out = to;
    return in < end ? scan_none(in, end, out, settled) : end;
}

bool has_level(telnet_scan_level level) {
    __builtin_cpu_init();
    return level == TELNET_SCAN_NONE ||
           (level == TELNET_SCAN_AVX2 && __builtin_cpu_supports("avx2") &&
            __builtin_cpu_supports("bmi2"));
}

telnet_scan_level current_level = TELNET_SCAN_NONE;

}  // namespace

// The plain pass until the library's constructor has looked at the processor, so a filter run
// from another constructor still has one.
telnet_scan_fn telnet_scan = scan_none;

bool telnet_scan_use(telnet_scan_level level) {
    if (!has_level(level)) return false;
    current_level = level;
    telnet_scan = level == TELNET_SCAN_AVX2 ? scan_avx2 : scan_none;
    return true;
}

telnet_scan_level telnet_scan_current() {
    return current_level;
}

namespace {

// The best level the processor has; "none" in $QNETLIB_SIMD keeps the plain pass. Any other
// name ("avx2", or "avx512", which is not built) gives the best level there is.
__attribute__((constructor)) void choose_at_load() {
    const char *named = platform_environment("QNETLIB_SIMD");
    if (named != nullptr && std::strcmp(named, "none") == 0) return;
    telnet_scan_use(TELNET_SCAN_AVX2);
}

}  // namespace
