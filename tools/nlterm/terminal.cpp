// Character and line mode with a restore that every exit path reaches, the window size, and the
// signal pipe.
#include "terminal.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <iterator>

namespace nlterm {

namespace {

// One terminal per process; these are read by the exit and crash handlers.
termios saved_settings{};
int saved_fd = -1;
volatile sig_atomic_t settings_changed = 0;
bool handlers_installed = false;

constexpr int crash_signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
struct sigaction previous_crash_action[std::size(crash_signals)];

int pipe_fds[2] = {-1, -1};

constexpr cc_t LINE_ESCAPE = 0x1d;     // Ctrl-]
constexpr cc_t LINE_INTERRUPT = 0x03;  // Ctrl-C

void put_back_settings() {
    if (settings_changed) {
        tcsetattr(saved_fd, TCSAFLUSH, &saved_settings);
        settings_changed = 0;
    }
}

// The terminal first, then whatever handled the signal before (the default, or a sanitizer's).
void on_crash(int signo) {
    put_back_settings();
    for (size_t i = 0; i < std::size(crash_signals); ++i) {
        if (crash_signals[i] == signo) sigaction(signo, &previous_crash_action[i], nullptr);
    }
    raise(signo);
}

void install_handlers() {
    if (handlers_installed) return;
    handlers_installed = true;
    std::atexit(put_back_settings);
    for (size_t i = 0; i < std::size(crash_signals); ++i) {
        struct sigaction sa {};
        sa.sa_handler = on_crash;
        sa.sa_flags = SA_RESETHAND | SA_NODEFER;
        sigaction(crash_signals[i], &sa, &previous_crash_action[i]);
    }
}

void on_signal(int signo) {
    const int saved_errno = errno;
    const unsigned char byte = static_cast<unsigned char>(signo);
    [[maybe_unused]] ssize_t n = write(pipe_fds[1], &byte, 1);
    errno = saved_errno;
}

}  // namespace

SessionTerminal::SessionTerminal(int fd) {
    if (!isatty(fd) || tcgetattr(fd, &saved_settings) != 0) return;
    is_terminal_ = true;
    saved_fd = fd;
    install_handlers();
}

SessionTerminal::~SessionTerminal() {
    restore();
}

void SessionTerminal::restore() {
    put_back_settings();
}

void SessionTerminal::enter(Mode mode) {
    if (!is_terminal_) return;
    termios t = saved_settings;
    if (mode == Mode::Character) {
        cfmakeraw(&t);
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
    } else {
        // The user's own editing keys and output settings; Ctrl-C and the escape key end the
        // read at once instead of raising a signal, so nlterm decides what they mean.
        t.c_lflag |= ICANON | ECHO | ECHOE | ECHOK | IEXTEN;
        t.c_lflag &= ~static_cast<tcflag_t>(ISIG);
        t.c_iflag |= ICRNL;
        t.c_iflag &= ~static_cast<tcflag_t>(INLCR | IGNCR | IXON);
        t.c_cc[VEOL] = LINE_ESCAPE;
        t.c_cc[VEOL2] = LINE_INTERRUPT;
    }
    if (tcsetattr(saved_fd, TCSANOW, &t) == 0) settings_changed = 1;
}

bool window_size(int fd, WindowSize &size) {
    winsize ws{};
    if (ioctl(fd, TIOCGWINSZ, &ws) != 0) return false;
    size = WindowSize{ws.ws_row, ws.ws_col, ws.ws_xpixel, ws.ws_ypixel};
    return true;
}

SignalPipe::SignalPipe(std::initializer_list<int> signals) {
    if (pipe_fds[0] < 0 && pipe2(pipe_fds, O_NONBLOCK | O_CLOEXEC) != 0) std::abort();
    for (int signo : signals) {
        if (count_ == static_cast<int>(std::size(signals_))) break;
        struct sigaction sa {};
        sa.sa_handler = on_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        sigaction(signo, &sa, nullptr);
        signals_[count_++] = signo;
    }
}

SignalPipe::~SignalPipe() {
    for (int i = 0; i < count_; ++i)
        signal(signals_[i], SIG_DFL);
}

int SignalPipe::fd() const {
    return pipe_fds[0];
}

int SignalPipe::next() {
    unsigned char byte = 0;
    return read(pipe_fds[0], &byte, 1) == 1 ? byte : 0;
}

}  // namespace nlterm
