// A child process on a pseudo-terminal for the dialog tests, and one with no terminal at all.
#include "support/ui_pty.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

namespace qtest {
namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll takes a negative timeout as no limit at all. The cast drops
// fractions, so 0.9 ms left already counts as 0.
int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// write may take only part of the bytes, so it repeats from where the last call stopped. An error
// ends it silently, and the reader then sees a shorter text.
void write_all(int fd, const std::string &bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

// Reads one chunk into `into`; false at end of file or on error.
bool read_chunk(int fd, std::string &into) {
    char chunk[4096];
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    into.append(chunk, static_cast<std::size_t>(n));
    return true;
}

// Gives the child 500 checks 10 ms apart, about 5 seconds, to exit by itself before SIGKILL. A
// waitpid error also ends the wait.
void reap(pid_t pid) {
    for (int i = 0; i < 500; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) != 0) return;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// _exit skips the exit handlers and stdio buffers copied from the test process. The exit also
// closes the pipe, which is how the parent learns that the report is complete.
[[noreturn]] void run_child(const std::function<std::string()> &body, int report_fd) {
    write_all(report_fd, body());
    _exit(0);
}

}  // namespace

PtyChild::PtyChild(const std::function<std::string()> &body, const char *term) {
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return;
    winsize size{};
    size.ws_row = 24;
    size.ws_col = 80;
    pid_ = forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ == 0) {
        close(pipe_fds[0]);
        setenv("TERM", term, 1);
        run_child(body, pipe_fds[1]);
    }
    // While the parent held this write end too, the report pipe would never reach end of file.
    close(pipe_fds[1]);
    report_ = pipe_fds[0];
    if (pid_ < 0) master_ = -1;
}

PtyChild::~PtyChild() {
    // Closing the master comes before reaping: it hangs up the terminal, so a child still waiting
    // for keys can end without using up the grace time.
    if (master_ >= 0) close(master_);
    if (report_ >= 0) close(report_);
    if (pid_ > 0) reap(pid_);
}

bool PtyChild::pump(int timeout_ms) {
    // poll skips negative descriptors and leaves their revents 0, so a side already closed needs
    // no special case.
    pollfd fds[2] = {{master_, POLLIN, 0}, {report_, POLLIN, 0}};
    if (poll(fds, 2, timeout_ms) <= 0) return false;
    bool got = false;
    if (fds[0].revents != 0) {
        if (read_chunk(master_, screen_)) {
            got = true;
        } else {
            // Once the child's side is closed, Linux fails this read with EIO rather than
            // reporting end of file; both lead here.
            close(master_);
            master_ = -1;
        }
    }
    if (fds[1].revents != 0) {
        if (read_chunk(report_, report_text_)) {
            got = true;
        } else {
            close(report_);
            report_ = -1;
        }
    }
    return got || master_ < 0 || report_ < 0;
}

// With "OK Cancel OK" on screen, the first wait for "OK" matches at 0 and sets searched_ to 2, so
// the second matches at 10.
bool PtyChild::wait_for(const std::string &text, int timeout_ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        std::size_t at = screen_.find(text, searched_);
        if (at != std::string::npos) {
            searched_ = at + text.size();
            return true;
        }
        if (master_ < 0 || remaining_ms(deadline) == 0) return false;
        pump(remaining_ms(deadline));
    }
}

void PtyChild::type(const std::string &keys) {
    if (master_ >= 0) write_all(master_, keys);
}

void PtyChild::hang_up() {
    if (master_ >= 0) close(master_);
    master_ = -1;
}

// pump also drains the screen here, so a child still drawing cannot block on a full terminal.
std::string PtyChild::report(int timeout_ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (report_ >= 0 && remaining_ms(deadline) > 0)
        pump(remaining_ms(deadline));
    return report_ < 0 ? report_text_ : "<no report>";
}

std::string run_without_terminal(const std::function<std::string()> &body) {
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return "<no pipe>";
    pid_t pid = fork();
    if (pid == 0) {
        close(pipe_fds[0]);
        // A new session starts without a controlling terminal, so the body cannot reach the test
        // runner's through /dev/tty.
        setsid();
        run_child(body, pipe_fds[1]);
    }
    close(pipe_fds[1]);
    std::string report;
    auto deadline = Clock::now() + std::chrono::seconds(10);
    for (;;) {
        pollfd p{pipe_fds[0], POLLIN, 0};
        if (remaining_ms(deadline) == 0 || poll(&p, 1, remaining_ms(deadline)) <= 0) break;
        if (!read_chunk(pipe_fds[0], report)) break;
    }
    close(pipe_fds[0]);
    if (pid > 0) reap(pid);
    return report;
}

}  // namespace qtest
