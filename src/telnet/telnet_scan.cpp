// The telnet filter's passes over data at each vector level, and the choice of level at load.
#include "telnet/telnet_scan.h"

// The vector pass is x86-64 code; elsewhere, or built with QNETLIB_NO_VECTOR_SCAN, only the plain
// pass is compiled and the AVX2 level is never available.
#if defined(__x86_64__) && !defined(QNETLIB_NO_VECTOR_SCAN)
#define TELNET_SCAN_AVX2_BUILT 1
#include <immintrin.h>
#else
#define TELNET_SCAN_AVX2_BUILT 0
#endif

#include <cstring>

#include "frame/trace.h"
#include "platform/platform.h"
#include "telnet/telnet.h"

namespace {

// The first IAC or NUL by two memchr calls, the second only up to the first IAC.
const uint8_t *find_plain(const uint8_t *p, const uint8_t *end) {
    const auto *iac =
        static_cast<const uint8_t *>(memchr(p, TELNET_IAC, static_cast<size_t>(end - p)));
    const uint8_t *limit = iac != nullptr ? iac : end;
    const auto *nul = static_cast<const uint8_t *>(memchr(p, 0, static_cast<size_t>(limit - p)));
    return nul != nullptr ? nul : iac;
}

#if TELNET_SCAN_AVX2_BUILT

constexpr uint8_t CR = '\r';

// The 32 bytes at `at` plus one: 255 and 0 become 0 and 1, the only values below 2.
__attribute__((target("avx2"))) inline __m256i plus_one(__m256i bytes) {
    return _mm256_add_epi8(bytes, _mm256_set1_epi8(1));
}
__attribute__((target("avx2"))) inline __m256i plus_one_at(const uint8_t *at) {
    return plus_one(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(at)));
}
__attribute__((target("avx2"))) inline __m256i plus_one_aligned(const uint8_t *at) {
    return plus_one(_mm256_load_si256(reinterpret_cast<const __m256i *>(at)));
}

// One bit per byte of a vector of plus_one values that holds a 0 or a 1.
__attribute__((target("avx2"))) inline uint32_t below_two(__m256i v) {
    const __m256i one = _mm256_set1_epi8(1);
    return static_cast<uint32_t>(
        _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_max_epu8(v, one), one)));
}

// Bits for the 0s and 1s among the least of eight blocks' plus_one values: whether 256 bytes hold
// an IAC or NUL.
template <__m256i (*plus_one_of)(const uint8_t *)>
__attribute__((target("avx2"))) inline uint32_t any_in_256(const uint8_t *p) {
    const __m256i low = _mm256_min_epu8(_mm256_min_epu8(plus_one_of(p), plus_one_of(p + 32)),
                                        _mm256_min_epu8(plus_one_of(p + 64), plus_one_of(p + 96)));
    const __m256i high =
        _mm256_min_epu8(_mm256_min_epu8(plus_one_of(p + 128), plus_one_of(p + 160)),
                        _mm256_min_epu8(plus_one_of(p + 192), plus_one_of(p + 224)));
    return below_two(_mm256_min_epu8(low, high));
}

// The same in one pass: one unaligned block, then aligned blocks 256 bytes a step, then the last
// 256 bytes of the range at once, overlapping; where some hold one, 32 a step from there. Aligned
// loads matter: half the loads of an unaligned pass cross a cache line.
__attribute__((target("avx2"))) const uint8_t *find_avx2(const uint8_t *p, const uint8_t *end) {
    if (end - p < 32) {
        for (; p < end; ++p) {
            if (*p == 0 || *p == TELNET_IAC) return p;
        }
        return nullptr;
    }
    if (const uint32_t hits = below_two(plus_one_at(p)); hits != 0) return p + __builtin_ctz(hits);
    const uint8_t *last = end - 32;
    const bool long_range = end - p >= 256;
    p = reinterpret_cast<const uint8_t *>((reinterpret_cast<uintptr_t>(p) + 32) & ~uintptr_t{31});
    while (end - p >= 256 && any_in_256<plus_one_aligned>(p) == 0)
        p += 256;
    if (long_range && end - p < 256 && any_in_256<plus_one_at>(end - 256) == 0) return nullptr;
    for (; end - p >= 32; p += 32) {
        if (const uint32_t hits = below_two(plus_one_aligned(p)); hits != 0) {
            return p + __builtin_ctz(hits);
        }
    }
    if (p < end) {
        if (const uint32_t hits = below_two(plus_one_at(last)); hits != 0) {
            return last + __builtin_ctz(hits);
        }
    }
    return nullptr;
}

// 32 zero bytes then 32 of 0xFF: the 32 bytes from `32 - at` are a mask of the places at and
// after `at`, one load.
alignas(64) constexpr uint8_t from_place_masks[64] = {
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// A vector with bytes from `at` (0 to 31) on moved down by `length` (1 to 3) bytes, across the
// two lanes; the top bytes become junk.
template <int length>
__attribute__((target("avx2"))) inline __m256i drop_bytes(__m256i v, int at) {
    const __m256i high_down = _mm256_permute2x128_si256(v, v, 0x81);
    const __m256i moved = _mm256_alignr_epi8(high_down, v, length);
    const __m256i from_at =
        _mm256_loadu_si256(reinterpret_cast<const __m256i *>(from_place_masks + 32 - at));
    return _mm256_blendv_epi8(v, moved, from_at);
}

// A whole request at c, three bytes at least before the end, that the filter would drop
// unanswered.
inline bool settled_whole_request(const uint8_t *c, const uint32_t settled[4]) {
    uint16_t verb_and_option;
    std::memcpy(&verb_and_option, c + 1, sizeof verb_and_option);
    const unsigned row = static_cast<uint8_t>((verb_and_option & 0xFF) - TELNET_WILL);
    const unsigned option = verb_and_option >> 8;
    return row < 4 && option < 32 && (settled[row] >> option & 1) != 0;
}

// The same for a request at c that may be cut by end.
inline bool settled_request(const uint8_t *c, const uint8_t *end, const uint32_t settled[4]) {
    return end - c >= 3 && settled_whole_request(c, settled);
}

// Where the vector pass stands between blocks: the next byte to read, the next place to write,
// whether the last data byte was a CR still owed its NUL, and the bytes at the start of the next
// block that belong to a request cut by this block's end.
struct avx2_scan {
    const uint8_t *in;
    char *to;
    uint64_t cr;
    uint32_t skip;
};

// After a second block without IAC or NUL: a run that may be long, 64 bytes a step with one test
// for both halves.
__attribute__((target("avx2,bmi2"), always_inline)) inline void copy_free_run(avx2_scan &scan,
                                                                              const uint8_t *end) {
    while (end - scan.in >= 98) {
        const __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(scan.in));
        const __m256i second = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(scan.in + 32));
        if (below_two(_mm256_min_epu8(plus_one(first), plus_one(second))) != 0) return;
        scan.cr = scan.in[63] == CR;
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(scan.to), first);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(scan.to + 32), second);
        scan.to += 64;
        scan.in += 64;
    }
}

// The block at scan.in holds an IAC or a NUL, or the end of a cut request: the settled requests
// that start in it are found one by one and taken out of the block in its register, and so are
// the NULs to drop, those whose data byte before (commands left out, by pext) is a CR. The block
// is stored and scan.to advanced by what it kept. Returns the IAC the filter must take, or
// nullptr when the whole block was taken.
__attribute__((target("avx2,bmi2"), always_inline)) inline const uint8_t *take_block(
    avx2_scan &scan, __m256i block, uint32_t iacs, uint32_t nuls, const uint32_t settled[4]) {
    const __m256i original = block;
    const uint32_t skip = scan.skip;
    if (skip != 0) block = skip == 1 ? drop_bytes<1>(block, 0) : drop_bytes<2>(block, 0);
    int removed = __builtin_popcount(skip);
    uint64_t commands = skip;  // bits 32 and up: the part of a request in the next block
    uint32_t before_stop = ~uint32_t{0};
    for (uint32_t left = iacs; left != 0;) {
        const int k = __builtin_ctz(left);
        if (!settled_whole_request(scan.in + k, settled)) {
            before_stop = (uint32_t{1} << k) - 1;
            break;
        }
        if (k <= 29) block = drop_bytes<3>(block, k - removed);  // else it is cut: the top goes
        removed += 3;
        commands |= uint64_t{7} << k;
        left &= ~static_cast<uint32_t>(commands);
    }
    const uint32_t data = ~static_cast<uint32_t>(commands) & before_stop;
    // Without a NUL to drop, the state is the last data byte's, read back once stored.
    uint32_t dropped = 0;
    const bool no_nul = (nuls & data) == 0;
    if (!no_nul) {
        const __m256i cr_bytes = _mm256_set1_epi8(static_cast<char>(CR));
        const auto crs =
            static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(original, cr_bytes)));
        // Bit j: the data byte before the j-th one is a CR.
        const uint64_t cr_before = uint64_t{_pext_u32(crs, data)} << 1 | scan.cr;
        dropped = _pdep_u32(_pext_u32(nuls, data) & static_cast<uint32_t>(cr_before), data);
        scan.cr = cr_before >> __builtin_popcount(data) & 1;
        for (uint32_t left = dropped; left != 0; left &= left - 1) {
            const int j = __builtin_ctz(left);
            const uint32_t below = (uint32_t{1} << j) - 1;
            block = drop_bytes<1>(block, j - __builtin_popcount((~data | dropped) & below));
        }
    }
    const int kept = __builtin_popcount(data & ~dropped);
    if (before_stop != ~uint32_t{0}) {
        // Nothing may be written past the kept bytes: the filter still has to read them.
        char packed[32];
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(packed), block);
        std::memcpy(scan.to, packed, static_cast<size_t>(kept));
        if (no_nul && kept != 0) scan.cr = packed[kept - 1] == CR;
        scan.to += kept;
        return scan.in + __builtin_ctz(~before_stop);
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(scan.to), block);
    scan.to += kept;
    if (no_nul && kept != 0) scan.cr = scan.to[-1] == CR;
    scan.skip = static_cast<uint32_t>(commands >> 32);
    scan.in += 32;
    return nullptr;
}

// The last bytes of the range, under 34, one at a time.
const uint8_t *scan_tail(avx2_scan &scan, const uint8_t *end, const uint32_t settled[4]) {
    const uint8_t *in = scan.in + __builtin_popcount(scan.skip);
    for (; in < end; ++in) {
        const uint8_t b = *in;
        if (b == TELNET_IAC) {
            if (!settled_request(in, end, settled)) break;
            in += 2;
            continue;
        }
        if (b == 0 && scan.cr != 0) {
            scan.cr = 0;
            continue;
        }
        scan.cr = b == CR;
        *scan.to++ = static_cast<char>(b);
    }
    return in;
}

// 32 bytes at a time. A block without IAC or NUL is stored whole at out; one with them goes to
// take_block. Blocks always start 32 bytes apart, so the next load never waits for this block's
// work; a request cut by the block's end leaves its last bytes in `skip` for the next one.
__attribute__((target("avx2,bmi2"))) const uint8_t *scan_avx2(const uint8_t *in, const uint8_t *end,
                                                              char *&out, const uint32_t settled[4],
                                                              bool &after_cr) {
    const __m256i iac_bytes = _mm256_set1_epi8(static_cast<char>(TELNET_IAC));
    const __m256i zero = _mm256_setzero_si256();
    avx2_scan scan{in, out, after_cr ? uint64_t{1} : 0, 0};
    const uint8_t *stop = nullptr;
    bool after_free = false;  // the last block held no IAC or NUL
    // Blocks with two bytes after them, so that every request starting in one is whole.
    while (stop == nullptr && end - scan.in >= 34) {
        const __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(scan.in));
        // A cut request's last bytes are a verb and an option below 32, never an IAC; so the IACs
        // do not wait for the last block's work.
        const auto iacs =
            static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(block, iac_bytes)));
        const auto nuls =
            static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(block, zero))) &
            ~scan.skip;
        if ((iacs | nuls | scan.skip) != 0) {
            after_free = false;
            stop = take_block(scan, block, iacs, nuls, settled);
            continue;
        }
        scan.cr = scan.in[31] == CR;
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(scan.to), block);
        scan.to += 32;
        scan.in += 32;
        // After one free block only, the next most often holds a command.
        if (after_free) copy_free_run(scan, end);
        after_free = true;
    }
    if (stop == nullptr) stop = scan_tail(scan, end, settled);
    out = scan.to;
    after_cr = scan.cr != 0;
    return stop;
}

// The AVX-512 level: 64-byte blocks, each stored once through a byte compress (VBMI2) that
// leaves out every settled request and dropped NUL of the block at once, where the AVX2 level cuts
// them out of its register one by one.
#define AVX512_TARGET "avx512f,avx512bw,avx512vbmi,avx512vbmi2,bmi,bmi2"

__attribute__((target(AVX512_TARGET))) inline uint64_t iac_or_nul_mask(__m512i bytes) {
    const __m512i one = _mm512_set1_epi8(1);
    return _mm512_cmple_epu8_mask(_mm512_add_epi8(bytes, one), one);
}

// The first IAC or NUL: a range of up to 64 bytes in one masked load, so that a short read costs
// one test; a longer one as find_avx2 goes, 64 bytes a block and aligned 256 a step.
__attribute__((target(AVX512_TARGET))) const uint8_t *find_avx512(const uint8_t *p,
                                                                  const uint8_t *end) {
    const auto length = static_cast<uint64_t>(end - p);
    if (length <= 64) {
        const uint64_t in_range = _bzhi_u64(~uint64_t{0}, static_cast<unsigned>(length));
        const uint64_t hits = iac_or_nul_mask(_mm512_maskz_loadu_epi8(in_range, p)) & in_range;
        return hits != 0 ? p + __builtin_ctzll(hits) : nullptr;
    }
    if (const uint64_t hits = iac_or_nul_mask(_mm512_loadu_si512(p)); hits != 0) {
        return p + __builtin_ctzll(hits);
    }
    const uint8_t *last = end - 64;
    p = reinterpret_cast<const uint8_t *>((reinterpret_cast<uintptr_t>(p) + 64) & ~uintptr_t{63});
    const __m512i one = _mm512_set1_epi8(1);
    for (; end - p >= 256; p += 256) {
        const __m512i low = _mm512_min_epu8(_mm512_add_epi8(_mm512_load_si512(p), one),
                                            _mm512_add_epi8(_mm512_load_si512(p + 64), one));
        const __m512i high = _mm512_min_epu8(_mm512_add_epi8(_mm512_load_si512(p + 128), one),
                                             _mm512_add_epi8(_mm512_load_si512(p + 192), one));
        if (_mm512_cmple_epu8_mask(_mm512_min_epu8(low, high), one) != 0) break;
    }
    for (; end - p >= 64; p += 64) {
        if (const uint64_t hits = iac_or_nul_mask(_mm512_load_si512(p)); hits != 0) {
            return p + __builtin_ctzll(hits);
        }
    }
    if (p < end) {
        if (const uint64_t hits = iac_or_nul_mask(_mm512_loadu_si512(last)); hits != 0) {
            return last + __builtin_ctzll(hits);
        }
    }
    return nullptr;
}

// The settled masks as one byte per verb and option below 32, 0xFF where the bit is set: byte
// row * 32 + option of the two vectors, rows WILL and WONT in the first.
struct settled_bytes {
    __m512i will_wont;
    __m512i do_dont;
};

__attribute__((target(AVX512_TARGET), always_inline)) inline settled_bytes bytes_of(
    const uint32_t settled[4]) {
    return {_mm512_movm_epi8(uint64_t{settled[0]} | uint64_t{settled[1]} << 32),
            _mm512_movm_epi8(uint64_t{settled[2]} | uint64_t{settled[3]} << 32)};
}

// Bit k: the IAC at k of the block starts a request the filter would drop unanswered, checked
// at all 64 places at once. verbs and options are the block's bytes from 1 and 2 on. Byte
// shifts go by 16-bit lanes, the bits a byte takes from its neighbour masked off.
__attribute__((target(AVX512_TARGET), always_inline)) inline uint64_t settled_at(
    uint64_t iacs, __m512i verbs, __m512i options, const settled_bytes &table) {
    constexpr int A_AND_C_OR_B = 0xEC;
    const __m512i rows = _mm512_sub_epi8(verbs, _mm512_set1_epi8(static_cast<char>(TELNET_WILL)));
    // A request: rows | options / 8 below 4, so a row below 4 and an option below 32.
    const __m512i eighths = _mm512_srli_epi16(options, 3);
    const __m512i both =
        _mm512_ternarylogic_epi32(eighths, rows, _mm512_set1_epi8(0x1F), A_AND_C_OR_B);
    const uint64_t requests = _mm512_mask_testn_epi8_mask(iacs, both, _mm512_set1_epi8(-4));
    const __m512i index = _mm512_ternarylogic_epi32(_mm512_slli_epi16(rows, 5), options,
                                                    _mm512_set1_epi8(0x60), A_AND_C_OR_B);
    const __m512i bytes = _mm512_permutex2var_epi8(table.will_wont, index, table.do_dont);
    return _mm512_mask_test_epi8_mask(requests, bytes, bytes);
}

// The settled requests that start in the block, up to the first IAC that is not one or is cut by
// the end of the range (stop, 64 for none): their bytes as bits, those past the block in
// next_skip. avail: the bytes from the block's start to the end of the range.
__attribute__((target(AVX512_TARGET), always_inline)) inline uint64_t settled_in_block(
    uint64_t skip, uint64_t iacs, uint64_t settled, long avail, int &stop, uint32_t &next_skip) {
    if (avail < 66)
        settled &= _bzhi_u64(~uint64_t{0}, static_cast<unsigned>(avail > 2 ? avail - 2 : 0));
    const uint64_t others = iacs & ~settled;
    stop = others != 0 ? __builtin_ctzll(others) : 64;
    const uint64_t taken = settled & _bzhi_u64(~uint64_t{0}, static_cast<unsigned>(stop));
    // Without a stop every IAC starts a settled request: the block's own IACs at 62 and 63 tell
    // the next one, without waiting for the check.
    const uint64_t past = iacs >> 62;  // 1: a request at 62, 2: at 63
    next_skip = static_cast<uint32_t>(past | past >> 1);
    return skip | taken | taken << 1 | taken << 2;
}

// The block at scan.in (its first `length` bytes, up to 64) holds an IAC, a NUL or the end of a
// cut request: its data bytes, less the NUL of each CR NUL, are compressed to scan.to in one
// store. Returns the IAC the filter must take, or nullptr when the whole block was taken. Only a
// whole block with more after it is stored whole; otherwise nothing is written past the kept
// bytes, which the filter may still have to read, or past the range.
__attribute__((target(AVX512_TARGET), always_inline)) inline const uint8_t *take_block_512(
    avx2_scan &scan, __m512i block, uint64_t iacs, uint64_t nuls, uint64_t settled, long avail) {
    int stop = 64;
    uint32_t next_skip = 0;
    const uint64_t commands = settled_in_block(scan.skip, iacs, settled, avail, stop, next_skip);
    const uint64_t length =
        avail < 64 ? _bzhi_u64(~uint64_t{0}, static_cast<unsigned>(avail)) : ~uint64_t{0};
    const uint64_t data = ~commands & length & _bzhi_u64(~uint64_t{0}, static_cast<unsigned>(stop));
    const uint64_t crs = _mm512_cmpeq_epi8_mask(block, _mm512_set1_epi8(static_cast<char>(CR)));
    uint64_t keep = data;
    if ((nuls & data) != 0) {
        // Bit j: the data byte before the j-th one is a CR (commands left out, by pext).
        const uint64_t cr_before = _pext_u64(crs, data) << 1 | scan.cr;
        keep &= ~_pdep_u64(_pext_u64(nuls, data) & cr_before, data);
    }
    // The last data byte decides the state; a NUL that was dropped is no CR.
    if (data != 0) scan.cr = crs >> (63 - __builtin_clzll(data)) & 1;
    const __m512i packed = _mm512_maskz_compress_epi8(keep, block);
    const auto kept = static_cast<unsigned>(__builtin_popcountll(keep));
    if (stop == 64 && avail >= 66) {
        _mm512_storeu_si512(scan.to, packed);
    } else {
        _mm512_mask_storeu_epi8(scan.to, _bzhi_u64(~uint64_t{0}, kept), packed);
    }
    scan.to += kept;
    if (stop != 64) return scan.in + stop;
    scan.skip = next_skip;
    scan.in += avail < 64 ? avail : 64;
    return nullptr;
}

// 64 bytes at a time; a block without IAC or NUL is stored as it is. The last bytes of the range,
// under 66, go in masked blocks, where a request cut by the range's end stops the pass.
__attribute__((target(AVX512_TARGET))) const uint8_t *scan_avx512(const uint8_t *in,
                                                                  const uint8_t *end, char *&out,
                                                                  const uint32_t settled[4],
                                                                  bool &after_cr) {
    const __m512i iac_bytes = _mm512_set1_epi8(static_cast<char>(TELNET_IAC));
    const settled_bytes table = bytes_of(settled);
    avx2_scan scan{in, out, after_cr ? uint64_t{1} : 0, 0};
    const uint8_t *stop = nullptr;
    // Blocks with two bytes after them, so that every request starting in one is whole.
    while (stop == nullptr && end - scan.in >= 66) {
        const __m512i block = _mm512_loadu_si512(scan.in);
        const uint64_t iacs = _mm512_cmpeq_epi8_mask(block, iac_bytes);
        const uint64_t nuls = _mm512_testn_epi8_mask(block, block) & ~uint64_t{scan.skip};
        if ((iacs | nuls | scan.skip) != 0) {
            // One request is checked faster alone, several at once.
            uint64_t requests = 0;
            if ((iacs & (iacs - 1)) != 0) {
                requests = settled_at(iacs, _mm512_loadu_si512(scan.in + 1),
                                      _mm512_loadu_si512(scan.in + 2), table);
            } else if (iacs != 0 &&
                       settled_whole_request(scan.in + __builtin_ctzll(iacs), settled)) {
                requests = iacs;
            }
            stop = take_block_512(scan, block, iacs, nuls, requests, 66);
            continue;
        }
        scan.cr = scan.in[63] == CR;
        _mm512_storeu_si512(scan.to, block);
        scan.to += 64;
        scan.in += 64;
    }
    while (stop == nullptr && scan.in < end) {
        const long avail = end - scan.in;
        const uint64_t length =
            avail < 64 ? _bzhi_u64(~uint64_t{0}, static_cast<unsigned>(avail)) : ~uint64_t{0};
        const __m512i block = _mm512_maskz_loadu_epi8(length, scan.in);
        const uint64_t iacs = _mm512_cmpeq_epi8_mask(block, iac_bytes) & length;
        const uint64_t nuls = _mm512_testn_epi8_mask(block, block) & length & ~uint64_t{scan.skip};
        const uint64_t requests = settled_at(
            iacs,
            _mm512_maskz_loadu_epi8(_bzhi_u64(~uint64_t{0}, static_cast<unsigned>(avail - 1)),
                                    scan.in + 1),
            _mm512_maskz_loadu_epi8(
                _bzhi_u64(~uint64_t{0}, static_cast<unsigned>(avail > 2 ? avail - 2 : 0)),
                scan.in + 2),
            table);
        stop = take_block_512(scan, block, iacs, nuls, requests, avail);
    }
    out = scan.to;
    after_cr = scan.cr != 0;
    return stop == nullptr ? end : stop;
}

bool has_level(telnet_scan_level level) {
    __builtin_cpu_init();
    const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2");
    switch (level) {
        case TELNET_SCAN_NONE:
            return true;
        case TELNET_SCAN_AVX2:
            return avx2;
        case TELNET_SCAN_AVX512:
            return avx2 && __builtin_cpu_supports("avx512f") &&
                   __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vbmi") &&
                   __builtin_cpu_supports("avx512vbmi2");
    }
    return false;
}

// The passes of each level, by telnet_scan_level.
constexpr telnet_find_fn level_finds[] = {find_plain, find_avx2, find_avx512};
constexpr telnet_scan_fn level_scans[] = {nullptr, scan_avx2, scan_avx512};

#else

bool has_level(telnet_scan_level level) {
    return level == TELNET_SCAN_NONE;
}

// Only the plain level: has_level refuses the others.
constexpr telnet_find_fn level_finds[] = {find_plain, find_plain, find_plain};
constexpr telnet_scan_fn level_scans[] = {nullptr, nullptr, nullptr};

#endif

telnet_scan_level current_level = TELNET_SCAN_NONE;

}  // namespace

// The plain level until the library's constructor has looked at the processor, so a filter run
// from another constructor still has one.
telnet_find_fn telnet_find_iac_or_nul = find_plain;
telnet_scan_fn telnet_scan = nullptr;

bool telnet_scan_use(telnet_scan_level level) {
    if (!has_level(level)) return false;
    current_level = level;
    telnet_find_iac_or_nul = level_finds[level];
    telnet_scan = level_scans[level];
    return true;
}

telnet_scan_level telnet_scan_current() {
    return current_level;
}

const char *telnet_scan_level_name(telnet_scan_level level) {
    static const char *const names[] = {"none", "avx2", "avx512"};
    return names[level];
}

const char *telnet_scan_current_name() {
    return telnet_scan_level_name(current_level);
}

void telnet_scan_choose() {
    const char *named = platform_environment("QNETLIB_SIMD");
    constexpr telnet_scan_level by_preference[] = {TELNET_SCAN_AVX512, TELNET_SCAN_AVX2,
                                                   TELNET_SCAN_NONE};
    for (telnet_scan_level level : by_preference) {
        if (named != nullptr && std::strcmp(named, telnet_scan_level_name(level)) == 0 &&
            telnet_scan_use(level)) {
            return;
        }
    }
    for (telnet_scan_level level : by_preference) {
        if (telnet_scan_use(level)) break;
    }
    if (named != nullptr && named[0] != '\0') {
        trace_printf(TRACE_ERROR, "VECTOR: QNETLIB_SIMD %s is not a level here, running %s\r\n",
                     trace_escaped(named), telnet_scan_current_name());
    }
}
