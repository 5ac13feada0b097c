// Drives a dialog the way a user at a terminal would: a child process on a new pseudo-terminal,
// its screen output read back, keys typed into it, every wait bounded.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace qtest {

// Keys as an xterm sends them with the keypad in application mode (as curses sets it).
namespace xterm_keys {
inline const std::string tab = "\t", back_tab = "\x1b[Z", enter = "\r", escape = "\x1b";
inline const std::string left = "\x1bOD", right = "\x1bOC", home = "\x1bOH", end = "\x1bOF";
inline const std::string del = "\x1b[3~", backspace = "\x7f";
}  // namespace xterm_keys

// The child runs `body` with the pseudo-terminal as its controlling terminal and TERM=`term`,
// then exits; what `body` returns is its report to the parent.
class PtyChild {
  public:
    explicit PtyChild(const std::function<std::string()> &body, const char *term = "xterm");
    ~PtyChild();
    PtyChild(const PtyChild &) = delete;
    PtyChild &operator=(const PtyChild &) = delete;

    // Waits until `text` shows in the screen output after the previous match; false on timeout.
    bool wait_for(const std::string &text, int timeout_ms = 10000);
    void type(const std::string &keys);
    // Closes the terminal's master side, as a terminal window closing does.
    void hang_up();
    // The child's report, once it has exited; "<no report>" on timeout.
    std::string report(int timeout_ms = 10000);
    const std::string &screen() const { return screen_; }

  private:
    bool pump(int timeout_ms);  // reads what is ready; false when nothing came in time

    pid_t pid_ = -1;
    int master_ = -1;
    int report_ = -1;
    std::string screen_;
    std::string report_text_;
    std::size_t searched_ = 0;
};

// Runs `body` in a child process that has no controlling terminal; returns its report.
std::string run_without_terminal(const std::function<std::string()> &body);

}  // namespace qtest
