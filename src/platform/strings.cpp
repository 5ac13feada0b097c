// The original platform's string helpers: copy, bounded copy, append, length.
#include <cstring>

#include "platform/platform.h"

// Copying and appending go through memmove with lengths measured first, so source and destination
// may overlap; a null pointer gives nullptr, or 0 as a length.
char *lstrcpy(char *dst, const char *src) {
    if (dst == nullptr || src == nullptr) return nullptr;
    std::memmove(dst, src, std::strlen(src) + 1);
    return dst;
}

char *lstrcpyn(char *dst, const char *src, int16_t size) {
    if (dst == nullptr || src == nullptr) return nullptr;
    if (size <= 0) return dst;
    // Looks at no more than size - 1 characters, so a longer source is cut there.
    std::size_t length = strnlen(src, static_cast<std::size_t>(size) - 1);
    std::memmove(dst, src, length);
    dst[length] = '\0';
    return dst;
}

char *lstrcat(char *dst, const char *src) {
    if (dst == nullptr || src == nullptr) return nullptr;
    std::memmove(dst + std::strlen(dst), src, std::strlen(src) + 1);
    return dst;
}

int16_t lstrlen(const char *s) {
    if (s == nullptr) return 0;
    // Capped at 32767, the most the return type holds.
    std::size_t length = strnlen(s, INT16_MAX);
    return static_cast<int16_t>(length);
}
