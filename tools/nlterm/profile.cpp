// Finding nlterm's installed profile file, reading NetworkService the way the library does, and
// the profile written for a session on a port of its own.
#include "profile.h"

#include <dirent.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string_view>

#ifndef NLTERM_INSTALLED_PROFILE
// An empty path fails readable(), so installed_profile() passes over this candidate when the build
// names none.
#define NLTERM_INSTALLED_PROFILE ""
#endif

namespace nlterm {

namespace {

constexpr const char *PROFILE_NAME = "nlterm.ini";

bool readable(const std::string &path) {
    return !path.empty() && access(path.c_str(), R_OK) == 0;
}

std::string executable_dir() {
    char path[4096];
    // readlink adds no terminating zero, so the string below is built from the returned length.
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return "";
    std::string exe(path, static_cast<size_t>(n));
    return exe.substr(0, exe.rfind('/'));
}

// The library's profile directory, for bare file names.
std::string profile_dir() {
    // The first usable variable wins. QNETLIB_WINDIR is taken as it stands, while the other two
    // count only as absolute paths and get a qnetlib directory added.
    const char *windir = std::getenv("QNETLIB_WINDIR");
    if (windir != nullptr && *windir != '\0') return windir;
    const char *xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/qnetlib";
    const char *home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') return std::string(home) + "/.config/qnetlib";
    return "";
}

// A file of the directory whose name matches without regard to case, as the library finds it.
std::string find_nocase(const std::string &dir, const std::string &name) {
    // The exact spelling goes first. Failing that, the smallest matching name in byte order is
    // chosen, so the result does not depend on the order readdir gives: "NET.INI" beats "Net.ini".
    if (readable(dir + "/" + name)) return dir + "/" + name;
    std::string found;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *entry = readdir(d)) {
            if (strcasecmp(entry->d_name, name.c_str()) == 0 &&
                (found.empty() || found > entry->d_name)) {
                found = entry->d_name;
            }
        }
        closedir(d);
    }
    return found.empty() ? "" : dir + "/" + found;
}

// Dropping '\r' lets files with CR LF line ends read the same as those with LF alone.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
        s.remove_suffix(1);
    }
    return s;
}

// The sizes are compared first because a view has no terminating zero, and because strncasecmp
// over a's length alone would accept a longer b that merely starts with a.
bool same_nocase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// A profile beside the executable comes before the shared one, and the path set at build time
// comes last.
std::string installed_profile() {
    const std::string here = executable_dir();
    for (const std::string &candidate :
         {here + "/" + PROFILE_NAME, here + "/../share/qnetlib/" + PROFILE_NAME,
          std::string(NLTERM_INSTALLED_PROFILE)}) {
        if (readable(candidate)) return candidate;
    }
    return "";
}

bool network_service(const std::string &file, const std::string &section, int &service,
                     std::string &why) {
    const bool bare = file.find('/') == std::string::npos;
    const std::string dir = bare ? profile_dir() : "";
    const std::string path = bare ? find_nocase(dir, file) : file;
    if (path.empty()) {
        why = dir.empty() ? "there is no profile directory ($HOME is not set)"
                          : "no file of that name, in any case, in " + dir;
        return false;
    }
    std::ifstream in(path);
    if (!in) {
        why = "looked at " + path + ": " + std::strerror(errno);
        return false;
    }
    // Set before the scan, so a missing section or key leaves the default in place and still
    // counts as success.
    service = 1;
    bool in_section = false;
    std::string line;
    while (std::getline(in, line)) {
        const std::string_view text = trim(line);
        if (!text.empty() && text.front() == '[') {
            const size_t close = text.find(']');
            // For "[ Telnet ]" close is 9, so the 8 characters between the brackets are taken and
            // trimmed to "Telnet". A header with no ']' ends the current section. A later section
            // of the same name is searched too if the key has not turned up yet.
            in_section = close != std::string_view::npos &&
                         same_nocase(trim(text.substr(1, close - 1)), section);
            continue;
        }
        const size_t equals = text.find('=');
        if (!in_section || equals == std::string_view::npos) continue;
        if (!same_nocase(trim(text.substr(0, equals)), "NetworkService")) continue;
        // atoi needs a terminated string, hence the copy. It reads leading digits and ignores the
        // rest, so "2 x" gives 2 and a value without a number gives 0.
        service = std::atoi(std::string(trim(text.substr(equals + 1))).c_str());
        return true;  // the first match wins
    }
    return true;
}

std::string write_port_profile(bool telnet, const std::string &port, std::string &why) {
    const char *tmp = std::getenv("TMPDIR");
    std::string path =
        std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/nlterm-XXXXXX.ini";
    // mkstemps replaces the XXXXXX inside path itself, so path names the real file afterwards. The
    // 4 is the length of ".ini", which has to stay at the end.
    const int fd = mkstemps(path.data(), 4);
    if (fd < 0) {
        why = "cannot write a profile for the port in " + path + ": " + std::strerror(errno);
        return "";
    }
    const std::string text = std::string("[") + (telnet ? "telnet" : "rlogin") +
                             "]\r\nNetworkService=" + (telnet ? "2" : "1") + "\r\nPort=" + port +
                             "\r\n";
    // A short write counts as a failure, and the partial file is removed so that no caller is
    // handed half a profile.
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    if (!written) {
        unlink(path.c_str());
        why = "cannot write a profile for the port in " + path;
        return "";
    }
    return path;
}

}  // namespace nlterm
