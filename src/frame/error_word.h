// The caller's error word: every exported call that reports a failure number stores it here.
#pragma once

#include <cstdint>

// A caller may pass no error word; the number is then dropped, never written through null.
inline void store_error(int16_t *err, int16_t value) {
    if (err != nullptr) *err = value;
}
