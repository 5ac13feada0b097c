// The opening's end signals: handlers that only restore, write and _exit.
#include "opening_guard.h"

#include <termios.h>
#include <unistd.h>

#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace nltools {

namespace {

constexpr int end_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
// What the time limit options take: 2147483647 ms.
constexpr double MAX_SECONDS = 2147483.647;

// Formatted before the opening starts: a handler may only copy bytes out.
char interrupt_message[256];
char scratch_path[4096];
termios saved_terminal{};
bool terminal_saved = false;
struct sigaction previous_end[std::size(end_signals)];

void on_end_signal(int signo) {
    if (terminal_saved) tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
    if (scratch_path[0] != '\0') unlink(scratch_path);
    [[maybe_unused]] ssize_t n =
        write(STDERR_FILENO, interrupt_message, std::strlen(interrupt_message));
    _exit(128 + signo);
}

}  // namespace

OpeningGuard::OpeningGuard(const std::string &program, const std::string &host,
                           const std::string &scratch_file) {
    std::snprintf(scratch_path, sizeof scratch_path, "%s", scratch_file.c_str());
    std::snprintf(interrupt_message, sizeof interrupt_message,
                  "\n%s: interrupted while connecting to %s\n", program.c_str(), host.c_str());
    terminal_saved = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved_terminal) == 0;

    struct sigaction sa {};
    sigfillset(&sa.sa_mask);  // one handler at a time: the second signal waits for the exit
    sa.sa_handler = on_end_signal;
    for (size_t i = 0; i < std::size(end_signals); ++i)
        sigaction(end_signals[i], &sa, &previous_end[i]);
}

OpeningGuard::~OpeningGuard() {
    // With the signals held, so that none finds its handler half put back.
    sigset_t all, before;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &before);
    for (size_t i = 0; i < std::size(end_signals); ++i)
        sigaction(end_signals[i], &previous_end[i], nullptr);
    scratch_path[0] = '\0';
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
