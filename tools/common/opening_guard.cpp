// The opening's time limit and end signals: handlers that only restore, write and _exit.
#include "opening_guard.h"

#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace nltools {

namespace {

constexpr int end_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr double MAX_SECONDS = 1e6;

// Formatted before the opening starts: a handler may only copy bytes out.
char timeout_message[256];
char interrupt_message[256];
termios saved_terminal{};
bool terminal_saved = false;
struct sigaction previous_alarm {};
struct sigaction previous_end[std::size(end_signals)];

void put_back_and_exit(const char *message, int status) {
    if (terminal_saved) tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
    [[maybe_unused]] ssize_t n = write(STDERR_FILENO, message, std::strlen(message));
    _exit(status);
}

void on_alarm(int) {
    put_back_and_exit(timeout_message, 2);
}

void on_end_signal(int signo) {
    put_back_and_exit(interrupt_message, 128 + signo);
}

void set_timer(double seconds) {
    itimerval timer{};
    const double whole = std::floor(seconds);
    timer.it_value.tv_sec = static_cast<time_t>(whole);
    timer.it_value.tv_usec = static_cast<suseconds_t>((seconds - whole) * 1e6);
    // A limit under a microsecond still is one: a zero timer would mean none.
    if (seconds > 0 && timer.it_value.tv_sec == 0 && timer.it_value.tv_usec == 0)
        timer.it_value.tv_usec = 1;
    setitimer(ITIMER_REAL, &timer, nullptr);
}

}  // namespace

OpeningGuard::OpeningGuard(const std::string &program, const std::string &host, double seconds) {
    std::snprintf(timeout_message, sizeof timeout_message,
                  "\r\n%s: no answer from %s within %g seconds; giving up (--timeout)\n",
                  program.c_str(), host.c_str(), seconds);
    std::snprintf(interrupt_message, sizeof interrupt_message,
                  "\r\n%s: interrupted while connecting to %s\n", program.c_str(), host.c_str());
    terminal_saved = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved_terminal) == 0;

    struct sigaction sa {};
    sigfillset(&sa.sa_mask);  // one handler at a time: the second signal waits for the exit
    sa.sa_handler = on_end_signal;
    for (size_t i = 0; i < std::size(end_signals); ++i)
        sigaction(end_signals[i], &sa, &previous_end[i]);
    sa.sa_handler = on_alarm;
    sigaction(SIGALRM, &sa, &previous_alarm);
    if (seconds > 0) set_timer(seconds);
}

OpeningGuard::~OpeningGuard() {
    // With the signals held, so that none finds its handler half put back.
    sigset_t all, before;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &before);
    set_timer(0);
    // An alarm that fired as the opening ended no longer means anything.
    sigset_t pending, alarm_only;
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    const timespec now{};
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGALRM))
        sigtimedwait(&alarm_only, nullptr, &now);
    sigaction(SIGALRM, &previous_alarm, nullptr);
    for (size_t i = 0; i < std::size(end_signals); ++i)
        sigaction(end_signals[i], &previous_end[i], nullptr);
    sigprocmask(SIG_SETMASK, &before, nullptr);
}

bool parse_seconds(const char *text, double &seconds) {
    const char *end = text + std::strlen(text);
    double value = 0;
    const auto [stop, ec] = std::from_chars(text, end, value, std::chars_format::fixed);
    if (ec != std::errc() || stop != end || !(value >= 0) || value > MAX_SECONDS) return false;
    seconds = value;
    return true;
}

}  // namespace nltools
