// The library's words for a failure and an error number, made safe for the user's terminal.
#include "nl_messages.h"

#include "qnetlib.h"

namespace nltools {

// Turns the library's failures and error numbers into one line of text with the number in
// brackets. failure_text passes the library's reason through printable first, and falls back to a
// fixed sentence when there is no positive number or no text; error_text adds its number to the
// library's words unchanged.
std::string failure_text() {
    char line[512];
    int16_t err = 0;
    const int16_t number = NL_GETFAILURE(line, sizeof line, &err);
    if (number <= 0 || line[0] == '\0') return "the library gave no reason";
    return printable(line) + " (" + std::to_string(number) + ")";
}

std::string printable(std::string_view text) {
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string shown;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F) {
            shown += c;
        } else {
            // The high half comes first: byte 0x1B gives digits[1] and digits[11], shown as \x1B.
            shown += "\\x";
            shown += digits[byte >> 4];
            shown += digits[byte & 0xF];
        }
    }
    return shown;
}

std::string error_text(int16_t error_number) {
    return std::string(NL_STRERROR(error_number)) + " (" + std::to_string(error_number) + ")";
}

}  // namespace nltools
