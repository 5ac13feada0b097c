// Small copies between buffers, as the library's calls use them.
#include "frame/copy.h"

#include <cstring>

void copy_bytes(void *destination, const void *source, uint16_t count) {
    if (count != 0) std::memmove(destination, source, count);
}

void copy_string_bounded(char *destination, const char *source, uint16_t size) {
    for (uint16_t i = 0; i < size; ++i) {
        destination[i] = source[i];
        if (source[i] == '\0') return;
    }
}
