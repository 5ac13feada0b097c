// The platform services the library was written against, on Linux: profiles, string resources,
// files, ticks, formatting, modules. Names and meanings of the original platform's calls.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "qnetlib_resources.h"

// ---- Profiles (WIN.INI, private profile files) ----
// Bare file names are read in the profile directory; names with a separator go through the path
// mapping. Sections and keys match without regard to case; the first match wins.
int16_t GetPrivateProfileString(const char *section, const char *key, const char *default_text,
                                char *out, int16_t size, const char *file);
uint16_t GetPrivateProfileInt(const char *section, const char *key, int16_t default_value,
                              const char *file);
int16_t GetProfileString(const char *section, const char *key, const char *default_text, char *out,
                         int16_t size);
uint16_t GetProfileInt(const char *section, const char *key, int16_t default_value);
// Between begin and end on one thread, a profile file checked once is taken as unchanged at its
// later reads: one routine that reads the same file twice makes one statx of it. Spans nest.
void profile_check_span_begin();
void profile_check_span_end();

// ---- String resources ----
// Copies row `id` of the module's string table, cut to size - 1 characters; returns the count, 0
// when the row does not exist.
int16_t LoadString(uint16_t instance, uint16_t id, char *out, int16_t size);

// ---- Files ----
constexpr uint16_t OF_EXIST = 0x4000;
constexpr int16_t HFILE_ERROR = -1;
struct OFSTRUCT {
    char path[260];
};
// Existence test (mode OF_EXIST): resolves the name as the module search does; -1 when absent.
int16_t OpenFile(const char *name, OFSTRUCT *of, uint16_t mode);
int16_t _lopen(const char *path, int16_t mode);  // existing files only; mode 2 = read/write
int32_t _llseek(int16_t file, int32_t offset, int16_t origin);
uint16_t _lwrite(int16_t file, const char *data, uint16_t count);
int16_t _lclose(int16_t file);
// An existing log file (the trace) opened to append to: each _lwrite lands whole at the file's end,
// even with other processes writing to it. Only a regular file, not reached through a symlink, of
// the effective user or root and not writable by others is opened; HFILE_ERROR otherwise.
int16_t platform_open_log(const char *path);

// ---- Time ----
uint32_t GetTickCount();  // CLOCK_MONOTONIC in milliseconds, modulo 2^32

// ---- Formatting and strings ----
// The conversions %d %x (16-bit), %lu %lx %lX (32-bit), %s, %%. Never writes more than `size`
// bytes (NUL included); returns the characters written without the NUL.
int16_t wvsprintf(char *out, uint16_t size, const char *format, va_list args);
int16_t wsprintf(char *out, uint16_t size, const char *format, ...);
char *lstrcpy(char *dst, const char *src);
char *lstrcpyn(char *dst, const char *src, int16_t size);  // at most size - 1 chars and a NUL
char *lstrcat(char *dst, const char *src);
int16_t lstrlen(const char *s);

// ---- Modules ----
// Handles are 16-bit; 32 and above are valid, below 32 an error code (2: file not found).
constexpr uint16_t MODULE_FIRST_VALID = 32;
uint16_t platform_library_instance();    // the library's own module handle
uint16_t LoadLibrary(const char *name);  // "sockdos.dll" is built in; others are shared objects
void FreeLibrary(uint16_t module);
const nl_module_resources *platform_module_resources(uint16_t module);  // nullptr if none
bool platform_module_loaded(uint16_t module);                           // for tests and diagnostics
int16_t platform_modules_loaded_count();            // modules loaded with LoadLibrary and not freed
const char *platform_module_path(uint16_t module);  // file a module came from; nullptr if none

// ---- Memory ----
void UnlockSegment(int16_t segment);

// ---- Where things are ----
// The profile directory: $QNETLIB_WINDIR, else ${XDG_CONFIG_HOME:-$HOME/.config}/qnetlib.
const char *platform_profile_dir();
// The file that holds the library's code (libqnetlib.so, or a program it is linked into); "" if
// it cannot be told.
const char *platform_library_file();
// Maps a platform path (\ for /, X: drives) or bare name to a Linux path; false if it cannot.
bool platform_map_path(const char *path, char *out, int16_t size);
// The existing file a profile or file name stands for (case-insensitive, as the profile calls
// find it); false when there is none or its path does not fit.
bool platform_find_file(const char *name, char *out, int16_t size);
// Whether the Linux path names a regular file this process can open for reading.
bool platform_file_readable(const char *path);
// Re-reads the environment (profile directory, drives); for tests that restart the library.
void platform_reset();
// A variable of the process environment, nullptr when it is not set.
const char *platform_environment(const char *name);
