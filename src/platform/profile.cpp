// Profile reading: [section] lines and key=value lines of WIN.INI and private profile files.
#include <cstring>

#include "platform/platform.h"
#include "platform/platform_internal.h"
#include "platform/profile_files.h"

namespace {

using platform_internal::equal_nocase;
using platform_internal::ProfileFile;

// Longer lines are skipped whole rather than cut, so that no half value is ever read.
constexpr std::size_t MAX_LINE = 4096;
using Line = std::array<char, MAX_LINE>;

constexpr const char *WIN_INI = "WIN.INI";

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back()))
        s.remove_suffix(1);
    return s;
}

// Reads the next line without its line end; false at the end of the file.
bool next_line(ProfileFile &f, Line &line, std::string_view &text) {
    // A line past 4096 characters is still read to its newline with the excess dropped, so the
    // loop restarts at the beginning of the following line and not in the middle of the long one.
    for (;;) {
        std::size_t n = 0;
        bool overlong = false;
        int c;
        while ((c = f.get()) >= 0 && c != '\n') {
            if (n < line.size()) {
                line[n++] = static_cast<char>(c);
            } else {
                overlong = true;
            }
        }
        // Only an end of file with nothing read stops the caller; a last line that lacks its
        // newline is still returned, and an empty line comes back as empty text.
        if (c < 0 && n == 0 && !overlong) return false;
        if (overlong) continue;
        text = std::string_view(line.data(), n);
        return true;
    }
}

// The value of the first `key` line in a `section` of the file, trimmed and unquoted.
bool find_value(const char *file, const char *section, const char *key, Line &value,
                std::size_t &length) {
    if (section == nullptr || key == nullptr) return false;
    const char *name = file != nullptr ? file : WIN_INI;
    ProfileFile f;
    // The profile cache's lock is held from here until `f` goes out of scope, so nothing called in
    // between may open another profile file on this thread.
    if (!f.open(name)) return false;

    Line line;
    std::string_view text;
    bool first = true;
    bool in_section = false;
    bool found = false;
    while (!found && next_line(f, line, text)) {
        if (first && text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
        first = false;
        text = trim(text);
        if (text.empty() || text[0] == ';' || text[0] == '#') continue;
        if (text[0] == '[') {
            std::size_t close = text.find(']');
            if (close != std::string_view::npos) {
                // Text after the bracket is ignored: "[ Mail ] x" has its closing bracket at 7, so
                // " Mail " is cut out, trimmed and matched with "mail".
                in_section = equal_nocase(trim(text.substr(1, close - 1)), section);
            }
            continue;
        }
        // The first equals sign splits the line, so "path = a=b" gives key "path" and value "a=b".
        std::size_t equals = text.find('=');
        if (!in_section || equals == std::string_view::npos) continue;
        if (!equal_nocase(trim(text.substr(0, equals)), key)) continue;
        std::string_view v = trim(text.substr(equals + 1));
        // One pair of quotes is taken off after trimming, which keeps the spaces inside them. The
        // size test stops a lone quote from counting as both ends, where size() - 2 would wrap.
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        // The value is part of a line no longer than this buffer, so it fits. No NUL is added; the
        // length alone marks its end.
        std::memcpy(value.data(), v.data(), v.size());
        length = v.size();
        found = true;
    }
    return found;
}

// Copies at most size - 1 characters and a NUL; the source may be `out` itself (a default
// passed in the result buffer).
int16_t copy_cut(char *out, int16_t size, const char *source, std::size_t length) {
    std::size_t room = static_cast<std::size_t>(size) - 1;
    if (length > room) length = room;
    std::memmove(out, source, length);
    out[length] = '\0';
    return static_cast<int16_t>(length);
}

// Stops at the first character that is no digit and keeps the low 16 bits: "12ab" gives 12, "abc"
// 0, "70000" 4464 and "-1" 65535.
uint16_t parse_int(std::string_view v) {
    while (!v.empty() && is_blank(v.front()))
        v.remove_prefix(1);
    bool negative = !v.empty() && v.front() == '-';
    if (negative) v.remove_prefix(1);
    uint32_t value = 0;
    for (char c : v) {
        if (c < '0' || c > '9') break;
        value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    if (negative) value = 0u - value;
    return static_cast<uint16_t>(value);
}

}  // namespace

int16_t GetPrivateProfileString(const char *section, const char *key, const char *default_text,
                                char *out, int16_t size, const char *file) {
    if (out == nullptr || size <= 0) return 0;
    Line value;
    std::size_t length = 0;
    // A key with an empty value counts as found: the result is an empty string, not the default.
    if (find_value(file, section, key, value, length)) {
        return copy_cut(out, size, value.data(), length);
    }
    if (default_text == nullptr) default_text = "";
    return copy_cut(out, size, default_text, std::strlen(default_text));
}

uint16_t GetPrivateProfileInt(const char *section, const char *key, int16_t default_value,
                              const char *file) {
    Line value;
    std::size_t length = 0;
    // The default is for a value not found; one without digits gives 0.
    if (!find_value(file, section, key, value, length)) return static_cast<uint16_t>(default_value);
    return parse_int(std::string_view(value.data(), length));
}

int16_t GetProfileString(const char *section, const char *key, const char *default_text, char *out,
                         int16_t size) {
    return GetPrivateProfileString(section, key, default_text, out, size, WIN_INI);
}

uint16_t GetProfileInt(const char *section, const char *key, int16_t default_value) {
    return GetPrivateProfileInt(section, key, default_value, WIN_INI);
}
