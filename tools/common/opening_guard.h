// A clean Ctrl-C for the blocking opening of a session.
#pragma once

#include <string>

namespace nltools {

// While it lives, an end signal (Ctrl-C, SIGTERM, SIGHUP, SIGQUIT) puts the terminal on
// standard input back as it was, writes a message to standard error and ends the process at
// once with 128 + the signal. The library's calls go on after signals, so ending is the only
// way out of them; its sockets and trace need nothing more than what the kernel does at exit.
// The opening's time limits are the library's own (NL_SETSESSIONOPTION).
class OpeningGuard {
  public:
    // `scratch_file`, when not empty, is removed too if a signal ends the opening.
    OpeningGuard(const std::string &program, const std::string &host,
                 const std::string &scratch_file = "");
    ~OpeningGuard();  // the signals back to what they were
    OpeningGuard(const OpeningGuard &) = delete;
    OpeningGuard &operator=(const OpeningGuard &) = delete;
};

// "30", "2.5": a time limit in seconds, 0 for none; false for anything else.
bool parse_seconds(const char *text, double &seconds);

}  // namespace nltools
