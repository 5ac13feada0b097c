// A curses session on /dev/tty for one dialog: opening, key decoding, and putting back the
// terminal modes, signal handlers and the caller's own curses screen afterwards.
#define NCURSES_NOMACROS
#include "platform/dialog/terminal.h"

#include <curses.h>
#include <fcntl.h>
#include <poll.h>
#include <term.h>
#include <unistd.h>

#include <array>
#include <utility>

namespace dialog_internal {
namespace {

// curses takes these over while a screen exists; the caller's handlers come back afterwards.
constexpr std::array<int, 4> curses_signals = {SIGINT, SIGTERM, SIGTSTP, SIGWINCH};

// Long enough for a terminal to deliver the rest of an escape sequence, short enough that Esc
// answers at once.
constexpr int ESCAPE_DELAY_MS = 25;

// Consecutive read failures without a hang-up before the terminal counts as lost.
constexpr int READ_FAILURE_LIMIT = 100;

bool has_capability(const char *name) {
    char *value = tigetstr(name);
    return value != nullptr && value != reinterpret_cast<char *>(-1);
}

constexpr std::pair<int, Key::Type> key_codes[] = {
    {'\t', Key::Tab},        {KEY_BTAB, Key::BackTab},
    {'\r', Key::Enter},      {'\n', Key::Enter},
    {KEY_ENTER, Key::Enter}, {KEY_LEFT, Key::Left},
    {KEY_RIGHT, Key::Right}, {KEY_HOME, Key::Home},
    {KEY_END, Key::End},     {KEY_BACKSPACE, Key::Backspace},
    {127, Key::Backspace},   {8, Key::Backspace},
    {KEY_DC, Key::Delete},   {KEY_RESIZE, Key::Resize},
};

Key decode(int ch) {
    for (const auto &[code, type] : key_codes) {
        if (ch == code) return {type, 0};
    }
    if (ch >= 0x20 && ch < 0x7F) return {Key::Char, static_cast<char>(ch)};
    return {};
}

bool alt_letter(int ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
}

char upper(int ch) {
    return static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 'a' + 'A' : ch);
}

}  // namespace

TerminalSession::TerminalSession() {
    fd_ = open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd_ < 0) return;
    int in_fd = fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    out_ = fdopen(fd_, "w");
    in_ = in_fd >= 0 ? fdopen(in_fd, "r") : nullptr;
    if (in_ == nullptr && in_fd >= 0) close(in_fd);
    if (out_ == nullptr || in_ == nullptr) {
        close_streams();
        return;
    }
    // curses buffers its own output; a second buffer would hold back the last of it (leaving the
    // alternate screen) until after the caller's screen is back.
    setvbuf(out_, nullptr, _IONBF, 0);
    for (std::size_t i = 0; i < curses_signals.size(); ++i) {
        sigaction(curses_signals[i], nullptr, &caller_signals_[i]);
    }
    caller_escdelay_ = get_escdelay();
    caller_terminal_ = cur_term;
    caller_screen_ = set_term(nullptr);
    screen_ = newterm(nullptr, out_, in_);
    if (screen_ == nullptr) screen_ = newterm("vt100", out_, in_);
    if (screen_ != nullptr && !has_capability("cup")) end_screen();
    if (screen_ == nullptr) {
        give_back();
        return;
    }
    set_escdelay(ESCAPE_DELAY_MS);
    raw();
    noecho();
    nonl();
    intrflush(stdscr, FALSE);
    keypad(stdscr, TRUE);
    curs_set(1);
}

TerminalSession::~TerminalSession() {
    if (screen_ == nullptr) return;
    // Without an alternate screen the caller's text is gone already; at least take the dialog away.
    if (!has_capability("smcup")) {
        werase(stdscr);
        wrefresh(stdscr);
    }
    end_screen();
    give_back();
}

void TerminalSession::end_screen() {
    endwin();
    // curses' delscreen frees the windows of every screen, so a caller's own screen would lose
    // its windows with ours; while the caller has one, ours stays allocated, ended.
    if (caller_screen_ == nullptr) delscreen(screen_);
    screen_ = nullptr;
}

void TerminalSession::give_back() {
    set_escdelay(caller_escdelay_);
    for (std::size_t i = 0; i < curses_signals.size(); ++i) {
        sigaction(curses_signals[i], &caller_signals_[i], nullptr);
    }
    // Taking the caller's screen off with set_term(nullptr) also took its terminal from it.
    if (caller_screen_ != nullptr) set_term(caller_screen_);
    set_curterm(caller_terminal_);
    // Our session left the alternate screen and keypad mode that the caller's screen is in: the
    // caller's screen suspends and resumes as after a shell escape, which repaints it whole.
    if (caller_screen_ != nullptr && !isendwin()) {
        endwin();
        wrefresh(curscr);
    }
    close_streams();
}

void TerminalSession::close_streams() {
    if (in_ != nullptr) fclose(in_);
    if (out_ != nullptr) {
        fclose(out_);
    } else if (fd_ >= 0) {
        close(fd_);
    }
    in_ = out_ = nullptr;
    fd_ = -1;
}

int TerminalSession::rows() const {
    return getmaxy(stdscr);
}
int TerminalSession::cols() const {
    return getmaxx(stdscr);
}

bool TerminalSession::hung_up() const {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, 0) < 0 || (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

Key TerminalSession::read_key() {
    for (int failures = 0; failures < READ_FAILURE_LIMIT;) {
        int ch = wgetch(stdscr);
        if (ch == ERR) {
            if (hung_up()) break;
            ++failures;
            continue;
        }
        if (ch != 27) return decode(ch);
        // Alt+letter arrives as Esc and the letter at once; Esc alone has nothing behind it.
        wtimeout(stdscr, 0);
        int next = wgetch(stdscr);
        wtimeout(stdscr, -1);
        if (alt_letter(next)) return {Key::Alt, upper(next)};
        if (next != ERR) ungetch(next);
        return {Key::Escape, 0};
    }
    return {Key::Lost, 0};
}

}  // namespace dialog_internal
