// wsprintf: the original platform's formatter, with 16-bit %d/%x/%u and 32-bit %l conversions.
#include <cstring>

#include "platform/platform.h"

namespace {

// The result is a 16-bit count, so no more than 32767 characters are ever written.
constexpr uint16_t MAX_OUTPUT = 32768;

// The put functions share this cursor. p never passes end and text that does not fit is dropped,
// so the caller can store the NUL at *p whatever was written.
struct Sink {
    char *p;
    char *end;  // the place of the terminating NUL
};

// A precision of -1 means none was given. For 's' that differs from 0, which prints nothing;
// numbers treat both alike.
struct Conversion {
    bool left = false;
    bool zero = false;
    unsigned width = 0;
    int precision = -1;
};

void put(Sink &s, char c) {
    if (s.p < s.end) *s.p++ = c;
}

void put_run(Sink &s, char c, unsigned count) {
    while (count-- > 0 && s.p < s.end)
        *s.p++ = c;
}

void put_chars(Sink &s, const char *text, std::size_t length) {
    std::size_t room = static_cast<std::size_t>(s.end - s.p);
    if (length > room) length = room;
    std::memcpy(s.p, text, length);
    s.p += length;
}

// Width pads with blanks, or with zeros after the sign when asked; '-' pads on the right.
void put_padded(Sink &s, const Conversion &conv, char sign, unsigned zeros, const char *text,
                std::size_t length) {
    // For "%06d" and -42 the body is 2 digits plus the sign, 3 in all, so pad is 3 and the result
    // is "-00042".
    std::size_t body = length + zeros + (sign != 0 ? 1 : 0);
    unsigned pad = conv.width > body ? static_cast<unsigned>(conv.width - body) : 0;
    // Blanks go before the sign and zeros after it; with '-' set the zero flag has no effect.
    if (!conv.left && !conv.zero) put_run(s, ' ', pad);
    if (sign != 0) put(s, sign);
    if (!conv.left && conv.zero) put_run(s, '0', pad);
    put_run(s, '0', zeros);
    put_chars(s, text, length);
    if (conv.left) put_run(s, ' ', pad);
}

void put_number(Sink &s, const Conversion &conv, uint32_t magnitude, bool negative, unsigned base,
                bool upper_case) {
    const char *digits = upper_case ? "0123456789ABCDEF" : "0123456789abcdef";
    // The digits are filled in from the back. The longest case, 4294967295, has ten, and no NUL is
    // needed because the length is passed on.
    char buffer[12];
    char *end = buffer + sizeof buffer;
    char *q = end;
    do {
        *--q = digits[magnitude % base];
        magnitude /= base;
    } while (magnitude != 0);
    std::size_t length = static_cast<std::size_t>(end - q);
    unsigned zeros = 0;
    // Precision is the least number of digits: 7 with "%.4d" has length 1, so 3 zeros make "0007".
    if (conv.precision > 0 && static_cast<std::size_t>(conv.precision) > length) {
        zeros = static_cast<unsigned>(static_cast<std::size_t>(conv.precision) - length);
    }
    put_padded(s, conv, negative ? '-' : 0, zeros, q, length);
}

void put_signed(Sink &s, const Conversion &conv, int32_t value) {
    // Negating as unsigned avoids signed overflow for the lowest value: -2147483648 gives
    // 2147483648.
    uint32_t magnitude =
        value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
    put_number(s, conv, magnitude, value < 0, 10, false);
}

unsigned read_number(const char *&f) {
    unsigned n = 0;
    while (*f >= '0' && *f <= '9') {
        // Further digits are skipped once n reaches 10000, so the result is at most 99999 and fits
        // the int used for precision.
        if (n < 10000) n = n * 10 + static_cast<unsigned>(*f - '0');
        ++f;
    }
    return n;
}

}  // namespace

// Returns the number of characters written, without the NUL. Output that does not fit is cut, and
// the return value does not tell.
int16_t wvsprintf(char *out, uint16_t size, const char *format, va_list args) {
    if (out == nullptr || size == 0) return 0;
    if (size > MAX_OUTPUT) size = MAX_OUTPUT;
    Sink s{out, out + size - 1};
    // Each pass leaves f on the last character it used, and ++f steps over it. A full buffer ends
    // the loop, leaving later arguments unread.
    for (const char *f = format != nullptr ? format : ""; *f != '\0' && s.p < s.end; ++f) {
        if (*f != '%') {
            *s.p++ = *f;
            continue;
        }
        const char *start = f++;
        Conversion conv;
        // Zeros are taken here as flags before the width is read; otherwise "%05d" would give
        // width 5 and lose the zero padding.
        for (;; ++f) {
            if (*f == '-') {
                conv.left = true;
            } else if (*f == '0') {
                conv.zero = true;
            } else {
                break;
            }
        }
        conv.width = read_number(f);
        if (*f == '.') {
            ++f;
            conv.precision = static_cast<int>(read_number(f));
        }
        bool wide = *f == 'l';
        if (wide) ++f;
        switch (*f) {
            case 'd':
            case 'i':
                // Variadic arguments arrive as int, so the short form reads an int and cuts it to
                // 16 bits: 40000 prints as -25536.
                put_signed(s, conv,
                           wide ? static_cast<int32_t>(va_arg(args, uint32_t))
                                : static_cast<int16_t>(va_arg(args, int)));
                break;
            case 'u':
                put_number(s, conv,
                           wide ? va_arg(args, uint32_t) : static_cast<uint16_t>(va_arg(args, int)),
                           false, 10, false);
                break;
            case 'x':
            case 'X':
                put_number(s, conv,
                           wide ? va_arg(args, uint32_t) : static_cast<uint16_t>(va_arg(args, int)),
                           false, 16, *f == 'X');
                break;
            case 'c': {
                char c = static_cast<char>(va_arg(args, int));
                conv.zero = false;
                put_padded(s, conv, 0, 0, &c, 1);
                break;
            }
            case 's': {
                const char *text = va_arg(args, const char *);
                if (text == nullptr) text = "(null)";
                // With a precision, no more than that many characters are read, so the text then
                // needs no NUL.
                std::size_t length = conv.precision >= 0
                                         ? strnlen(text, static_cast<std::size_t>(conv.precision))
                                         : std::strlen(text);
                conv.zero = false;
                put_padded(s, conv, 0, 0, text, length);
                break;
            }
            case '%':
                put(s, '%');
                break;
            case '\0':
                // A lone '%' at the end is text; stop before the terminator.
                put_chars(s, start, static_cast<std::size_t>(f - start));
                // The loop's ++f then lands on the NUL again and ends there; without this step it
                // would read past the format.
                --f;
                break;
            default:
                // An unknown conversion is copied whole, from '%' through its letter, and takes no
                // argument.
                put_chars(s, start, static_cast<std::size_t>(f - start) + 1);
                break;
        }
    }
    *s.p = '\0';
    return static_cast<int16_t>(s.p - out);
}

int16_t wsprintf(char *out, uint16_t size, const char *format, ...) {
    va_list args;
    va_start(args, format);
    int16_t n = wvsprintf(out, size, format, args);
    va_end(args);
    return n;
}
