// parse_dotted_address against glibc inet_aton on the same texts.
#include <arpa/inet.h>

#include <benchmark/benchmark.h>

#include <cstdint>

#include "names/names.h"

namespace {

// The forms of the parser's edge table: the texts it reads and the texts it refuses.
const char *const texts[] = {
    "10.1.2.3",
    "0x0A.1",
    "012.0.0.1",
    "127.1",
    "1.2.65535",
    "10.16777215",
    "167772161",
    "0xA010203",
    "0X1F.2.3.4",
    "-2",
    " 10.1.2.3 ",
    "10.1.2.3.",
    ".",
    "10..1",
    "0x",
    "0x100000000",
    "10 .1",
    "10  1",
    "10.1.2.3  xyz",
    "",
    "   ",
    "1.2.3.4.5",
    "256.1",
    "10.16777216",
    "1.256.3",
    "1.2.3.256",
    "08",
    "09.1.2.3",
    "1,2",
    "+1",
    "10.1.2.3x",
    "10.1.2.3 xyz",
    "255.255.255.255",
    "4294967295",
    "0xffffffff",
    "-1",
    "-08",
};
// Taken from the array itself, so a text added to or removed from the table changes the item count
// with it.
constexpr int64_t TEXT_COUNT = sizeof texts / sizeof texts[0];

void parse_ours(benchmark::State &state) {
    for (auto _ : state) {
        for (const char *text : texts) {
            // The result passes through DoNotOptimize, otherwise the compiler could drop a parse
            // whose value nobody reads.
            uint32_t address = parse_dotted_address(text);
            benchmark::DoNotOptimize(address);
        }
    }
    // One iteration parses the whole table, so the item rate is per text: 10 iterations over 37
    // texts count as 370 items.
    state.SetItemsProcessed(state.iterations() * TEXT_COUNT);
}

void parse_baseline(benchmark::State &state) {
    for (auto _ : state) {
        for (const char *text : texts) {
            // Zeroed for each text, so the value handed to DoNotOptimize is defined even when
            // inet_aton refuses the text.
            in_addr address{};
            int ok = inet_aton(text, &address);
            // inet_aton reports refusal apart from the address, so both results are kept alive.
            benchmark::DoNotOptimize(ok);
            benchmark::DoNotOptimize(address);
        }
    }
    state.SetItemsProcessed(state.iterations() * TEXT_COUNT);
}

}  // namespace

BENCHMARK(parse_ours)->Name("parse_address/ours");
BENCHMARK(parse_baseline)->Name("parse_address/baseline");
