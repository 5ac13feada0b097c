// A plain reader of the profile format, for holding the library's reader against.
#include "support/profile_reference.h"

#include <vector>

namespace qfuzz {

namespace {

// Looks up one setting in profile text by walking its lines in order, and turns a setting's text
// into a 16-bit number. The lookup remembers only whether the last complete section header
// matched, so a section that appears twice is searched in both places. The first matching key ends
// the walk. Nothing is kept between calls.
constexpr size_t LINE_LIMIT = 4096;  // longer lines are skipped whole

bool blank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

std::string trimmed(const std::string &s) {
    size_t first = 0, last = s.size();
    while (first < last && blank(s[first]))
        ++first;
    while (last > first && blank(s[last - 1]))
        --last;
    return s.substr(first, last - first);
}

// Folds ASCII letters only, whatever the locale; bytes above 127 compare exactly.
char folded(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
}

bool same_name(const std::string &a, const std::string &b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (folded(a[i]) != folded(b[i])) return false;
    }
    return true;
}

// A final newline adds no empty line: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

}  // namespace

std::optional<std::string> reference_profile_value(const std::string &file_text,
                                                   const std::string &section,
                                                   const std::string &key) {
    bool inside = false;
    bool first = true;
    for (std::string line : lines_of(file_text)) {
        // Skipped lines are never seen, so the first line looked at may follow one.
        if (line.size() > LINE_LIMIT) continue;
        // A byte order mark left in place would hide a '[' or key at the start of the line.
        if (first && line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);
        first = false;
        line = trimmed(line);
        if (line.empty() || line[0] == ';' || line[0] == '#') continue;
        if (line[0] == '[') {
            // A header without its bracket changes nothing.
            const size_t close = line.find(']');
            if (close != std::string::npos) {
                // Text after the first ']' is ignored, so "[ Main ] x" opens "Main".
                inside = same_name(trimmed(line.substr(1, close - 1)), section);
            }
            continue;
        }
        const size_t equals = line.find('=');
        if (!inside || equals == std::string::npos) continue;
        if (!same_name(trimmed(line.substr(0, equals)), key)) continue;
        std::string value = trimmed(line.substr(equals + 1));
        // The size test keeps a lone quote from counting as both ends. Trimming came first, so
        // blanks inside the quotes survive.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            value = value.substr(1, value.size() - 2);
        }
        return value;
    }
    return std::nullopt;
}

uint16_t reference_profile_int(const std::string &value) {
    size_t i = 0;
    while (i < value.size() && blank(value[i]))
        ++i;
    const bool negative = i < value.size() && value[i] == '-';
    if (negative) ++i;
    uint32_t n = 0;
    for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i)
        n = n * 10 + static_cast<uint32_t>(value[i] - '0');
    // Unsigned wrap-around keeps the low 16 bits right however long the number: "65537" gives 1,
    // "-1" gives 65535, and no digits give 0.
    return static_cast<uint16_t>(negative ? 0u - n : n);
}

}  // namespace qfuzz
