// Test pieces in a forked child, their verdict passed back through a pipe.
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace qtest {

namespace {

// Monotonic milliseconds, so that a change of the wall clock cannot shorten or stretch the
// deadline.
int64_t now_ms() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000 + t.tv_nsec / 1'000'000;
}

}  // namespace

std::string run_in_child(const std::function<std::string()> &body, int seconds) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return "no pipe";
    pid_t child = fork();
    if (child < 0) return "no fork";
    if (child == 0) {
        close(fds[0]);
        std::string verdict = body();
        // A write may take only part of a long verdict, so the rest is sent in further rounds; an
        // error ends the sending, and the parent gets what arrived.
        for (size_t done = 0; done < verdict.size();) {
            ssize_t n = write(fds[1], verdict.data() + done, verdict.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        // Leaves without exit handlers or a flush of the stdio buffers copied from the parent,
        // which would otherwise be written twice.
        _exit(0);
    }
    // The parent has to drop its own write end, or read would never report end of file.
    close(fds[1]);
    std::string verdict;
    const int64_t deadline = now_ms() + seconds * 1000;
    bool timed_out = false;
    for (;;) {
        int64_t left = deadline - now_ms();
        pollfd p = {fds[0], POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) == 0) {
            timed_out = true;
            break;
        }
        char buffer[512];
        ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        verdict.append(buffer, static_cast<size_t>(n));
    }
    close(fds[0]);
    // The kill comes before the wait, which would otherwise block on a hung child.
    if (timed_out) kill(child, SIGKILL);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (timed_out) return "timed out";
    if (!WIFEXITED(status))
        return "child died: " + std::to_string(WTERMSIG(status)) + " " + verdict;
    return verdict;
}

}  // namespace qtest
