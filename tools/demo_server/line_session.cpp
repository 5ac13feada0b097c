// The demo's interactive line session: echo, line editing and a handful of commands.
#include "line_session.h"

namespace demo {

namespace {

// Turns a stream of typed bytes into lines and answers them. input() edits line_ one byte at a
// time, finish_line() hands the finished line to answer(), and the answer leaves through the
// output_ callback. The protocol's own commands_ hook sees a line before the built-in commands do.
// Once ended_ is set by a quit, further input is ignored, so the owner may keep feeding bytes
// until the connection is gone.
constexpr size_t MAX_LINE = 512;
constexpr char CTRL_C = 0x03, CTRL_D = 0x04, CTRL_U = 0x15, BACKSPACE = 0x08, DELETE = 0x7f;

}  // namespace

LineSession::LineSession(std::string service, const ClientInfo &info, Output output, Hangup hangup)
    : service_(std::move(service)),
      info_(info),
      output_(std::move(output)),
      hangup_(std::move(hangup)) {}

void LineSession::start() {
    std::string banner = "qnetlib demo server (" + service_ + ")";
    if (!info_.user.empty()) banner += ", welcome " + info_.user;
    output_(banner + "\r\nType a line and it comes back; 'help' lists the commands.\r\n");
    prompt();
}

void LineSession::input(char byte) {
    if (ended_) return;
    // CR ends a line; the LF or NUL that may follow it belongs to the same line end.
    if (after_cr_) {
        // Cleared whatever the byte is, so only the one directly after a CR can be swallowed:
        // "a\r\n\n" gives the line "a" and then one empty line.
        after_cr_ = false;
        if (byte == '\n' || byte == '\0') return;
    }
    switch (byte) {
        case '\r':
            after_cr_ = true;
            finish_line();
            return;
        case '\n':
            finish_line();
            return;
        case BACKSPACE:
        case DELETE:
            if (!line_.empty()) {
                line_.pop_back();
                // Step back, overwrite with a space, step back again: a bare \b would leave the
                // character on screen.
                if (echo_) output_("\b \b");
            }
            return;
        case CTRL_U:
            if (echo_) {
                for (size_t i = 0; i < line_.size(); ++i)
                    output_("\b \b");
            }
            line_.clear();
            return;
        case CTRL_C:
            line_.clear();
            output_("^C\r\n");
            prompt();
            return;
        case CTRL_D:
            // Counts as end of input only on an empty line; in the middle of one it is ignored.
            if (line_.empty()) answer("quit");
            return;
        default:
            break;
    }
    // The cast matters where char is signed: byte 0xC3 would compare as negative and be dropped
    // with the control characters.
    if (static_cast<unsigned char>(byte) < 0x20) return;
    // Checked after the switch, so a full line can still be erased or finished.
    if (line_.size() >= MAX_LINE) {
        output_("\a");
        return;
    }
    line_.push_back(byte);
    if (echo_) output_(std::string_view(&byte, 1));
}

void LineSession::finish_line() {
    output_("\r\n");
    std::string line;
    line.swap(line_);
    answer(line);
    // A quit has already said goodbye, and a prompt after it would be stray output.
    if (!ended_) prompt();
}

void LineSession::answer(std::string_view line) {
    if (line.empty() || (commands_ && commands_(line))) return;
    if (line == "quit" || line == "exit" || line == "logout") {
        output_("Goodbye.\r\n");
        // Set before hangup_() so that bytes behind the quit in the same packet are dropped by
        // input().
        ended_ = true;
        hangup_();
    } else if (line == "help") {
        output_("Commands: help, size, term, whoami, quit. Any other line is echoed.\r\n");
    } else if (line == "size") {
        if (info_.rows > 0 && info_.columns > 0) {
            output_("window: " + std::to_string(info_.rows) + " rows, " +
                    std::to_string(info_.columns) + " columns\r\n");
        } else {
            output_("window size not known\r\n");
        }
    } else if (line == "term") {
        output_("terminal: " +
                (info_.terminal.empty() ? std::string("not known") : info_.terminal) + "\r\n");
    } else if (line == "whoami") {
        output_((info_.user.empty() ? std::string("nobody in particular") : info_.user) + "\r\n");
    } else {
        output_("echo: " + std::string(line) + "\r\n");
    }
}

}  // namespace demo
