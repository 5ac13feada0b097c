// The tools' login name and whole writes.
#include "process_io.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace nltools {

// Finds the user's name by trying three sources in turn, and writes a whole buffer by looping
// until nothing is left.
std::string login_name() {
    if (const char *name = getlogin(); name != nullptr && *name != '\0') return name;
    if (const passwd *pw = getpwuid(getuid()); pw != nullptr) return pw->pw_name;
    const char *user = std::getenv("USER");
    return user != nullptr ? user : "";
}

bool write_all(int fd, const char *data, size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        // After 3 of 10 bytes, the next write starts at byte 3 with 7 left.
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace nltools
