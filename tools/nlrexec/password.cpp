// Reading the rexec password from the terminal (echo off, restored even on a signal) or a file.
#include "password.h"

#include <fcntl.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>

namespace nlrexec {

namespace {

int tty_fd = -1;
termios saved{};
termios quiet{};
volatile sig_atomic_t echo_off = 0;

constexpr int interrupting_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};
struct sigaction previous[std::size(interrupting_signals)];

void put_back() {
    if (echo_off) {
        tcsetattr(tty_fd, TCSAFLUSH, &saved);
        echo_off = 0;
    }
}

// Echo back on, then the signal's usual effect. Only a stop comes back here, once the process
// is continued: the rest of the password is typed, so echo goes off again.
void on_signal(int signo) {
    put_back();
    struct sigaction ours {};
    sigaction(signo, nullptr, &ours);
    signal(signo, SIG_DFL);
    sigset_t just_this;
    sigemptyset(&just_this);
    sigaddset(&just_this, signo);
    sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
    raise(signo);
    sigaction(signo, &ours, nullptr);
    if (tcsetattr(tty_fd, TCSAFLUSH, &quiet) == 0) echo_off = 1;
}

bool strip_line_end(std::string &line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    return true;
}

}  // namespace

bool password_from_terminal(const std::string &prompt, std::string &password) {
    tty_fd = open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (tty_fd < 0) return false;
    if (tcgetattr(tty_fd, &saved) != 0) {
        close(tty_fd);
        return false;
    }
    quiet = saved;
    quiet.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHOE | ECHOK | ECHONL));
    quiet.c_lflag |= ICANON;
    sigset_t interrupting;
    sigemptyset(&interrupting);
    for (size_t i = 0; i < std::size(interrupting_signals); ++i) {
        struct sigaction sa {};
        sa.sa_handler = on_signal;
        sigaction(interrupting_signals[i], &sa, &previous[i]);
        sigaddset(&interrupting, interrupting_signals[i]);
    }
    [[maybe_unused]] ssize_t w = write(tty_fd, prompt.data(), prompt.size());
    if (tcsetattr(tty_fd, TCSAFLUSH, &quiet) == 0) echo_off = 1;

    password.clear();
    bool ended = false;
    for (;;) {
        char c = 0;
        const ssize_t n = read(tty_fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ended = true;
            break;
        }
        if (c == '\n' || c == '\r') break;
        password.push_back(c);
    }
    // A stop taken after echo is back on must not turn it off again: the signals wait until the
    // caller's handlers are back.
    sigset_t before;
    sigprocmask(SIG_BLOCK, &interrupting, &before);
    put_back();
    for (size_t i = 0; i < std::size(interrupting_signals); ++i) {
        sigaction(interrupting_signals[i], &previous[i], nullptr);
    }
    sigprocmask(SIG_SETMASK, &before, nullptr);
    w = write(tty_fd, "\n", 1);
    close(tty_fd);
    tty_fd = -1;
    return !ended || !password.empty();
}

bool password_from_file(const std::string &path, std::string &password) {
    if (path == "-") {
        return static_cast<bool>(std::getline(std::cin, password)) && strip_line_end(password);
    }
    std::ifstream in(path);
    return in && std::getline(in, password) && strip_line_end(password);
}

void forget(std::string &secret) {
    explicit_bzero(secret.data(), secret.size());
    secret.clear();
}

}  // namespace nlrexec
