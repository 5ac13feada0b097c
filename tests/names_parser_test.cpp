// Dotted address parser: accepted forms, refused texts, 32-bit wrap-around and white space.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>

#include "names/names.h"

namespace {

struct Bytes {
    uint8_t b[4];
};

Bytes bytes_of(uint32_t address) {
    Bytes out{};
    std::memcpy(out.b, &address, 4);
    return out;
}

// The address as the trace shows it: network-order bytes read as a little-endian number.
uint32_t traced(uint32_t address) {
    const Bytes x = bytes_of(address);
    return uint32_t{x.b[0]} | uint32_t{x.b[1]} << 8 | uint32_t{x.b[2]} << 16 |
           uint32_t{x.b[3]} << 24;
}

// One row per text: the dotted result and its traced value, or refused (all ones).
struct Row {
    std::string text;
    bool accepted;
    uint8_t address[4];
    uint32_t traced;
};

Row ok(std::string text, uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint32_t traced_value) {
    return {std::move(text), true, {a, b, c, d}, traced_value};
}
Row refused(std::string text) {
    return {std::move(text), false, {0, 0, 0, 0}, 0};
}

TEST(NamesParser, ResultsAndFailuresTable) {
    const Row cases[] = {
        ok("10.1.2.3", 10, 1, 2, 3, 0x302010A),
        ok("0x0A.1", 10, 0, 0, 1, 0x100000A),
        ok("012.0.0.1", 10, 0, 0, 1, 0x100000A),
        ok("127.1", 127, 0, 0, 1, 0x100007F),
        ok("1.2.65535", 1, 2, 255, 255, 0xFFFF0201),
        ok("10.16777215", 10, 255, 255, 255, 0xFFFFFF0A),
        ok("167772161", 10, 0, 0, 1, 0x100000A),
        ok("0xA010203", 10, 1, 2, 3, 0x302010A),
        ok("0X1F.2.3.4", 31, 2, 3, 4, 0x403021F),
        ok("-2", 255, 255, 255, 254, 0xFEFFFFFF),
        ok("  10.1.2.3  ", 10, 1, 2, 3, 0x302010A),
        ok("10.1.2.3.", 10, 1, 2, 3, 0x302010A),
        ok(".", 0, 0, 0, 0, 0),
        ok("10..1", 10, 0, 0, 1, 0x100000A),
        ok("0x", 0, 0, 0, 0, 0),
        ok("0x100000000", 0, 0, 0, 0, 0),
        ok("10 .1", 10, 0, 0, 1, 0x100000A),
        ok("10  1", 0, 0, 0, 10, 0xA000000),
        ok("10.1.2.3  xyz", 10, 1, 2, 3, 0x302010A),
        // A lone 0 is zero, and so is its negation.
        ok("0.0.0.0", 0, 0, 0, 0, 0),
        ok("-0", 0, 0, 0, 0, 0),

        refused(""),
        refused("   "),
        refused("1.2.3.4.5"),
        refused("256.1"),
        refused("10.16777216"),
        refused("1.256.3"),
        refused("1.2.3.256"),
        refused("08"),
        refused("09.1.2.3"),
        refused("1,2"),
        refused("+1"),
        refused("10.1.2.3x"),
        refused("10.1.2.3 xyz"),
        refused("255.255.255.255"),
        refused("4294967295"),
        refused("0xffffffff"),
        refused("-1"),
        refused("-08"),
        // One past the three-part limit, a negative byte, bad hex digits, all ones in other bases.
        refused("1.2.65536"),
        refused("1.2.3.-1"),
        refused("0xg"),
        refused("1.0x1g"),
        refused("0xff.0377.255.0XfF"),
    };
    for (const Row &c : cases) {
        SCOPED_TRACE("text \"" + c.text + "\"");
        const uint32_t address = parse_dotted_address(c.text.c_str());
        if (!c.accepted) {
            EXPECT_EQ(address, ADDRESS_FAILURE);
            continue;
        }
        const Bytes got = bytes_of(address);
        EXPECT_EQ(std::memcmp(got.b, c.address, 4), 0)
            << int{got.b[0]} << "." << int{got.b[1]} << "." << int{got.b[2]} << "."
            << int{got.b[3]};
        EXPECT_EQ(traced(address), c.traced) << std::hex << traced(address);
    }
}

TEST(NamesParser, DigitsWrapModulo2To32) {
    struct Case {
        const char *text;
        uint32_t traced;
    } const cases[] = {
        {"4294967296", 0},                 // 2^32: every bit pushed out
        {"4294967297", 0x1000000},         // 2^32 + 1 = 0.0.0.1
        {"040000000001", 0x1000000},       // octal 2^32 + 1
        {"0x1234567890", 0x90785634},      // only the last eight hex digits stay
        {"-4294967294", 0x2000000},        // minus (2^32 - 2) = 2
        {"0xFF.0x1000000FF", 0xFF0000FF},  // the second part wraps to 255
    };
    for (const Case &c : cases) {
        EXPECT_EQ(traced(parse_dotted_address(c.text)), c.traced) << "text \"" << c.text << "\"";
    }
}

TEST(NamesParser, WhiteSpaceIsAsciiOnly) {
    // HT, LF, VT, FF, CR and the blank end a part; bytes from 128 on (NBSP, NEL) are no white
    // space.
    for (const char blank : {'\t', '\n', '\v', '\f', '\r', ' '}) {
        const std::string around = std::string(1, blank) + "10.1.2.3" + std::string(1, blank);
        EXPECT_EQ(traced(parse_dotted_address(around.c_str())), 0x302010Au) << int{blank};
        const std::string cut = "10" + std::string(2, blank) + "junk";
        EXPECT_EQ(traced(parse_dotted_address(cut.c_str())), 0xA000000u) << int{blank};
    }
    for (const char *text : {"\xA0"
                             "10.1.2.3",
                             "10.1.2.3\xA0", "10\x85.1", "\xFF", "1\xB2"}) {
        EXPECT_EQ(parse_dotted_address(text), ADDRESS_FAILURE);
    }
    // Full-width or superscript digits in any encoding are no digits either.
    EXPECT_EQ(parse_dotted_address("\xEF\xBC\x91"), ADDRESS_FAILURE);
}

TEST(NamesParser, DigitReadersLeaveTheCursorPastTheirTerminator) {
    struct Case {
        uint32_t (*reader)(const char **);
        const char *text;
        uint32_t value;
        int consumed;  // characters the cursor moved over
    } const cases[] = {
        {parse_decimal_digits, "12.3", 12, 3},
        {parse_decimal_digits, "12", 12, 2},
        {parse_decimal_digits, "12 .3", 12, 3},
        {parse_decimal_digits, "12  3", 12, 5},  // white space after the terminator: to the end
        {parse_decimal_digits, "12a", ADDRESS_FAILURE, 3},
        {parse_octal_digits, "178", ADDRESS_FAILURE, 3},
        {parse_octal_digits, "17.", 15, 3},
        {parse_hex_digits, "fF.", 255, 3},
        {parse_hex_digits, "", 0, 0},
    };
    for (const Case &c : cases) {
        const char *cursor = c.text;
        EXPECT_EQ(c.reader(&cursor), c.value) << c.text;
        EXPECT_EQ(cursor - c.text, c.consumed) << c.text;
    }

    const char *cursor = "-0X1f.2";
    EXPECT_EQ(parse_address_part(&cursor), 0u - 31u);
    EXPECT_STREQ(cursor, "2");
}

}  // namespace
