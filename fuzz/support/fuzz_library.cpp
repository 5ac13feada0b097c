// Shared set-up of the fuzz targets: scratch profile directory, trace file and leak checks.
#include "support/fuzz_library.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "frame/startup.h"
#include "frame/trace.h"
#include "names/names.h"
#include "sessions/sessions.h"
#include "sockets/slots.h"
#include "support/scripted_stack.h"

namespace qfuzz {

namespace {

// These three stay empty or -1 until start_library() fills them, so the path, trace and profile
// helpers below depend on that call having come first.
std::string directory;
std::string trace_path_text;
int trace_fd = -1;

// Memory-backed when the machine has it, so the inputs never wait on a disk.
std::filesystem::path scratch_base() {
    std::error_code ec;
    const std::filesystem::path shm("/dev/shm");
    if (std::filesystem::is_directory(shm, ec) && access(shm.c_str(), W_OK) == 0) return shm;
    return std::filesystem::temp_directory_path();
}

// Runs through atexit, so a normal exit cleans up, but fail() ends in abort(), which skips exit
// handlers and leaves the directory and its trace text on disk.
void remove_directory() {
    if (trace_fd >= 0) close(trace_fd);
    std::error_code ignored;
    if (!directory.empty()) std::filesystem::remove_all(directory, ignored);
}

}  // namespace

void start_library() {
    std::string pattern = (scratch_base() / "qnetlib-fuzz-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable string
    // and afterwards holds the real path.
    if (mkdtemp(pattern.data()) == nullptr) fail("mkdtemp failed");
    directory = pattern;
    std::atexit(remove_directory);
    write_profile_file("TALVIX.INI", "[TALVIX]\r\nDebugMask=0\r\n");
    // The empty file has to exist before the open below, which passes no O_CREAT.
    write_profile_file("talvix.txt", "");
    trace_path_text = profile_path("talvix.txt");
    trace_fd = open(trace_path_text.c_str(), O_RDWR | O_CLOEXEC);
    if (trace_fd < 0) fail("cannot open the trace file");
    setenv("QNETLIB_WINDIR", directory.c_str(), 1);
    unsetenv("QNETLIB_DRIVE_C");
    qnetlib_restart();
    check(MaxCons == SLOT_COUNT, "the library starts with every slot free");
}

const std::string &profile_dir() {
    return directory;
}

std::string profile_path(const std::string &name) {
    return directory + "/" + name;
}

void write_profile_file(const std::string &name, const std::string &content) {
    std::ofstream out(profile_path(name), std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) fail("cannot write a profile file", name);
}

void set_trace(bool on) {
    set_trace_mask(on ? 0xFFFFFFFFu : 0);
}

// A nonzero mask starts a fresh trace. Zero leaves the text alone, so it can still be read after
// tracing is switched off. Truncating keeps the same file, so trace_fd stays valid.
void set_trace_mask(uint32_t mask) {
    if (mask != 0) {
        if (ftruncate(trace_fd, 0) != 0) fail("cannot empty the trace file");
        std::snprintf(trace_path, sizeof trace_path, "%s", trace_path_text.c_str());
    }
    trace_mask = mask;
}

// Reads from offset 0 with pread, leaving the descriptor's own position untouched. A 5000-byte
// trace arrives as 4096 bytes, then 904, then 0, which ends the loop; a read error also ends it
// and returns what was gathered so far.
std::string trace_text() {
    std::string text;
    char chunk[4096];
    off_t at = 0;
    for (;;) {
        ssize_t n = pread(trace_fd, chunk, sizeof chunk, at);
        if (n <= 0) break;
        text.append(chunk, static_cast<size_t>(n));
        at += n;
    }
    return text;
}

const char *trace_file_path() {
    return trace_path_text.c_str();
}

void fail(const char *what, const std::string &detail) {
    std::fprintf(stderr, "\nqnetlib fuzz check failed: %s\n", what);
    if (!detail.empty()) std::fprintf(stderr, "  %s\n", detail.c_str());
    std::abort();
}

void check(bool condition, const char *what) {
    if (!condition) fail(what);
}

// The slot flags are checked before the counter so that a failure names the slot; the counter
// check then catches a count that disagrees with a table of free slots.
void check_no_leaks(const qtest::ScriptedStack &stack) {
    for (int16_t s = 0; s < SLOT_COUNT; ++s) {
        if ((slot_table[s].flags & SLOT_IN_USE) != 0) {
            fail("a slot is left in use", "slot " + std::to_string(s));
        }
    }
    check(MaxCons == SLOT_COUNT, "the free-slot count is back at 16");
    if (stack.open_descriptors() != 0) {
        fail("a descriptor is left open",
             std::to_string(stack.open_descriptors()) + " still open on the scripted stack");
    }
}

void reset_after_input() {
    names_reset_state();
    sessions_reset_state();
    set_trace(false);
}

// Backslash is escaped too, so a literal one can't be mistaken for the start of an escape: the
// bytes A, backslash, newline become A\x5c\x0a.
std::string shown(const std::string &bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if (c >= 32 && c < 127 && c != '\\') {
            out += static_cast<char>(c);
        } else {
            // Four characters plus the terminator; c is unsigned, so two hex digits always
            // suffice.
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

// Cuts at the first NUL: the five bytes a, b, NUL, c, d give "ab".
std::string c_string(const std::string &bytes) {
    return std::string(bytes.c_str());
}

}  // namespace qfuzz
