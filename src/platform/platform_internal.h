// Internals shared by the platform's files: where things are, and how names become Linux paths.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>

namespace platform_internal {

// Longest Linux path the platform handles, NUL included.
constexpr std::size_t PATH_SIZE = 4096;
using PathBuffer = std::array<char, PATH_SIZE>;

// The environment as of the last platform_reset (or first use).
const char *profile_dir();           // "" when there is none
const char *drive_dir(char letter);  // directory for drive "X:", "" when unmapped
const char *library_dir();           // directory holding the library's code, "" if unknown
const char *library_file();          // the file itself, "" if unknown

// Copies the pieces into `out` when they fit with their NUL; leaves `out` empty otherwise.
bool assemble(char *out, std::size_t size, std::initializer_list<std::string_view> pieces);

// stat() says a regular file (a symlink to one included).
bool is_regular_file(const char *path);

// A name with no separator and no drive: looked up in the platform's own directories.
bool is_bare_name(std::string_view name);

// ASCII comparison without regard to case, as the original platform matched names.
bool equal_nocase(std::string_view a, std::string_view b);

// The exact name in the directory, whether or not it exists: where find_in_dir looks first.
bool exact_in_dir(std::string_view dir, std::string_view name, PathBuffer &out);

// A regular file named `name` in `dir`: the exact name first, else one that matches without
// regard to case. Fills `out` with its Linux path. The directory is read at most once while it
// stays unchanged: what it held is kept, by the same rule as kept profile files.
bool find_in_dir(std::string_view dir, std::string_view name, PathBuffer &out);

// How many times a search without regard to case read a directory.
uint64_t directory_searches();
// Drops what the searches found (the environment was re-read).
void forget_searches();

// An existing regular file: bare names in the profile directory, others through the path mapping
// (the last component matched without regard to case when the exact name is absent).
bool resolve_file(const char *name, PathBuffer &out);

// The path resolve_file tries first, the name exactly as given, whether or not it exists: a
// caller that opens it and finds a regular file there has what resolve_file would give.
bool exact_file_path(const char *name, PathBuffer &out);

// As resolve_file, but a bare name is looked for in the profile directory and then in the
// library's directory: the module search.
bool resolve_module_file(const char *name, PathBuffer &out);

}  // namespace platform_internal
