// Time since a moment, for tests that check a limit held.
#pragma once

#include <chrono>

namespace qtest {

inline long ms_since(std::chrono::steady_clock::time_point start) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - start)
                                 .count());
}

}  // namespace qtest
