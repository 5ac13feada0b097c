// The caller's error word: every exported call that reports a failure number stores it here.
#pragma once

#include <cstdint>

#include "frame/trace.h"
#include "stack/stack.h"

// A caller may pass no error word; the number is then dropped, never written through null.
inline void store_error(int16_t *err, int16_t value) {
    if (err != nullptr) *err = value;
}

// Asks the stack for its error number, stores it and returns it. Called right after the failed
// stack call, before any other: the next call may change the number.
inline int16_t stack_error(int16_t *err) {
    int16_t number = sockdos->error_number();
    store_error(err, number);
    return number;
}

// stack_error, and the number written as the last value of a TRACE_ERROR line whose other values
// come first. The values are taken before the number is fetched: none may call the stack.
template <typename... Values>
int16_t trace_stack_error(int16_t *err, const char *format, Values... values) {
    const int16_t number = stack_error(err);
    trace_printf(TRACE_ERROR, format, values..., number);
    return number;
}
