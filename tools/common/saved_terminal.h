// A terminal's settings saved once and put back on every way out, signal handlers included.
#pragma once

#include <termios.h>

#include <cstddef>

namespace nltools {

// What a guarded signal does once the terminal is back as it was saved.
enum class AfterRestore {
    EarlierAction,  // what handled it before: the default, or a sanitizer's report of a crash
    DefaultAction,  // its default; a stop comes back, and the changed settings with it
};

// One terminal per process, since the signal handlers read it. False when fd is no terminal.
bool save_terminal(int fd);
const termios &saved_terminal_settings();

// Gives the terminal other settings (tcsetattr with `when`); put_back_terminal undoes it.
bool change_terminal(const termios &settings, int when);

// The saved settings back, when they were changed; idempotent and async-signal-safe.
void put_back_terminal();

// Until release_guarded_signals, each of the signals first puts the terminal back and then takes
// `after`. The handlers run with `flags` (SA_RESETHAND and the like); at most 8 signals.
void guard_signals(const int *signals, size_t count, AfterRestore after, int flags);

// The terminal back and the earlier handlers too, with the signals held meanwhile, so that none
// finds the terminal put back and then changes it again.
void release_guarded_signals();

}  // namespace nltools
