// Fuzz target: the dotted address parser against a reference that splits the text at its
// separators first and converts each part on its own.
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "names/names.h"
#include "support/fuzz_library.h"

namespace {

bool is_white(unsigned char c) {
    return c == ' ' || (c >= 9 && c <= 13);
}

bool is_separator(unsigned char c) {
    return c == '.' || is_white(c);
}

// One part's text, sign and base prefix included: its value modulo 2^32, or nothing when a
// character is no digit of the part's base. All ones is the readers' failure value, so digits
// worth all ones fail before any sign is applied.
std::optional<uint32_t> convert_part(const std::string &part) {
    size_t at = 0;
    bool negative = at < part.size() && part[at] == '-';
    if (negative) ++at;
    uint32_t base = 10;
    if (at < part.size() && part[at] == '0') {
        ++at;
        base = 8;
        if (at < part.size() && (part[at] == 'x' || part[at] == 'X')) {
            ++at;
            base = 16;
        }
    }
    uint32_t value = 0;
    for (; at < part.size(); ++at) {
        const unsigned char c = static_cast<unsigned char>(part[at]);
        uint32_t digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return std::nullopt;
        }
        if (digit >= base) return std::nullopt;
        value = value * base + digit;
    }
    if (value == 0xFFFFFFFFu) return std::nullopt;
    return negative ? 0u - value : value;
}

// The address in host order (first dotted byte highest), or nothing for a refused text.
std::optional<uint32_t> reference_parse(const std::string &text) {
    size_t pos = 0;
    while (pos < text.size() && is_white(static_cast<unsigned char>(text[pos])))
        ++pos;

    std::vector<uint32_t> parts;
    while (parts.size() < 4 && pos < text.size()) {
        size_t end = pos;
        while (end < text.size() && !is_separator(static_cast<unsigned char>(text[end])))
            ++end;
        const std::optional<uint32_t> part = convert_part(text.substr(pos, end - pos));
        if (!part || *part == 0xFFFFFFFFu) return std::nullopt;
        parts.push_back(*part);
        if (end == text.size()) {
            pos = end;
            break;
        }
        pos = end + 1;
        // White space right after a separator: the rest of the text does not count.
        if (pos < text.size() && is_white(static_cast<unsigned char>(text[pos]))) pos = text.size();
    }
    while (pos < text.size() && is_white(static_cast<unsigned char>(text[pos])))
        ++pos;
    if (pos != text.size() || parts.empty()) return std::nullopt;

    // Every part but the last is one byte; the last fills the bytes left.
    const size_t n = parts.size();
    for (size_t i = 0; i + 1 < n; ++i) {
        if (parts[i] > 255) return std::nullopt;
    }
    const uint64_t last_limit = uint64_t{1} << (8 * (5 - n));
    if (n > 1 && parts[n - 1] >= last_limit) return std::nullopt;
    uint64_t value = 0;
    for (size_t i = 0; i + 1 < n; ++i)
        value |= uint64_t{parts[i]} << (8 * (3 - i));
    value |= parts[n - 1];
    if (value == 0xFFFFFFFFu) return std::nullopt;
    return static_cast<uint32_t>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The text up to its first NUL, in a buffer that ends right after the NUL.
    const std::string text(reinterpret_cast<const char *>(data),
                           strnlen(reinterpret_cast<const char *>(data), size));
    auto buffer = std::make_unique<char[]>(text.size() + 1);
    std::memcpy(buffer.get(), text.c_str(), text.size() + 1);

    const uint32_t got = parse_dotted_address(buffer.get());
    const std::optional<uint32_t> want = reference_parse(text);
    if (!want) {
        if (got != ADDRESS_FAILURE) {
            qfuzz::fail("a text the rules refuse was accepted", qfuzz::shown(text));
        }
        return 0;
    }
    const uint8_t bytes[4] = {static_cast<uint8_t>(*want >> 24), static_cast<uint8_t>(*want >> 16),
                              static_cast<uint8_t>(*want >> 8), static_cast<uint8_t>(*want)};
    if (std::memcmp(&got, bytes, 4) != 0) {
        qfuzz::fail("the parsed address differs from the rules'", qfuzz::shown(text));
    }
    return 0;
}
