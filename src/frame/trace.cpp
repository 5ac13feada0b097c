// The trace log: reading its settings, and appending one line per call to the trace file.
#include "frame/trace.h"

#include <cstdarg>
#include <cstdint>
#include <cstring>

#include "frame/settings.h"
#include "platform/platform.h"

uint32_t trace_mask = 0;
char trace_path[260];

namespace {

// The mask's text is read into as many bytes as a string-table row's.
constexpr int16_t MASK_TEXT_SIZE = SETTING_TEXT_SIZE;
constexpr uint16_t LINE_SIZE = 256;
const char trace_file_name[] = "\\talvix.txt";

struct category_row {
    uint16_t category;
    const char *name;
};

const category_row category_rows[] = {
    {TRACE_ERROR, "TRACE_ERROR"},     {TRACE_SESSION, "TRACE_SESSION"},
    {TRACE_CLOSE, "TRACE_CLOSE"},     {TRACE_RECV, "TRACE_RECV"},
    {TRACE_SEND, "TRACE_SEND"},       {TRACE_SOCKET, "TRACE_SOCKET"},
    {TRACE_CONNECT, "TRACE_CONNECT"}, {TRACE_IOCTL, "TRACE_IOCTL"},
    {TRACE_PEER, "TRACE_PEER"},       {TRACE_HOST, "TRACE_HOST"},
    {TRACE_PARSE, "TRACE_PARSE"},
};

// The value of the run of digits that ends the text, modulo 2^32; 0 when it ends in a non-digit.
uint32_t trailing_number(const char *text, int16_t length) {
    uint32_t value = 0;
    uint32_t multiplier = 1;
    for (int16_t i = static_cast<int16_t>(length - 1); i >= 0; --i) {
        if (text[i] < '0' || text[i] > '9') break;
        value += static_cast<uint32_t>(text[i] - '0') * multiplier;
        multiplier *= 10;
    }
    return value;
}

uint16_t written(int16_t count) {
    return count > 0 ? static_cast<uint16_t>(count) : 0;
}

// Expands "<tick> : <module> : " and the caller's format with its arguments into line
// (LINE_SIZE bytes) and returns the length. A text that must be cut keeps its format's CR LF.
uint16_t expand_line(char *line, const char *format, va_list args) {
    // First stage: "%lu : QNETLIB : " followed by the caller's format, unexpanded.
    char pattern[LINE_SIZE];
    int16_t pattern_length =
        wsprintf(pattern, sizeof pattern, "%%lu : %s : %s", module_name(), format);
    if (pattern_length < 3) return 0;

    size_t format_length = std::strlen(format);
    bool line_end = format_length >= 2 && std::memcmp(format + format_length - 2, "\r\n", 2) == 0;
    // The line end goes back on after the expansion, so that a cut text keeps it; a first stage
    // cut between CR and LF leaves a lone CR, which goes too.
    if (line_end && std::memcmp(pattern + pattern_length - 2, "\r\n", 2) == 0) {
        pattern[pattern_length - 2] = '\0';
    } else if (line_end && pattern[pattern_length - 1] == '\r') {
        pattern[pattern_length - 1] = '\0';
    }
    uint16_t room = line_end ? LINE_SIZE - 2 : LINE_SIZE;

    // Second stage: the pattern opens with "%lu", which the tick fills; the caller's arguments
    // fill the rest (a va_list cannot have the tick put in front of it).
    uint16_t length = written(wsprintf(line, room, "%lu", GetTickCount()));
    length += written(wvsprintf(line + length, room - length, pattern + 3, args));
    if (line_end) {
        std::memcpy(line + length, "\r\n", 3);
        length += 2;
    }
    return length;
}

// Escapes at most `length` bytes of data, stopping at a NUL when asked to, into out.
const char *escape_into(const char *data, size_t length, bool to_nul, char *out) {
    static const char hex[] = "0123456789ABCDEF";
    size_t used = 0;
    for (size_t i = 0; i < length && !(to_nul && data[i] == '\0'); ++i) {
        uint8_t byte = static_cast<uint8_t>(data[i]);
        char piece[4] = {static_cast<char>(byte)};
        size_t size = 1;
        if (byte == '\\') {
            piece[1] = '\\';
            size = 2;
        } else if (byte < 0x20 || byte >= 0x7F) {
            piece[0] = '\\';
            piece[1] = 'x';
            piece[2] = hex[byte >> 4];
            piece[3] = hex[byte & 0xF];
            size = 4;
        }
        if (used + size > TRACE_TEXT_SIZE - 1) break;
        std::memcpy(out + used, piece, size);
        used += size;
    }
    out[used] = '\0';
    return out;
}

}  // namespace

const char *trace_category_name(uint16_t category) {
    for (const category_row &row : category_rows)
        if (row.category == category) return row.name;
    return nullptr;
}

void load_trace_settings(uint16_t instance) {
    load_version_strings(instance);

    char value[MASK_TEXT_SIZE];
    int16_t length = read_profile_text(
        instance, {ROW_PROFILE_FILE, ROW_TALVIX_SECTION, ROW_DEBUG_MASK}, "0", value, sizeof value);
    int16_t text_length = static_cast<int16_t>(std::strlen(value));
    if (length < 0) length = 0;
    if (length > text_length) length = text_length;
    trace_mask = trailing_number(value, length);
    if (trace_mask == 0) return;

    char default_dir[sizeof trace_path];
    LoadString(instance, ROW_DEFAULT_DEBUG_DIR, default_dir, sizeof default_dir);
    read_profile_text(instance, {ROW_PROFILE_FILE, ROW_TALVIX_SECTION, ROW_DEBUG_DIR}, default_dir,
                      trace_path, sizeof trace_path);
    // A directory with no room left for the file name turns the trace off: a cut path would
    // name some other file.
    if (std::strlen(trace_path) + std::strlen(trace_file_name) > sizeof trace_path - 1) {
        trace_path[0] = '\0';
        return;
    }
    lstrcat(trace_path, trace_file_name);
}

void trace_write(uint16_t category, const char *format, ...) {
    if ((category & trace_mask) == 0 || trace_path[0] == '\0') return;
    int16_t file = platform_open_log(trace_path);
    if (file < 0) return;

    char line[LINE_SIZE];
    va_list args;
    va_start(args, format);
    uint16_t length = expand_line(line, format, args);
    va_end(args);

    // One write per line, at the end of the file: lines of several programs interleave whole.
    _lwrite(file, line, length);
    _lclose(file);
}

const char *trace_escaped(const char *text, trace_text &&buffer) {
    if (text == nullptr) return nullptr;
    return escape_into(text, SIZE_MAX, true, buffer.shown);
}

const char *trace_escaped_bytes(const char *data, int16_t length, trace_text &&buffer) {
    if (data == nullptr) return nullptr;
    return escape_into(data, length > 0 ? static_cast<size_t>(length) : 0, false, buffer.shown);
}

void trace_reset_state() {
    trace_mask = 0;
    std::memset(trace_path, 0, sizeof trace_path);
}
