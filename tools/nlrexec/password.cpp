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

#include "../common/saved_terminal.h"

namespace nlrexec {

namespace {

// Reads a password from the terminal or a file and wipes it after use. password_from_terminal
// saves the settings and guards these signals before it turns echo off, so that a signal at the
// prompt finds settings to restore. The guard is released before the descriptor is closed.
constexpr int interrupting_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};

bool strip_line_end(std::string &line) {
    // Takes off a carriage return too, so a file with CRLF line ends gives the same password. The
    // constant true lets callers chain the call with &&.
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    return true;
}

}  // namespace

bool password_from_terminal(const std::string &prompt, std::string &password) {
    const int tty_fd = open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (tty_fd < 0) return false;
    if (!nltools::save_terminal(tty_fd)) {
        close(tty_fd);
        return false;
    }
    termios quiet = nltools::saved_terminal_settings();
    quiet.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHOE | ECHOK | ECHONL));
    quiet.c_lflag |= ICANON;
    // Echo back on, then the signal's default; after a stop the rest is typed without echo again.
    nltools::guard_signals(interrupting_signals, std::size(interrupting_signals),
                           nltools::AfterRestore::DefaultAction, 0);
    [[maybe_unused]] ssize_t w = write(tty_fd, prompt.data(), prompt.size());
    // TCSAFLUSH also discards what was typed before echo went off.
    nltools::change_terminal(quiet, TCSAFLUSH);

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
    nltools::release_guarded_signals();
    w = write(tty_fd, "\n", 1);
    close(tty_fd);
    // End of input with nothing typed is a failure; a bare Enter is an empty password and
    // succeeds.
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
    // Has to come before clear(), which sets the size to 0.
    explicit_bzero(secret.data(), secret.size());
    secret.clear();
}

}  // namespace nlrexec
