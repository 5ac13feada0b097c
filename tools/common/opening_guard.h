// A time limit and a clean Ctrl-C for the blocking opening of a session.
#pragma once

#include <string>

namespace nltools {

// While it lives, the opening is bounded: when the time runs out, or an end signal (Ctrl-C,
// SIGTERM, SIGHUP, SIGQUIT) arrives, the terminal on standard input is put back as it was, a
// message goes to standard error and the process ends at once (status 2 for the time limit,
// 128 + the signal). The library's calls go on after signals, so ending is the only way out
// of them; its sockets and trace need nothing more than what the kernel does at exit.
class OpeningGuard {
  public:
    // seconds 0: no time limit, only the signals.
    OpeningGuard(const std::string &program, const std::string &host, double seconds);
    ~OpeningGuard();  // the timer off and the signals back to what they were
    OpeningGuard(const OpeningGuard &) = delete;
    OpeningGuard &operator=(const OpeningGuard &) = delete;
};

// "30", "2.5": a time limit in seconds, 0 for none; false for anything else.
bool parse_seconds(const char *text, double &seconds);

}  // namespace nltools
