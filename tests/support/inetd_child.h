// A program started as inetd starts a service: the connection is its standard input and output.
#pragma once

#include <sys/types.h>
#include <unistd.h>

namespace qtest {

// Forks `path` in a session of its own with `fd` as its standard input, output and error and
// every other descriptor closed; returns the child's pid, -1 when fork fails. The caller still
// owns `fd`. Header-only, so that the benchmarks start their daemons the same way.
inline pid_t spawn_inetd_child(const char *path, int fd) {
    char *const argv[] = {const_cast<char *>(path), nullptr};
    pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        setsid();
        dup2(fd, 0);
        dup2(fd, 1);
        dup2(fd, 2);
        close_range(3, ~0u, 0);
        execv(path, argv);
        _exit(127);
    }
    return pid;
}

}  // namespace qtest
