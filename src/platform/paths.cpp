// Where things are: the profile directory, the drives, the library's directory, and the mapping
// of the original platform's names and paths onto Linux paths.
#include <dlfcn.h>
#include <link.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "platform/platform.h"
#include "platform/platform_internal.h"
#include "platform/profile_files.h"

namespace platform_internal {

// Joins the pieces whole or not at all: if one does not fit, out becomes "" so that no caller uses
// a cut path. The pieces must not lie in out, which is overwritten as they are read.
bool assemble(char *out, std::size_t size, std::initializer_list<std::string_view> pieces) {
    if (size == 0) return false;
    std::size_t used = 0;
    for (std::string_view piece : pieces) {
        // used stays below size, so the subtraction cannot wrap, and >= keeps a place for the NUL:
        // size 4 takes "abc" but not "abcd".
        if (piece.size() >= size - used) {
            out[0] = '\0';
            return false;
        }
        if (piece.empty()) continue;  // an empty view may have no data pointer at all
        std::memcpy(out + used, piece.data(), piece.size());
        used += piece.size();
    }
    out[used] = '\0';
    return true;
}

namespace {

// Plain arrays, not strings: the library's unload (an ELF destructor) may still map paths after
// the C++ statics of this file would have been destroyed.
struct Environment {
    bool loaded;
    PathBuffer profile;
    // Indexed by letter, A at 0; "" marks a drive with no directory configured.
    std::array<PathBuffer, 26> drives;
    // Set after a failed lookup too, so a failure is kept as empty paths until platform_reset.
    bool library_looked_up;
    PathBuffer library;
    PathBuffer library_file;
};
// Static storage starts zeroed, so both flags are false and the paths empty before first use.
Environment environment;

bool is_separator(char c) {
    return c == '/' || c == '\\';
}

bool has_drive(std::string_view name) {
    if (name.size() < 2 || name[1] != ':') return false;
    char c = name[0];
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Changes ASCII letters only, whatever the locale; equal_nocase therefore compares other bytes
// exactly.
char upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// A directory from the environment, without its trailing slashes (the root stays "/").
void set_directory(PathBuffer &out, std::string_view dir) {
    // Stopping at one character keeps "/" from becoming empty, which would mean not configured.
    while (dir.size() > 1 && dir.back() == '/')
        dir.remove_suffix(1);
    if (!assemble(out.data(), out.size(), {dir})) out[0] = '\0';
}

// A variable set to "" counts as unset. The pointer belongs to the process environment, so callers
// copy the text.
const char *non_empty_env(const char *name) {
    const char *value = std::getenv(name);
    return (value != nullptr && value[0] != '\0') ? value : nullptr;
}

// The first source that applies wins: QNETLIB_WINDIR, XDG_CONFIG_HOME, HOME, then the user's
// password entry. If none does, out stays "" and bare file names cannot be resolved.
void read_profile_dir(PathBuffer &out) {
    out[0] = '\0';
    if (const char *windir = non_empty_env("QNETLIB_WINDIR")) {
        set_directory(out, windir);
        return;
    }
    // A relative XDG_CONFIG_HOME is invalid and ignored, as the base-directory rules say.
    const char *xdg = non_empty_env("XDG_CONFIG_HOME");
    if (xdg != nullptr && xdg[0] == '/') {
        assemble(out.data(), out.size(), {xdg, "/qnetlib"});
        return;
    }
    const char *home = non_empty_env("HOME");
    // home may point into this buffer after the password lookup, so it must live until the path is
    // assembled below.
    std::array<char, 4096> pwbuf;
    passwd pw;
    passwd *found = nullptr;
    // getpwuid_r also returns 0 when the user has no entry, which only a null found reveals.
    if (home == nullptr && getpwuid_r(getuid(), &pw, pwbuf.data(), pwbuf.size(), &found) == 0 &&
        found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
        home = found->pw_dir;
    }
    if (home != nullptr && home[0] == '/') {
        std::string_view h(home);
        while (h.size() > 1 && h.back() == '/')
            h.remove_suffix(1);
        // For a home of "/" the piece is left out, giving "/.config/qnetlib" without a double
        // slash.
        assemble(out.data(), out.size(), {h == "/" ? "" : h, "/.config/qnetlib"});
    }
}

void load_environment() {
    read_profile_dir(environment.profile);
    char name[] = "QNETLIB_DRIVE_X";
    for (int i = 0; i < 26; ++i) {
        // sizeof name counts the NUL, so this index is the X; i = 2 gives QNETLIB_DRIVE_C.
        name[sizeof name - 2] = static_cast<char>('A' + i);
        const char *value = non_empty_env(name);
        set_directory(environment.drives[i], value != nullptr ? value : "");
    }
    environment.loaded = true;
}

// The variables are read on first use and kept; later changes to them show only after
// platform_reset.
Environment &env() {
    if (!environment.loaded) load_environment();
    return environment;
}

// The file and directory of the object that holds this code: libqnetlib.so, or the executable
// that the library is linked into (whose link map has an empty name).
void look_up_library(PathBuffer &out, PathBuffer &file) {
    out[0] = '\0';
    file[0] = '\0';
    Dl_info info;
    link_map *map = nullptr;
    if (dladdr1(reinterpret_cast<void *>(&platform_library_instance), &info,
                reinterpret_cast<void **>(&map), RTLD_DL_LINKMAP) == 0) {
        return;
    }
    if (map == nullptr || map->l_name == nullptr || map->l_name[0] == '\0') {
        ssize_t n = readlink("/proc/self/exe", file.data(), file.size() - 1);
        if (n <= 0) {
            file[0] = '\0';
            return;
        }
        // readlink writes no NUL, which is why it was given one byte less than the buffer holds.
        file[static_cast<std::size_t>(n)] = '\0';
    } else if (realpath(map->l_name, file.data()) == nullptr) {
        file[0] = '\0';
        return;
    }
    const char *slash = std::strrchr(file.data(), '/');
    if (slash == nullptr) return;
    std::size_t len = static_cast<std::size_t>(slash - file.data());
    // A file directly under the root has its slash at 0, and its directory is "/" rather than "".
    assemble(out.data(), out.size(), {len == 0 ? "/" : std::string_view(file.data(), len)});
}

}  // namespace

// stat follows symlinks, so a link to a regular file counts; any error counts as no.
bool is_regular_file(const char *path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

const char *profile_dir() {
    return env().profile.data();
}

// Only C falls back to the profile directory. For other unset letters, and for characters that are
// not letters, the result is "", which platform_map_path treats as failure.
const char *drive_dir(char letter) {
    letter = upper(letter);
    if (letter < 'A' || letter > 'Z') return "";
    const char *dir = env().drives[static_cast<std::size_t>(letter - 'A')].data();
    if (dir[0] == '\0' && letter == 'C') return profile_dir();
    return dir;
}

const char *library_dir() {
    if (!environment.library_looked_up) {
        look_up_library(environment.library, environment.library_file);
        environment.library_looked_up = true;
    }
    return environment.library.data();
}

const char *library_file() {
    // Called for the lookup it may trigger, which fills library_file as well as the directory.
    library_dir();
    return environment.library_file.data();
}

// An empty name counts as bare, so callers that need a real name check for that themselves.
bool is_bare_name(std::string_view name) {
    if (has_drive(name)) return false;
    for (char c : name) {
        if (is_separator(c)) return false;
    }
    return true;
}

bool equal_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (upper(a[i]) != upper(b[i])) return false;
    }
    return true;
}

// Builds the path without looking at the disk. "." and ".." are refused because they name
// directories, and an empty dir because the result would fall under the root.
bool exact_in_dir(std::string_view dir, std::string_view name, PathBuffer &out) {
    if (dir.empty() || name.empty() || name == "." || name == "..") return false;
    std::string_view joint = dir.back() == '/' ? "" : "/";
    return assemble(out.data(), out.size(), {dir, joint, name});
}

namespace {

// Calls look(dir, name) with the directory and last component a file name stands for.
template <class Look>
bool in_file_dir(const char *name, Look look) {
    if (name == nullptr || name[0] == '\0') return false;
    // An empty profile directory is not checked here; exact_in_dir refuses it for both kinds of
    // look.
    if (is_bare_name(name)) return look(profile_dir(), std::string_view(name));
    PathBuffer mapped;
    if (!platform_map_path(name, mapped.data(), static_cast<int16_t>(mapped.size() - 1))) {
        return false;
    }
    const char *slash = std::strrchr(mapped.data(), '/');
    if (slash == nullptr) return false;  // a mapped path always names its directory
    std::size_t len = static_cast<std::size_t>(slash - mapped.data());
    std::string_view dir = len == 0 ? std::string_view("/") : std::string_view(mapped.data(), len);
    // dir points into mapped, so look must not keep it. Only the last component can be matched
    // without regard to case; the directories before it are used as spelled.
    return look(dir, std::string_view(slash + 1));
}

}  // namespace

// Succeeds only for an existing regular file, and out then holds the name as spelled on disk.
bool resolve_file(const char *name, PathBuffer &out) {
    return in_file_dir(name, [&](std::string_view dir, std::string_view base) {
        return find_in_dir(dir, base, out);
    });
}

// Gives the path with the name as the caller spelled it, whether or not such a file exists.
bool exact_file_path(const char *name, PathBuffer &out) {
    return in_file_dir(name, [&](std::string_view dir, std::string_view base) {
        return exact_in_dir(dir, base, out);
    });
}

bool resolve_module_file(const char *name, PathBuffer &out) {
    if (resolve_file(name, out)) return true;
    // The library's directory comes second, so a module in the profile directory takes precedence.
    // Names with a path or drive get no second try.
    return is_bare_name(name) && find_in_dir(library_dir(), name, out);
}

}  // namespace platform_internal

using namespace platform_internal;

const char *platform_profile_dir() {
    return profile_dir();
}

const char *platform_library_file() {
    return library_file();
}

// Drive letters stand for configured directories (C: defaults to the profile directory); any
// other relative path is taken in the profile directory, never in the current one.
bool platform_map_path(const char *path, char *out, int16_t size) {
    if (out == nullptr || size <= 0) return false;
    out[0] = '\0';
    if (path == nullptr) return false;
    std::string_view rest(path);
    std::string_view base;
    if (has_drive(rest)) {
        base = drive_dir(rest[0]);
        // "C:X" and "C:\X" map alike, since no current directory is kept per drive.
        rest.remove_prefix(2);
        if (base.empty()) return false;
    } else if (!rest.empty() && is_separator(rest[0])) {
        // A leading separator without a drive makes the path absolute on the Linux side; only its
        // backslashes change.
        base = "";
    } else {
        base = profile_dir();
        if (base.empty()) return false;
    }
    std::string_view joint;
    // Leaves one separator at the seam: "/" with "\x" drops one, "/a" with "x" adds one, and "/a"
    // with "\x" already has it. An empty rest maps to the base directory itself.
    if (!base.empty() && !rest.empty()) {
        if (base.back() == '/' && is_separator(rest[0])) {
            rest.remove_prefix(1);
        } else if (base.back() != '/' && !is_separator(rest[0])) {
            joint = "/";
        }
    }
    std::size_t capacity = static_cast<std::size_t>(size);
    if (!assemble(out, capacity, {base, joint, rest})) return false;
    // Starts after the base, because a backslash in a configured directory is part of its Linux
    // name. With C at "/srv/win", "C:\DATA\A.INI" becomes "/srv/win/DATA/A.INI".
    for (char *p = out + base.size(); *p != '\0'; ++p) {
        if (*p == '\\') *p = '/';
    }
    return true;
}

bool platform_find_file(const char *name, char *out, int16_t size) {
    if (out == nullptr || size <= 0) return false;
    out[0] = '\0';
    PathBuffer found;
    if (name == nullptr || !resolve_file(name, found)) return false;
    std::size_t length = std::strlen(found.data());
    // A path that does not fit, NUL included, is a failure and out stays "", never a cut path.
    if (length >= static_cast<std::size_t>(size)) return false;
    std::memcpy(out, found.data(), length + 1);
    return true;
}

// Rereads the environment at once and drops what was kept under the old directories. The library's
// location is only marked stale and is looked up at the next request.
void platform_reset() {
    load_environment();
    forget_profile_files();
    forget_searches();
    environment.library_looked_up = false;
}

// Returns null for an unset variable but passes "" through, unlike non_empty_env. name must not be
// null.
const char *platform_environment(const char *name) {
    return std::getenv(name);
}
