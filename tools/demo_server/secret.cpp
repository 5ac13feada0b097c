// Constant-time comparison of credentials.
#include "secret.h"

#include <algorithm>
#include <cstdint>

namespace demo {

bool constant_time_equal(std::string_view a, std::string_view b) {
    // Every position of the longer text is visited; a length difference alone makes them differ.
    volatile uint8_t diff = a.size() == b.size() ? 0 : 1;
    const size_t n = std::max(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        const uint8_t x = i < a.size() ? static_cast<uint8_t>(a[i]) : 0;
        const uint8_t y = i < b.size() ? static_cast<uint8_t>(b[i]) : 0;
        diff = diff | static_cast<uint8_t>(x ^ y);
    }
    return diff == 0;
}

}  // namespace demo
