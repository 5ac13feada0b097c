// Small copies between buffers, as the library's calls use them.
#pragma once

#include <cstdint>

// Copies count bytes.
void copy_bytes(void *destination, const void *source, uint16_t count);
// Copies at most size bytes of a string, stopping after its terminating NUL.
void copy_string_bounded(char *destination, const char *source, uint16_t size);
