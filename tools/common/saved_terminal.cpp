// The saved terminal: settings put back by the caller, at exit or from a signal's handler.
#include "saved_terminal.h"

#include <csignal>
#include <iterator>

namespace nltools {

namespace {

int terminal_fd = -1;
termios saved{};
termios changed_to{};
int changed_when = TCSANOW;
volatile sig_atomic_t changed = 0;

struct guarded_signal {
    int signo;
    AfterRestore after;
    struct sigaction earlier;
};
guarded_signal guarded[8];
size_t guarded_count = 0;

const guarded_signal *guard_of(int signo) {
    for (size_t i = 0; i < guarded_count; ++i)
        if (guarded[i].signo == signo) return &guarded[i];
    return nullptr;
}

// The default action with this signal unblocked. Only a stop comes back here, once the process
// is continued: the terminal then gets the settings it had before the stop.
void take_default_action(int signo, bool was_changed) {
    struct sigaction ours {};
    sigaction(signo, nullptr, &ours);
    signal(signo, SIG_DFL);
    sigset_t just_this;
    sigemptyset(&just_this);
    sigaddset(&just_this, signo);
    sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
    raise(signo);
    sigaction(signo, &ours, nullptr);
    if (was_changed && tcsetattr(terminal_fd, changed_when, &changed_to) == 0) changed = 1;
}

void on_guarded_signal(int signo) {
    const bool was_changed = changed != 0;
    put_back_terminal();
    const guarded_signal *guard = guard_of(signo);
    if (guard == nullptr) return;
    if (guard->after == AfterRestore::DefaultAction) {
        take_default_action(signo, was_changed);
        return;
    }
    sigaction(signo, &guard->earlier, nullptr);
    raise(signo);
}

}  // namespace

bool save_terminal(int fd) {
    if (tcgetattr(fd, &saved) != 0) return false;
    terminal_fd = fd;
    return true;
}

const termios &saved_terminal_settings() {
    return saved;
}

bool change_terminal(const termios &settings, int when) {
    changed_to = settings;
    changed_when = when;
    if (tcsetattr(terminal_fd, when, &settings) != 0) return false;
    changed = 1;
    return true;
}

void put_back_terminal() {
    if (changed) {
        tcsetattr(terminal_fd, TCSAFLUSH, &saved);
        changed = 0;
    }
}

void guard_signals(const int *signals, size_t count, AfterRestore after, int flags) {
    for (size_t i = 0; i < count && guarded_count < std::size(guarded); ++i) {
        guarded_signal &guard = guarded[guarded_count];
        guard.signo = signals[i];
        guard.after = after;
        struct sigaction sa {};
        sa.sa_handler = on_guarded_signal;
        sa.sa_flags = flags;
        // Counted before the handler is in place, so that it finds its signal at once.
        ++guarded_count;
        sigaction(signals[i], &sa, &guard.earlier);
    }
}

void release_guarded_signals() {
    sigset_t held, before;
    sigemptyset(&held);
    for (size_t i = 0; i < guarded_count; ++i)
        sigaddset(&held, guarded[i].signo);
    sigprocmask(SIG_BLOCK, &held, &before);
    put_back_terminal();
    for (size_t i = 0; i < guarded_count; ++i)
        sigaction(guarded[i].signo, &guarded[i].earlier, nullptr);
    guarded_count = 0;
    sigprocmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace nltools
