// Test fixture: a fresh library per test, with its own profile directory and trace file.
#include "support/library_fixture.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "frame/startup.h"

namespace qtest {

namespace {

const char *const windir_variable = "QNETLIB_WINDIR";
const char *const drive_c_variable = "QNETLIB_DRIVE_C";

// The environment the library saw before the first Library of the process, restored by the last.
struct SavedEnvironment {
    // An empty optional means the variable was unset, which is kept apart from set but empty.
    std::optional<std::string> windir;
    std::optional<std::string> drive_c;
};
SavedEnvironment saved_environment;
int live_libraries = 0;

// Copies the value, because the pointer getenv gives may not outlive a later setenv.
std::optional<std::string> get_variable(const char *name) {
    const char *value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

// The inverse of get_variable: a missing value removes the variable instead of setting it to "".
void put_variable(const char *name, const std::optional<std::string> &value) {
    if (value) {
        setenv(name, value->c_str(), 1);
    } else {
        unsetenv(name);
    }
}

// A file that cannot be opened reads as "".
std::string read_all(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// "<digits> : QNETLIB : " at the start of text, or 0.
size_t prefix_length(const std::string &text) {
    // For "12 : QNETLIB : hello" the digits end at i = 2 and the fixed part is 13 long, so 15
    // characters are cut; text with no leading digit keeps its whole length.
    size_t i = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9')
        ++i;
    static const std::string rest = " : QNETLIB : ";
    if (i == 0 || text.compare(i, rest.size(), rest) != 0) return 0;
    return i + rest.size();
}

}  // namespace

std::string trace_section(const std::string &dir, uint32_t mask) {
    return "[TALVIX]\r\nDebugMask=" + std::to_string(mask) + "\r\nDebugDir=" + dir + "\r\n";
}

Library::Library(const std::string &talvix_extra, uint32_t mask) {
    // mkdtemp replaces the six X's in place, so pattern holds the real directory name afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "qnetlib-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    // Both files have to exist before restart() at the end, since the library reads its profile
    // then.
    write_file("TALVIX.INI", trace_section(dir_, mask) + talvix_extra);
    write_file("talvix.txt", "");
    // Only the first of several overlapping Libraries saves; a later one would record the
    // directory the first had set.
    if (live_libraries++ == 0)
        saved_environment = {get_variable(windir_variable), get_variable(drive_c_variable)};
    restart();
}

Library::~Library() {
    // The environment is put back before the restart, so that the library comes up with the
    // original settings, and the directory goes last, once the library has been restarted away
    // from it.
    if (--live_libraries == 0) {
        put_variable(windir_variable, saved_environment.windir);
        put_variable(drive_c_variable, saved_environment.drive_c);
    }
    qnetlib_restart();
    // The overload taking an error code keeps a failed removal from throwing out of the
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

void Library::write_file(const std::string &name, const std::string &content) const {
    std::ofstream out(path(name), std::ios::binary | std::ios::trunc);
    out << content;
    // A failed open shows up here too, because output to a failed stream leaves it failed.
    if (!out) throw std::runtime_error("cannot write " + path(name));
}

void Library::copy_file(const std::string &source, const std::string &name) const {
    std::filesystem::copy_file(source, path(name),
                               std::filesystem::copy_options::overwrite_existing);
}

void Library::remove_file(const std::string &name) const {
    std::error_code ignored;
    std::filesystem::remove(path(name), ignored);
}

bool Library::exists(const std::string &name) const {
    return std::filesystem::exists(path(name));
}

void Library::restart() const {
    // Set again at each restart, so that with several Libraries alive the one restarted last is
    // the one in force.
    setenv(windir_variable, dir_.c_str(), 1);
    unsetenv(drive_c_variable);
    qnetlib_restart();
}

std::string Library::trace_raw() const {
    return read_all(path("talvix.txt"));
}

std::vector<std::string> Library::trace_lines() const {
    std::string raw = trace_raw();
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < raw.size()) {
        size_t end = raw.find("\r\n", start);
        // With no CR LF left, npos as the length takes everything to the end.
        std::string line = raw.substr(start, end == std::string::npos ? end : end - start);
        lines.push_back(line.substr(prefix_length(line)));
        if (end == std::string::npos) break;
        // A trace ending in CR LF gives no empty last line, but an empty line in the middle is
        // kept: "a\r\n\r\nb" becomes "a", "", "b".
        start = end + 2;
    }
    return lines;
}

void Library::clear_trace() const {
    write_file("talvix.txt", "");
}

}  // namespace qtest
