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

#include "../common/saved_terminal.h"

namespace nlterm {

namespace {

bool handlers_installed = false;

constexpr int crash_signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

int pipe_fds[2] = {-1, -1};

constexpr cc_t LINE_ESCAPE = 0x1d;     // Ctrl-]
constexpr cc_t LINE_INTERRUPT = 0x03;  // Ctrl-C

// The terminal is put back at exit and on a crash, before the crash's earlier handler (the
// default, or a sanitizer's) takes it.
void install_handlers() {
    if (handlers_installed) return;
    handlers_installed = true;
    std::atexit(nltools::put_back_terminal);
    nltools::guard_signals(crash_signals, std::size(crash_signals),
                           nltools::AfterRestore::EarlierAction, SA_RESETHAND | SA_NODEFER);
}

void on_signal(int signo) {
    const int saved_errno = errno;
    const unsigned char byte = static_cast<unsigned char>(signo);
    [[maybe_unused]] ssize_t n = write(pipe_fds[1], &byte, 1);
    errno = saved_errno;
}

}  // namespace

SessionTerminal::SessionTerminal(int fd) {
    if (!isatty(fd) || !nltools::save_terminal(fd)) return;
    is_terminal_ = true;
    install_handlers();
}

SessionTerminal::~SessionTerminal() {
    restore();
}

void SessionTerminal::restore() {
    nltools::put_back_terminal();
}

void SessionTerminal::enter(Mode mode) {
    if (!is_terminal_) return;
    termios t = nltools::saved_terminal_settings();
    if (mode == Mode::Character) {
        cfmakeraw(&t);
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
    } else {
        // The user's own editing keys and output settings; Ctrl-C and the escape key end the
        // read at once instead of raising a signal, so nlterm decides what they mean.
        t.c_lflag |= ICANON | ECHO | ECHOE | ECHOK | IEXTEN;
        t.c_lflag &= ~static_cast<tcflag_t>(ISIG);
        if (mode == Mode::QuietLine)
            t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
        t.c_iflag |= ICRNL;
        t.c_iflag &= ~static_cast<tcflag_t>(INLCR | IGNCR | IXON);
        t.c_cc[VEOL] = LINE_ESCAPE;
        t.c_cc[VEOL2] = LINE_INTERRUPT;
    }
    nltools::change_terminal(t, TCSANOW);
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
