// Shared set-up of the fuzz targets: the library on a scratch profile directory, the trace file,
// and the checks that every input leaves no slot, descriptor or trace line behind.
#pragma once

#include <cstdint>
#include <string>

namespace qtest {
class ScriptedStack;
}

namespace qfuzz {

// Once per process (LLVMFuzzerInitialize): a scratch profile directory in memory where one is
// available, TALVIX.INI with the trace off, an empty trace file, and the library restarted on it.
void start_library();

// The scratch profile directory, and a path inside it.
const std::string &profile_dir();
std::string profile_path(const std::string &name);

// Writes a file of the profile directory whole (the profile targets' one file per input).
void write_profile_file(const std::string &name, const std::string &content);

// Turns every trace category on or off for the next calls; turning it on empties the trace file.
void set_trace(bool on);
// The same with a mask of the categories to write (0 is off).
void set_trace_mask(uint32_t mask);
// What the trace file holds now.
std::string trace_text();
// The trace file's path, as the library is given it.
const char *trace_file_path();

// Fails the input (abort, which libFuzzer reports with the input) unless the condition holds.
void check(bool condition, const char *what);
[[noreturn]] void fail(const char *what, const std::string &detail = "");

// After each input: every slot free, the free count back at 16, no descriptor left open on the
// scripted stack. Then the per-input state (host entry, reserved-port cursor, trace) is reset.
void check_no_leaks(const qtest::ScriptedStack &stack);
void reset_after_input();

// Text shown in a failure message: printable bytes as they are, others as \xNN.
std::string shown(const std::string &bytes);

// A fuzzed text as a C string sees it, up to its first NUL: the reference reads what the library
// reads.
std::string c_string(const std::string &bytes);

}  // namespace qfuzz
