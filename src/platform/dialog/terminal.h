// The controlling terminal while a dialog runs on it: curses on /dev/tty, and the keys it reads,
// with the terminal and the caller's screen put back as they were when the session ends.
#pragma once

#include <csignal>
#include <cstdio>

// curses' SCREEN and TERMINAL.
struct screen;
struct term;

namespace dialog_internal {

struct Key {
    enum Type {
        Char,  // a printable character, in `c`
        Alt,   // Alt with a letter or digit (upper case), in `c`
        Tab,
        BackTab,
        Enter,
        Escape,
        Left,
        Right,
        Home,
        End,
        Backspace,
        Delete,
        Resize,  // the screen changed size
        Lost,    // the terminal went away
        Other,
    };
    Type type = Other;
    char c = 0;
};

// A curses session on the controlling terminal. TERM unset or unknown falls back to "vt100"; a
// terminal that cannot address its cursor (such as "dumb") is refused.
class TerminalSession {
  public:
    TerminalSession();
    ~TerminalSession();
    TerminalSession(const TerminalSession &) = delete;
    TerminalSession &operator=(const TerminalSession &) = delete;

    bool ok() const { return screen_ != nullptr; }
    int rows() const;
    int cols() const;
    Key read_key();

  private:
    bool hung_up() const;
    void end_screen();
    void give_back();  // the caller's signal handlers, curses screen and terminal
    void close_streams();

    int fd_ = -1;
    FILE *out_ = nullptr;
    FILE *in_ = nullptr;
    ::screen *screen_ = nullptr;
    ::screen *caller_screen_ = nullptr;
    ::term *caller_terminal_ = nullptr;
    int caller_escdelay_ = 0;
    struct sigaction caller_signals_[4] = {};
};

}  // namespace dialog_internal
