// The dotted address parser: numeric host text (a, a.b, a.b.c, a.b.c.d) to a network-order address.
#include <cstring>

#include "names/names.h"

namespace {

// Character classes are ASCII only: bytes 128..255 belong to none, whatever the C locale says.
bool is_white(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}
bool is_decimal(char c) {
    return c >= '0' && c <= '9';
}
bool is_upper(char c) {
    return c >= 'A' && c <= 'Z';
}

// Digit value in the given base, or -1 when the character is not one of its digits.
int digit_value(char c, uint32_t base) {
    int value = -1;
    if (is_decimal(c)) {
        value = c - '0';
    } else if (c >= 'a' && c <= 'f') {
        value = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
        value = c - 'A' + 10;
    }
    return value >= 0 && static_cast<uint32_t>(value) < base ? value : -1;
}

// The shared shape of the three readers: digits modulo 2^32, then the character that ends them.
uint32_t parse_digits(const char **cursor, uint32_t base) {
    const char *p = *cursor;
    uint32_t value = 0;
    for (int digit = digit_value(*p, base); digit >= 0; digit = digit_value(*p, base)) {
        value = value * base + static_cast<uint32_t>(digit);
        ++p;
    }
    const char terminator = *p;
    if (terminator != '\0') ++p;
    // White space right after a part's terminator ends the whole text.
    if (is_white(*p)) p += std::strlen(p);
    *cursor = p;
    if (terminator == '.' || terminator == '\0' || is_white(terminator)) return value;
    return ADDRESS_FAILURE;
}

}  // namespace

uint32_t parse_hex_digits(const char **cursor) {
    return parse_digits(cursor, 16);
}
uint32_t parse_octal_digits(const char **cursor) {
    return parse_digits(cursor, 8);
}
uint32_t parse_decimal_digits(const char **cursor) {
    return parse_digits(cursor, 10);
}

uint32_t parse_address_part(const char **cursor) {
    bool negative = false;
    if (**cursor == '-') {
        negative = true;
        ++*cursor;
    }
    uint32_t value;
    if (**cursor == '0') {
        ++*cursor;
        char next = **cursor;
        if (is_upper(next)) next = static_cast<char>(next - 'A' + 'a');
        if (next == 'x') {
            ++*cursor;
            value = parse_hex_digits(cursor);
        } else {
            value = parse_octal_digits(cursor);
        }
    } else {
        value = parse_decimal_digits(cursor);
    }
    if (value == ADDRESS_FAILURE) return ADDRESS_FAILURE;
    return negative ? 0u - value : value;
}

uint32_t parse_dotted_address(const char *text) {
    const char *cursor = text;
    while (is_white(*cursor))
        ++cursor;

    uint32_t parts[4] = {0, 0, 0, 0};
    int count = 0;
    while (count < 4 && *cursor != '\0') {
        const uint32_t part = parse_address_part(&cursor);
        if (part == ADDRESS_FAILURE) return ADDRESS_FAILURE;
        parts[count++] = part;
    }
    while (is_white(*cursor))
        ++cursor;
    if (*cursor != '\0') return ADDRESS_FAILURE;

    uint32_t host_value;  // the address as a number, first dotted byte highest
    switch (count) {
        case 1:
            host_value = parts[0];
            break;
        case 2:
            if (parts[0] > 255 || parts[1] > 0xFFFFFFu) return ADDRESS_FAILURE;
            host_value = parts[0] << 24 | parts[1];
            break;
        case 3:
            if (parts[0] > 255 || parts[1] > 255 || parts[2] > 0xFFFFu) return ADDRESS_FAILURE;
            host_value = parts[0] << 24 | parts[1] << 16 | parts[2];
            break;
        case 4:
            if (parts[0] > 255 || parts[1] > 255 || parts[2] > 255 || parts[3] > 255) {
                return ADDRESS_FAILURE;
            }
            host_value = parts[0] << 24 | parts[1] << 16 | parts[2] << 8 | parts[3];
            break;
        default:
            return ADDRESS_FAILURE;
    }

    // Network order: the first dotted byte first in memory, on any host.
    const uint8_t bytes[4] = {
        static_cast<uint8_t>(host_value >> 24), static_cast<uint8_t>(host_value >> 16),
        static_cast<uint8_t>(host_value >> 8), static_cast<uint8_t>(host_value)};
    uint32_t address;
    std::memcpy(&address, bytes, sizeof address);
    return address;
}
