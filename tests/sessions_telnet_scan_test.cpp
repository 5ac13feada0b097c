// The telnet filter's vector passes: every level the machine has moves the same data, drops only
// settled requests and the NUL of each CR NUL, and gives the filter the same bytes, answers, masks
// and trace lines.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "frame/trace.h"
#include "qnetlib.h"
#include "telnet/telnet.h"
#include "telnet/telnet_scan.h"
#include "sockets/slots.h"
#include "support/library_fixture.h"
#include "support/scripted_stack.h"

#if defined(__x86_64__) && !defined(QNETLIB_NO_VECTOR_SCAN)
#define TELNET_SCAN_VECTOR_BUILT_FOR_TEST 1
#else
#define TELNET_SCAN_VECTOR_BUILT_FOR_TEST 0
#endif

namespace {

const telnet_scan_level all_levels[] = {TELNET_SCAN_NONE, TELNET_SCAN_AVX2, TELNET_SCAN_AVX512};
const char *const level_names[] = {"none", "avx2", "avx512"};

// Runs body at every level the processor has, then puts the level chosen at load back.
template <class Body>
void at_every_level(Body body) {
    const telnet_scan_level loaded = telnet_scan_current();
    for (telnet_scan_level level : all_levels) {
        if (!telnet_scan_use(level)) {
            std::printf("level %s: not on this processor\n", level_names[level]);
            continue;
        }
        body(level);
    }
    telnet_scan_use(loaded);
}

// Random terminal text with negotiation requests, other commands, subnegotiations, doubled 255s,
// cut commands and CR NULs, bare NULs and CRs; requests are laid so that many straddle a 32-byte
// block.
std::string random_stream(std::mt19937 &random, size_t size) {
    static const uint8_t options[] = {1, 3, 24, 31, 0, 5, 32, 39, 200, 255};
    std::string s;
    while (s.size() < size) {
        const unsigned pick = random() % 17;
        if (pick < 9) {
            const size_t run = random() % (pick < 3 ? 4 : pick == 8 ? 400 : 70);
            for (size_t i = 0; i < run; ++i)
                s += static_cast<char>(pick == 0 && i == 0 ? '\0' : 32 + random() % 95);
        } else if (pick < 13) {
            s += '\xff';
            s += static_cast<char>(TELNET_WILL + random() % 4);
            s += static_cast<char>(options[random() % sizeof options]);
        } else if (pick == 13) {
            s += "\xff\xff";
        } else if (pick == 14) {
            s += "\xff\xf1";  // NOP
        } else if (pick == 15) {
            s.append(1 + random() % 2, '\r').append(random() % 3, '\0');
        } else {
            s += "\xff\xfa\x18\x01vt\xff\xff\xff\xf0";
        }
    }
    return s;
}

// What the filter makes of a scan's stop: data moved without the NUL of each CR NUL, every
// settled request dropped, up to the first IAC that is not one; and whether a CR still waits
// for its NUL.
struct Pass {
    std::string data;
    size_t stop;
    bool after_cr;
    bool operator==(const Pass &) const = default;
};

bool settled(const std::string &s, size_t at, const uint32_t masks[4]) {
    if (s.size() - at < 3) return false;
    const unsigned row = static_cast<uint8_t>(s[at + 1]) - TELNET_WILL;
    const auto option = static_cast<uint8_t>(s[at + 2]);
    return row < 4 && option < 32 && (masks[row] >> option & 1) != 0;
}

Pass reference_pass(const std::string &s, size_t from, const uint32_t masks[4], bool after_cr) {
    Pass p{"", from, after_cr};
    while (p.stop < s.size()) {
        const char b = s[p.stop];
        if (static_cast<uint8_t>(b) == TELNET_IAC) {
            if (!settled(s, p.stop, masks)) break;
            p.stop += 3;
            continue;
        }
        ++p.stop;
        if (b == '\0' && p.after_cr) {
            p.after_cr = false;
            continue;
        }
        p.after_cr = b == '\r';
        p.data += b;
    }
    return p;
}

// The scan run as the filter runs it, in place with out `behind` bytes before in. The input
// after the stop must be untouched.
Pass driven_pass(const std::string &s, size_t from, size_t behind, const uint32_t masks[4],
                 bool after_cr) {
    std::vector<char> buffer(behind + s.size() + 1);  // never empty, so never without data
    std::memcpy(buffer.data() + behind, s.data(), s.size());
    const auto *in = reinterpret_cast<const uint8_t *>(buffer.data() + behind + from);
    const auto *end = reinterpret_cast<const uint8_t *>(buffer.data() + behind + s.size());
    char *out = buffer.data() + from;
    const char *start = out;
    in = telnet_scan(in, end, out, masks, after_cr);
    const auto stop = static_cast<size_t>(in - (end - s.size()));
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(in), s.size() - stop), s.substr(stop))
        << "input after the stop was overwritten";
    return {std::string(start, static_cast<const char *>(out)), stop, after_cr};
}

// Runs body at every level that has a scan of its own.
template <class Body>
void at_every_scan(Body body) {
    at_every_level([&](telnet_scan_level level) {
        if (telnet_scan != nullptr) body(level);
    });
}

TEST(SessionsTelnetScan, EveryLevelMovesTheSameDataAndStopsAtTheSameRequest) {
    std::mt19937 random(1);
    const size_t behinds[] = {0, 1, 3, 7, 8, 9, 31, 32, 33, 64, 100};
    for (int round = 0; round < 400; ++round) {
        const std::string s = random_stream(random, random() % 600);
        const uint32_t masks[4] = {static_cast<uint32_t>(random()), static_cast<uint32_t>(random()),
                                   round % 2 == 0 ? ~0u : 0u, static_cast<uint32_t>(random())};
        const size_t from = s.empty() ? 0 : random() % s.size();
        const bool after_cr = round % 3 == 0;
        const Pass want = reference_pass(s, from, masks, after_cr);
        at_every_scan([&](telnet_scan_level level) {
            for (size_t behind : behinds) {
                EXPECT_EQ(driven_pass(s, from, behind, masks, after_cr), want)
                    << level_names[level] << " round " << round << " behind " << behind;
            }
        });
    }
}

TEST(SessionsTelnetScan, RequestsAndCrNulsAtEveryPlaceOfABlockAndAtTheReadsEnd) {
    const uint32_t all[4] = {~0u, ~0u, ~0u, ~0u};
    // A request or a CR NUL at each place of six blocks, whole and followed by data, or cut by
    // the read's end; a request between a CR and its NUL does not keep the NUL.
    const std::string request("\xff\xfd\x01", 3);
    const std::string option_nul("\xff\xfb\x00", 3);
    const std::string endings[] = {request,
                                   request + std::string(40, 'b'),
                                   request.substr(0, 1),
                                   request.substr(0, 2),
                                   request + request + "c",
                                   "\r" + option_nul + std::string("\0", 1) + std::string(33, 'b'),
                                   std::string("\r\0", 2) + std::string(40, 'b'),
                                   std::string("\r\0\0x", 4),
                                   "\r" + request + std::string("\0", 1) + std::string(35, 'b'),
                                   "\r" + request.substr(0, 2),
                                   std::string("\r", 1)};
    for (size_t at = 0; at < 200; ++at) {
        for (const std::string &ending : endings) {
            const std::string s = std::string(at, 'a') + ending;
            const Pass want = reference_pass(s, 0, all, false);
            at_every_scan([&](telnet_scan_level level) {
                EXPECT_EQ(driven_pass(s, 0, 5, all, false), want)
                    << level_names[level] << " at " << at;
                EXPECT_EQ(driven_pass(s, 0, 0, all, false), want)
                    << level_names[level] << " in place, at " << at;
            });
        }
    }
}

// The whole filter on a scripted stack, with the trace on and off.
class SessionsTelnetScanFilter : public qtest::LibraryTest {
  protected:
    struct Result {
        std::string data, answers;
        std::vector<uint32_t> masks;
        std::vector<std::string> trace;
        bool operator==(const Result &) const = default;
    };

    // Feeds the stream in the given pieces, each at the same place of one arena at every level,
    // so the positions the copy line prints are the same.
    Result run(const std::string &stream, const std::vector<size_t> &cuts) {
        qtest::ScriptedStack stack;
        int16_t err = 0;
        const int16_t s = NL_SOCKET(NL_AF_INET, NL_SOCK_STREAM, NL_IPPROTO_TCP, &err);
        EXPECT_EQ(s, 0);
        telnet_open(s, "", 0, 0);
        std::memcpy(arena_.data(), stream.data(), stream.size());
        lib.clear_trace();
        Result r;
        size_t at = 0;
        for (size_t cut : cuts) {
            char *piece = arena_.data() + at;
            const int16_t n =
                process_telnet_command(s, piece, piece, static_cast<int16_t>(cut - at), &err);
            if (n > 0) r.data.append(piece, static_cast<size_t>(n));
            at = cut;
        }
        for (const auto &call : stack.calls())
            if (call.op == "send") r.answers += call.data;
        const logical_socket &slot = slot_table[s];
        r.masks = {slot.do_sent, slot.dont_sent, slot.will_sent, slot.wont_sent};
        r.trace = lib.trace_lines();
        NL_CLOSESOCKET(s, &err);
        return r;
    }

    void compare_levels() {
        std::mt19937 random(7);
        for (int round = 0; round < 6; ++round) {
            const std::string stream = random_stream(random, 6000);
            std::vector<size_t> cuts;
            for (size_t at = 0; at < stream.size();) {
                at += std::min<size_t>(1 + random() % (round % 2 == 0 ? 40 : 900),
                                       stream.size() - at);
                cuts.push_back(at);
            }
            Result plain;
            at_every_level([&](telnet_scan_level level) {
                Result got = run(stream, cuts);
                if (level == TELNET_SCAN_NONE) {
                    plain = got;
                } else {
                    EXPECT_EQ(got.data, plain.data) << level_names[level] << " round " << round;
                    EXPECT_EQ(got.answers, plain.answers) << level_names[level];
                    EXPECT_EQ(got.masks, plain.masks) << level_names[level];
                    EXPECT_EQ(got.trace, plain.trace) << level_names[level];
                }
            });
        }
    }

    std::vector<char> arena_ = std::vector<char>(8192);
};

TEST_F(SessionsTelnetScanFilter, EveryLevelGivesTheSameResultWithTheTraceOn) {
    compare_levels();
}

TEST_F(SessionsTelnetScanFilter, EveryLevelGivesTheSameResultWithTheAnswerTraceOff) {
    lib.write_file("TALVIX.INI", qtest::trace_section(lib.dir(), TRACE_ERROR));
    lib.restart();
    compare_levels();
}

// $QNETLIB_SIMD picks a level only where the build has it and the processor runs it; any other
// name runs the best level there is and says so in one TRACE_ERROR line. The level in use is
// what NL_GETLIBRARYINFO reports.
class SessionsTelnetScanChoice : public qtest::LibraryTest {
  protected:
    void TearDown() override {
        if (saved_) {
            setenv("QNETLIB_SIMD", saved_value_.c_str(), 1);
        } else {
            unsetenv("QNETLIB_SIMD");
        }
        lib.restart();
    }

    std::string level_reported() {
        char text[64] = "unset";
        int16_t err = 0;
        EXPECT_GE(NL_GETLIBRARYINFO(NL_LIBINFO_VECTOR_LEVEL, text, sizeof text, &err), 0) << err;
        return text;
    }

  private:
    const char *initial_ = std::getenv("QNETLIB_SIMD");
    bool saved_ = initial_ != nullptr;
    std::string saved_value_ = initial_ != nullptr ? initial_ : "";
};

TEST_F(SessionsTelnetScanChoice, ANameNotBuiltOrNotSupportedRunsTheBestAndSaysSo) {
    // Asked of the processor here, not of the library.
#if TELNET_SCAN_VECTOR_BUILT_FOR_TEST
    __builtin_cpu_init();
    const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2");
    const bool avx512 = avx2 && __builtin_cpu_supports("avx512f") &&
                        __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vbmi2");
#else
    const bool avx2 = false;
    const bool avx512 = false;
#endif
    const std::string best = avx512 ? "avx512" : avx2 ? "avx2" : "none";
    const std::vector<std::string> quiet;
    const auto refused = [&](const std::string &shown) {
        return std::vector<std::string>{"VECTOR: QNETLIB_SIMD " + shown +
                                        " is not a level here, running " + best};
    };
    struct Case {
        const char *value;  // nullptr: unset
        std::string level;
        std::vector<std::string> trace;
    };
    const Case cases[] = {
        {nullptr, best, quiet},
        {"", best, quiet},
        {"none", "none", quiet},
        {"avx2", avx2 ? "avx2" : best, avx2 ? quiet : refused("avx2")},
        {"avx512", best, avx512 ? quiet : refused("avx512")},
        {"AVX2", best, refused("AVX2")},
        {"avx1024", best, refused("avx1024")},
        {"sse2 \x1b[2J", best, refused("sse2 \\x1B[2J")},
    };
    for (const Case &c : cases) {
        const std::string name = c.value != nullptr ? c.value : "(unset)";
        if (c.value != nullptr) {
            setenv("QNETLIB_SIMD", c.value, 1);
        } else {
            unsetenv("QNETLIB_SIMD");
        }
        lib.clear_trace();
        lib.restart();
        EXPECT_EQ(level_reported(), c.level) << name;
        EXPECT_STREQ(telnet_scan_current_name(), c.level.c_str()) << name;
        EXPECT_EQ(lib.trace_lines(), c.trace) << name;
    }
}

}  // namespace
