// The library's words for a failure and an error number, made safe for the user's terminal.
#include "nl_messages.h"

#include "qnetlib.h"

namespace nltools {

namespace {

// A refused item gives "", the same as an item with nothing to tell, so callers need only one
// test.
std::string library_info(int16_t item) {
    char text[4096] = "";
    int16_t err = 0;
    return NL_GETLIBRARYINFO(item, text, sizeof text, &err) >= 0 ? text : "";
}

}  // namespace

std::string failure_text(bool verbose, int16_t *number) {
    char line[512];
    int16_t err = 0;
    const int16_t found = NL_GETFAILURE(line, sizeof line, &err);
    // Set before the early return, so the caller gets 0, not an old value, when there is no
    // failure to report.
    if (number != nullptr) *number = found > 0 ? found : 0;
    if (found <= 0 || line[0] == '\0') return "the library gave no reason";
    return printable(line) + (verbose ? " (" + std::to_string(found) + ")" : "");
}

std::string printable(std::string_view text) {
    // Only line ends at the tail are dropped; one inside the text is shown as \x0D or \x0A.
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string shown;
    for (const char c : text) {
        // Where char is signed, a byte such as 0xE9 would be negative and index outside the
        // digits. As unsigned it gives 14 and 9, shown as \xE9.
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F) {
            shown += c;
        } else {
            shown += "\\x";
            shown += digits[byte >> 4];
            shown += digits[byte & 0xF];
        }
    }
    return shown;
}

std::string error_text(int16_t error_number, bool verbose) {
    return std::string(NL_STRERROR(error_number)) +
           (verbose ? " (" + std::to_string(error_number) + ")" : "");
}

std::string trace_hint() {
    const std::string mask = library_info(NL_LIBINFO_TRACE_MASK);
    // A trace that is off answers "0", not an empty text, so both are tested.
    if (mask.empty() || mask == "0") return "";
    const std::string path = library_info(NL_LIBINFO_TRACE_PATH);
    if (path.empty()) return "";
    return "the library's trace is in " + path;
}

}  // namespace nltools
