// The session: one process waits in poll() on the terminal, the signals and the session's own
// descriptor (NL_GETDESCRIPTOR), reads the connection in large pieces through the library and
// writes what it got to the terminal at once, in as few writes as the reads allow.
#include "session.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <string>
#include <string_view>
#include <vector>

#include "../common/process_io.h"
#include "qnetlib.h"
#include "terminal.h"

namespace nlterm {

namespace {

constexpr uint8_t IAC = 255, BRK = 243, IP = 244, AYT = 246;
constexpr char INTERRUPT = 0x03;    // Ctrl-C
constexpr char END_OF_FILE = 0x04;  // Ctrl-D
constexpr char KILL_LINE = 0x15;    // Ctrl-U
constexpr char TILDE = '~';
// The most one NL_READSOCKET takes; a round reads up to twice that before the terminal write.
constexpr int16_t READ_MAX = 32767;
constexpr size_t ROUND_MAX = 2 * READ_MAX;
// Keys stop being read while this much waits for room on the connection.
constexpr size_t SEND_BACKLOG_MAX = 65536;
constexpr size_t PROMPT_LINE_MAX = 256;
// The prompt's terminal is in line mode, where the terminal's own output settings turn LF into
// the line end it needs.
constexpr const char *PROMPT = "\nnlterm> ";
constexpr const char *PROMPT_HELP =
    "Commands: quit, status, send ayt, send brk, send ip; Enter goes back.\n";

bool is_termination(int signo) {
    return signo == SIGTERM || signo == SIGHUP || signo == SIGINT || signo == SIGQUIT;
}

std::string trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return std::string(s);
}

class Session {
  public:
    Session(int16_t s, int fd, const SessionInfo &info, SessionTerminal &terminal,
            SignalPipe &signals)
        : s_(s), fd_(fd), info_(info), terminal_(terminal), signals_(signals) {}

    SessionEnd run();

  private:
    using Mode = SessionTerminal::Mode;

    bool receive();
    bool flush();
    bool send(std::string_view bytes);
    bool send_keys(std::string_view keys);
    bool send_line(std::string_view line);
    bool typed(std::string_view keys);
    bool typed_line(std::string_view line);
    bool typed_rlogin(std::string_view &keys);
    bool prompt_bytes(std::string_view &keys);
    bool read_keys(bool &input_open);
    void read_server_mode();
    void follow_server();
    Mode wanted_mode() const;
    bool server_echoes() const;
    bool handle_signal(int signo);
    bool end(EndReason reason, int16_t error = 0);
    void open_prompt();
    void close_prompt();
    bool run_command(const std::string &command);
    void send_window();
    void say(const std::string &text) const;

    int16_t s_;
    int fd_;
    const SessionInfo &info_;
    SessionTerminal &terminal_;
    SignalPipe &signals_;

    SessionEnd end_{EndReason::WaitFailed};
    bool at_prompt_ = false;
    std::string prompt_line_;
    uint16_t server_mode_ = 0;
    Mode mode_ = Mode::Character;
    std::vector<int> pending_signals_;
    std::string unsent_;             // bytes for the server that found no room yet
    bool rlogin_line_start_ = true;  // where ~. and ~~ mean something
    bool rlogin_tilde_ = false;      // a ~ at a line's start, held for the key after it
    char round_[ROUND_MAX];
};

void Session::say(const std::string &text) const {
    nltools::write_all(STDOUT_FILENO, text.data(), text.size());
}

bool Session::end(EndReason reason, int16_t error) {
    end_ = SessionEnd{reason, error};
    return false;
}

// What the connection holds now, to standard output in one write; false at its end or on a
// failure. A read that comes back short has emptied the socket (or had commands taken out),
// so the round ends there rather than with one more read that finds nothing; poll tells of
// anything left.
bool Session::receive() {
    size_t got = 0;
    bool more = true;
    int16_t err = 0;
    int16_t n = 0;
    while (more && got < ROUND_MAX) {
        const auto want = static_cast<int16_t>(std::min<size_t>(READ_MAX, ROUND_MAX - got));
        n = NL_READSOCKET(s_, round_ + got, want, &err);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
        more = n == want;
    }
    if (got > 0 && !nltools::write_all(STDOUT_FILENO, round_, got))
        return end(EndReason::Lost, NL_EPIPE);
    if (n == 0) return end(EndReason::ServerClosed);
    if (n < 0 && err != NL_EWOULDBLOCK) return end(EndReason::Lost, err);
    follow_server();
    return true;
}

bool Session::server_echoes() const {
    if (info_.protocol == Protocol::Rlogin) return true;  // an rlogin server always echoes
    return info_.protocol == Protocol::Telnet && (server_mode_ & NL_MODE_REMOTE_ECHO) != 0;
}

SessionTerminal::Mode Session::wanted_mode() const {
    switch (info_.echo) {
        case EchoMode::Character:
            return Mode::Character;
        case EchoMode::Line:
            // The server's echo stands in for the terminal's: each line shows once, and what the
            // server does not echo (a password) not at all.
            return server_echoes() ? Mode::QuietLine : Mode::Line;
        case EchoMode::Follow:
            break;
    }
    return server_echoes() ? Mode::Character : Mode::Line;
}

// What the telnet server has negotiated (its echo, 8-bit data, answers waiting); the other
// services tell nothing.
void Session::read_server_mode() {
    if (info_.protocol != Protocol::Telnet) return;
    int16_t err = 0;
    const int16_t flags = NL_GETSESSIONMODE(s_, &err);
    if (flags >= 0) server_mode_ = static_cast<uint16_t>(flags);
}

// The negotiation arrives with the data: after each read the terminal follows the server.
void Session::follow_server() {
    read_server_mode();
    const Mode wanted = wanted_mode();
    if (wanted != mode_ && !at_prompt_) terminal_.enter(wanted);
    mode_ = wanted;
}

void Session::send_window() {
    WindowSize size;
    if (!window_size(STDIN_FILENO, size)) return;
    int16_t err = 0;
    NL_SETWINDOWSIZE(s_, static_cast<int16_t>(std::min<uint16_t>(size.columns, 32767)),
                     static_cast<int16_t>(std::min<uint16_t>(size.rows, 32767)), &err);
}

// Sends what waits, as far as the connection takes it; the rest waits for the descriptor to be
// writable. False once a send fails.
bool Session::flush() {
    while (!unsent_.empty()) {
        int16_t err = 0;
        const auto len = static_cast<int16_t>(std::min<size_t>(unsent_.size(), 16384));
        const int16_t n = NL_WRITESOCKET(s_, unsent_.data(), len, &err);
        if (n > 0) {
            unsent_.erase(0, static_cast<size_t>(n));
            continue;
        }
        if (err == NL_EWOULDBLOCK) break;
        return end(EndReason::Lost, err);
    }
    return true;
}

bool Session::send(std::string_view bytes) {
    unsent_.append(bytes);
    return flush();
}

// Keystrokes in the form the service expects: telnet doubles 255, and sends CR as CR NUL while
// its data is not 8-bit.
bool Session::send_keys(std::string_view keys) {
    if (info_.protocol != Protocol::Telnet) return send(keys);
    const bool binary = (server_mode_ & NL_MODE_BINARY_OUT) != 0;
    std::string out;
    for (char c : keys) {
        out.push_back(c);
        if (static_cast<uint8_t>(c) == IAC) out.push_back(c);
        if (c == '\r' && !binary) out.push_back('\0');
    }
    return send(out);
}

// A finished line of local line mode: its text, then CR LF.
bool Session::send_line(std::string_view line) {
    std::string out;
    for (char c : line) {
        out.push_back(c);
        if (info_.protocol == Protocol::Telnet && static_cast<uint8_t>(c) == IAC) out.push_back(c);
    }
    return send(out + "\r\n");
}

void Session::open_prompt() {
    at_prompt_ = true;
    prompt_line_.clear();
    terminal_.enter(Mode::Line);
    say(PROMPT);
}

void Session::close_prompt() {
    at_prompt_ = false;
    terminal_.enter(mode_);
}

// One command of the escape prompt; false once the session is to end.
bool Session::run_command(const std::string &command) {
    if (command.empty()) return true;
    if (command == "quit") return end(EndReason::Escape);
    if (command == "status") {
        WindowSize size;
        const bool known = window_size(STDIN_FILENO, size);
        const char *echo = mode_ == Mode::Character ? "by the server (character mode)"
                           : mode_ == Mode::Line    ? "local (line mode)"
                                                    : "by the server, a line at a time (line mode)";
        say("Connected to " + info_.host + " (" + protocol_name(info_.protocol) + ").\n" +
            "Terminal: " + (info_.terminal_type.empty() ? "not announced" : info_.terminal_type) +
            ", " +
            (known ? std::to_string(size.columns) + "x" + std::to_string(size.rows)
                   : std::string("size unknown")) +
            ".\n" + "Echo: " + echo +
            (info_.echo == EchoMode::Follow ? "" : ", as asked on the command line") + ".\n" +
            ((server_mode_ & (NL_MODE_BINARY_IN | NL_MODE_BINARY_OUT)) != 0 ? "8-bit data.\n"
                                                                            : ""));
        return true;
    }
    const std::pair<const char *, uint8_t> sends[] = {
        {"send ayt", AYT}, {"send brk", BRK}, {"send ip", IP}};
    for (const auto &[name, code] : sends) {
        if (command != name) continue;
        if (info_.protocol != Protocol::Telnet) {
            say("nlterm: telnet commands need a telnet session.\n");
            return true;
        }
        const char bytes[2] = {static_cast<char>(IAC), static_cast<char>(code)};
        return send(std::string_view(bytes, 2));
    }
    say(PROMPT_HELP);
    say(PROMPT);
    at_prompt_ = true;  // an unknown command asks again
    return true;
}

// Bytes typed at the prompt, up to the line's end; what follows goes on to the session.
bool Session::prompt_bytes(std::string_view &keys) {
    while (!keys.empty() && at_prompt_) {
        const char c = keys.front();
        keys.remove_prefix(1);
        if (c == '\n' || c == '\r' || c == INTERRUPT || c == ESCAPE) {
            const std::string command = c == '\n' || c == '\r' ? trimmed(prompt_line_) : "";
            at_prompt_ = false;
            if (!run_command(command)) return false;
            if (at_prompt_) {
                prompt_line_.clear();
                continue;
            }
            close_prompt();
        } else if (prompt_line_.size() < PROMPT_LINE_MAX) {
            prompt_line_.push_back(c);
        }
    }
    return true;
}

// The rlogin escapes of character mode, as rlogin clients have them: at a line's start, ~.
// ends the session and ~~ sends one ~. Takes the keys up to the escape key, if there is one.
bool Session::typed_rlogin(std::string_view &keys) {
    std::string out;
    while (!keys.empty()) {
        const char c = keys.front();
        if (c == ESCAPE) break;
        keys.remove_prefix(1);
        if (rlogin_tilde_) {
            rlogin_tilde_ = false;
            if (c == '.') return send(out) && end(EndReason::Escape);
            out.push_back(TILDE);
            if (c == TILDE) {
                rlogin_line_start_ = false;
                continue;
            }
        } else if (rlogin_line_start_ && c == TILDE) {
            rlogin_tilde_ = true;  // held until the next key says what it is
            continue;
        }
        out.push_back(c);
        rlogin_line_start_ =
            c == '\r' || c == '\n' || c == INTERRUPT || c == END_OF_FILE || c == KILL_LINE;
    }
    if (rlogin_tilde_ && !keys.empty()) {
        rlogin_tilde_ = false;  // a ~ before the escape key was only a ~
        out.push_back(TILDE);
    }
    return send(out);
}

// A read of local line mode: a whole line, or what ended early at the escape key or Ctrl-C.
// Keys typed just before the switch to line mode may come in the same read, so the escape key
// and Ctrl-C count wherever they are.
bool Session::typed_line(std::string_view line) {
    if (line.empty()) return send(std::string_view(&END_OF_FILE, 1));  // Ctrl-D at a line's start
    const size_t special = line.find_first_of(std::string_view("\x1d\x03", 2));
    if (special != std::string_view::npos) {
        // What was typed before either key is dropped: it was never the server's.
        const std::string_view rest = line.substr(special + 1);
        if (line[special] == ESCAPE) {
            open_prompt();
            return rest.empty() || typed(rest);
        }
        // The interrupt character itself, as the server's terminal takes it: a telnet server
        // with a pseudo-terminal (busybox telnetd) may ignore IAC IP, which "send ip" sends.
        if (!send(std::string_view(&INTERRUPT, 1))) return false;
        return rest.empty() || typed_line(rest);
    }
    if (line.back() == '\n') line.remove_suffix(1);
    if (info_.protocol == Protocol::Rlogin && line.starts_with("~.")) return end(EndReason::Escape);
    if (info_.protocol == Protocol::Rlogin && line.starts_with("~~")) line.remove_prefix(1);
    return send_line(line);  // Ctrl-D after some text: the text goes as it is, as a line
}

bool Session::typed(std::string_view keys) {
    if (at_prompt_) return prompt_bytes(keys) && (keys.empty() || typed(keys));
    if (mode_ != Mode::Character && terminal_.is_terminal()) return typed_line(keys);
    if (info_.protocol == Protocol::Rlogin) {
        if (!typed_rlogin(keys)) return false;
        if (keys.empty()) return true;
        keys.remove_prefix(1);  // the escape key, where the plain keys stopped
        open_prompt();
        return keys.empty() || typed(keys);
    }
    const size_t escape = keys.find(ESCAPE);
    if (!send_keys(keys.substr(0, std::min(keys.size(), escape)))) return false;
    if (escape == std::string_view::npos) return true;
    open_prompt();
    keys.remove_prefix(escape + 1);
    return keys.empty() || typed(keys);
}

bool Session::handle_signal(int signo) {
    if (is_termination(signo)) {
        end_ = SessionEnd{EndReason::Signal, 0, signo};
        return false;
    }
    if (signo == SIGTSTP) {
        // Suspended with the terminal as it was; the mode again when continued.
        terminal_.restore();
        raise(SIGSTOP);
        terminal_.enter(at_prompt_ ? Mode::Line : mode_);
        send_window();
    } else if (signo == SIGCONT) {
        terminal_.enter(at_prompt_ ? Mode::Line : mode_);
        send_window();
    } else if (signo == SIGWINCH) {
        send_window();
    }
    return true;
}

// Keys from standard input; false once the session is to end.
bool Session::read_keys(bool &input_open) {
    char keys[4096];
    const ssize_t n = read(STDIN_FILENO, keys, sizeof keys);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (n == 0 && mode_ != Mode::Character && terminal_.is_terminal() && !at_prompt_) {
        return typed_line({});
    }
    if (n <= 0) {
        // Input piped in has ended: what it asked for may still be coming back, so the
        // session goes on until the server closes.
        input_open = false;
        return true;
    }
    return typed(std::string_view(keys, static_cast<size_t>(n)));
}

SessionEnd Session::run() {
    read_server_mode();
    mode_ = wanted_mode();
    terminal_.enter(mode_);
    send_window();

    bool input_open = true;
    for (;;) {
        while (!pending_signals_.empty()) {
            const int signo = pending_signals_.front();
            pending_signals_.erase(pending_signals_.begin());
            if (!handle_signal(signo)) return end_;
        }
        read_server_mode();
        // The library's answers to the server that found no room go out once there is room
        // again, as do the keys that found none.
        const bool answers = (server_mode_ & NL_MODE_ANSWERS_WAITING) != 0;
        const short session_events =
            at_prompt_ ? 0
                       : static_cast<short>(POLLIN | (answers || !unsent_.empty() ? POLLOUT : 0));
        const bool want_keys = input_open && unsent_.size() < SEND_BACKLOG_MAX;
        // At the prompt the server's output waits, and so does news of its end.
        pollfd fds[3] = {{signals_.fd(), POLLIN, 0},
                         {session_events != 0 ? fd_ : -1, session_events, 0},
                         {want_keys ? STDIN_FILENO : -1, POLLIN, 0}};
        if (poll(fds, 3, -1) < 0) continue;
        if (fds[0].revents != 0) {
            while (int signo = signals_.next())
                pending_signals_.push_back(signo);
        }
        const short ready = fds[1].revents;
        if ((ready & POLLOUT) != 0) {
            if (!flush()) return end_;
            int16_t err = 0;
            if (answers && NL_SEND(s_, round_, 0, 0, &err) < 0 && err != NL_EWOULDBLOCK) {
                end(EndReason::Lost, err);
                return end_;
            }
        }
        if ((ready & (POLLIN | POLLHUP | POLLERR)) != 0 && !at_prompt_ && !receive()) return end_;
        if (fds[2].revents != 0 && !read_keys(input_open)) return end_;
    }
}

}  // namespace

const char *protocol_name(Protocol p) {
    switch (p) {
        case Protocol::Telnet:
            return "telnet";
        case Protocol::Rlogin:
            return "rlogin";
        case Protocol::Raw:
            return "plain";
    }
    return "";
}

SessionEnd run_session(int16_t s, const SessionInfo &info) {
    int16_t err = 0;
    const int fd = NL_GETDESCRIPTOR(s, &err);
    if (fd < 0) return SessionEnd{EndReason::WaitFailed, err};
    SignalPipe signals({SIGWINCH, SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGTSTP, SIGCONT});
    signal(SIGPIPE, SIG_IGN);
    SessionTerminal terminal(STDIN_FILENO);
    Session session(s, fd, info, terminal, signals);
    const SessionEnd end = session.run();
    terminal.restore();
    return end;
}

}  // namespace nlterm
