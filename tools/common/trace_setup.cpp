// The library reads its trace settings as it loads, so a trace asked for on the command line
// needs a fresh process with a profile directory that turns the trace on.
#include "trace_setup.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "qnetlib.h"

namespace nltools {

namespace {

constexpr const char *TRACED_MARK = "QNETLIB_TOOL_TRACED";
constexpr int EVERY_CATEGORY = 65535;

std::string library_info(int16_t item) {
    char text[4096] = "";
    int16_t err = 0;
    return NL_GETLIBRARYINFO(item, text, sizeof text, &err) >= 0 ? text : "";
}

std::string file_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Every entry of `from` but its settings file, its trace and `to` itself, linked into `to`.
void link_entries(const std::string &from, const std::string &to) {
    DIR *d = opendir(from.c_str());
    if (d == nullptr) return;
    while (const dirent *entry = readdir(d)) {
        const char *name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0 ||
            strcasecmp(name, "TALVIX.INI") == 0 || strcasecmp(name, "talvix.txt") == 0 ||
            from + "/" + name == to)
            continue;
        [[maybe_unused]] const int linked =
            symlink((from + "/" + name).c_str(), (to + "/" + name).c_str());
    }
    closedir(d);
}

}  // namespace

bool run_traced(const std::string &dir, char **argv, std::string &why) {
    if (std::getenv(TRACED_MARK) != nullptr) return true;
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        why = "cannot make the trace directory " + dir + ": " + std::strerror(errno);
        return false;
    }
    char resolved[4096];
    if (realpath(dir.c_str(), resolved) == nullptr) {
        why = "cannot find the trace directory " + dir + ": " + std::strerror(errno);
        return false;
    }
    const std::string where = resolved;
    const std::string own = library_info(NL_LIBINFO_PROFILE_DIR);
    const std::string settings = library_info(NL_LIBINFO_TALVIX_INI);
    const std::string user_text = settings.empty() ? "" : file_text(settings);
    // The first [TALVIX] section of the file is the one read: ours, then the user's settings.
    std::ofstream out(where + "/TALVIX.INI", std::ios::binary | std::ios::trunc);
    out << "[TALVIX]\r\nDebugMask=" << EVERY_CATEGORY << "\r\nDebugDir=" << where << "\r\n\r\n"
        << user_text;
    out.close();
    if (!out) {
        why = "cannot write " + where + "/TALVIX.INI";
        return false;
    }
    // The library adds to a trace file that is there; it makes none.
    std::ofstream(where + "/talvix.txt", std::ios::binary | std::ios::app);
    if (!own.empty() && own != where) link_entries(own, where);
    setenv("QNETLIB_WINDIR", where.c_str(), 1);
    setenv(TRACED_MARK, "1", 1);
    execv("/proc/self/exe", argv);
    why = std::string("cannot run again with the trace on: ") + std::strerror(errno);
    return false;
}

}  // namespace nltools
