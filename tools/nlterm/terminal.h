// The local terminal during a session: raw mode restored on every way out, window size, signals.
#pragma once

#include <cstdint>
#include <initializer_list>

namespace nlterm {

struct WindowSize {
    uint16_t rows = 0, columns = 0, x_pixels = 0, y_pixels = 0;
};

// The terminal during a session, in one of three modes: character mode (raw: every key goes to
// the server at once), local line mode (the terminal echoes and edits the line, and a read
// returns it at Enter, or at once at the escape key or Ctrl-C), and quiet line mode, local line
// mode without the echo, for a server that echoes what it gets itself (a password among it). The
// saved settings are also put back by an exit handler and by a handler of the crash signals, so no
// way out leaves the terminal changed.
class SessionTerminal {
  public:
    enum class Mode { Character, Line, QuietLine };

    explicit SessionTerminal(int fd);  // does nothing when fd is not a terminal
    ~SessionTerminal();
    SessionTerminal(const SessionTerminal &) = delete;
    SessionTerminal &operator=(const SessionTerminal &) = delete;

    void restore();         // back to the saved settings (idempotent)
    void enter(Mode mode);  // keys typed ahead are kept, not flushed
    bool is_terminal() const { return is_terminal_; }

  private:
    bool is_terminal_ = false;
};

// The window size of the terminal on fd; false when fd is not a terminal.
bool window_size(int fd, WindowSize &size);

// Signals delivered as bytes on a pipe, so that one poll() waits for them and for input.
class SignalPipe {
  public:
    explicit SignalPipe(std::initializer_list<int> signals);
    ~SignalPipe();
    SignalPipe(const SignalPipe &) = delete;
    SignalPipe &operator=(const SignalPipe &) = delete;

    int fd() const;
    int next();  // the next signal delivered, 0 when none is waiting

  private:
    int signals_[16] = {};
    int count_ = 0;
};

}  // namespace nlterm
