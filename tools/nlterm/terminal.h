// The local terminal during a session: raw mode restored on every way out, window size, signals.
#pragma once

#include <cstdint>
#include <initializer_list>

namespace nlterm {

struct WindowSize {
    uint16_t rows = 0, columns = 0, x_pixels = 0, y_pixels = 0;
};

// Raw mode on a terminal while the object lives. The saved settings are also put back by an
// exit handler and by a handler of the crash signals, so no way out leaves the terminal raw.
class RawTerminal {
  public:
    explicit RawTerminal(int fd);  // does nothing when fd is not a terminal
    ~RawTerminal();
    RawTerminal(const RawTerminal &) = delete;
    RawTerminal &operator=(const RawTerminal &) = delete;

    void restore();  // back to the saved settings (idempotent)
    void reenter();  // raw again, after a suspension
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
