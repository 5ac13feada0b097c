// The session: this process holds the connection's library state, reads and writes it, and waits
// in poll() on standard input, the signals and a pipe from a small waiting process. That process
// has a copy of the library only to wait in NL_SELECT on the connection, which it can do without
// reading; it tells when data is there and waits again once asked. The library serves one
// thread at a time and its select cannot watch a terminal, so the two waits need two processes;
// keeping every read, send and window change here keeps the negotiation state in one place.
#include "session.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "../common/nl_messages.h"
#include "../common/process_io.h"
#include "qnetlib.h"
#include "terminal.h"

namespace nlterm {

namespace {

constexpr uint8_t IAC = 255, BRK = 243, IP = 244, AYT = 246;
constexpr char INTERRUPT = 0x03;    // Ctrl-C
constexpr char END_OF_FILE = 0x04;  // Ctrl-D
constexpr nl_timeval SEND_WAIT_SLICE = {0, 200000};
constexpr size_t PROMPT_LINE_MAX = 256;
constexpr const char *PROMPT = "\r\nnlterm> ";
constexpr const char *PROMPT_HELP =
    "Commands: quit, status, send ayt, send brk, send ip; Enter goes back.\r\n";

// What the waiting process tells: a type byte and a 16-bit value.
enum : char {
    TOLD_READY = 'R',        // the connection has data (or its end) to read
    TOLD_WAIT_FAILED = 'S',  // value: error number of NL_SELECT
};

void tell(int fd, char type, int16_t value) {
    const char message[3] = {type, static_cast<char>(value & 0xff),
                             static_cast<char>((value >> 8) & 0xff)};
    nltools::write_all(fd, message, sizeof message);
}

bool in_set(const nl_fd_set &set, int16_t s) {
    return (set.fds_bits[s / 16] >> (s % 16)) & 1u;
}

nl_fd_set only(int16_t s) {
    nl_fd_set set{};
    set.fds_bits[s / 16] = static_cast<uint16_t>(1u << (s % 16));
    return set;
}

// One byte on `go` asks for one wait; one message on `told` answers it.
[[noreturn]] void waiter_main(int16_t s, int go, int told, pid_t parent) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(0);
    for (int signo : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGWINCH, SIGTSTP, SIGCONT, SIGPIPE}) {
        signal(signo, SIG_DFL);
    }
    for (;;) {
        char asked = 0;
        const ssize_t n = read(go, &asked, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) _exit(0);
        nl_fd_set readable = only(s);
        int16_t err = 0;
        if (NL_SELECT(static_cast<int16_t>(s + 1), &readable, nullptr, nullptr, nullptr, &err) <
            0) {
            tell(told, TOLD_WAIT_FAILED, err);
            _exit(1);
        }
        tell(told, TOLD_READY, 0);
    }
}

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
    Session(int16_t s, const SessionInfo &info, SessionTerminal &terminal, SignalPipe &signals,
            int go, int told)
        : s_(s), info_(info), terminal_(terminal), signals_(signals), go_(go), told_(told) {}

    SessionEnd run();

  private:
    using Mode = SessionTerminal::Mode;

    bool ask_wait();
    bool drain();
    void read_server_mode();
    void follow_server();
    Mode wanted_mode() const;
    bool handle_signal(int signo);
    bool take_told();
    bool send(std::string_view bytes);
    bool send_keys(std::string_view keys);
    bool send_line(std::string_view line);
    bool typed(std::string_view keys);
    bool typed_line(std::string_view line);
    bool prompt_bytes(std::string_view &keys);
    void open_prompt();
    void close_prompt();
    bool run_command(const std::string &command);
    void send_window();
    void say(const std::string &text) const;

    int16_t s_;
    const SessionInfo &info_;
    SessionTerminal &terminal_;
    SignalPipe &signals_;
    int go_, told_;

    SessionEnd end_{EndReason::WaiterLost};
    bool waiting_ = false;       // the waiter was asked and has not answered
    bool data_waiting_ = false;  // it answered while the prompt was open
    bool at_prompt_ = false;
    std::string prompt_line_;
    uint16_t server_mode_ = 0;
    Mode mode_ = Mode::Character;
    std::vector<int> pending_signals_;
    std::string told_bytes_;
};

void Session::say(const std::string &text) const {
    nltools::write_all(STDOUT_FILENO, text.data(), text.size());
}

bool Session::ask_wait() {
    if (waiting_) return true;
    const char go = 'g';
    if (!nltools::write_all(go_, &go, 1)) return false;
    waiting_ = true;
    return true;
}

// Everything the connection holds now, to standard output; false at its end or on a failure.
bool Session::drain() {
    char buf[4096];
    for (;;) {
        int16_t err = 0;
        const int16_t n = NL_READSOCKET(s_, buf, sizeof buf, &err);
        if (n > 0) {
            if (!nltools::write_all(STDOUT_FILENO, buf, static_cast<size_t>(n))) {
                end_ = SessionEnd{EndReason::ReceiveFailed, NL_EPIPE};
                return false;
            }
            continue;
        }
        if (n == 0) {
            end_ = SessionEnd{EndReason::ServerClosed};
            return false;
        }
        if (err == NL_EWOULDBLOCK) break;
        end_ = SessionEnd{EndReason::ReceiveFailed, err};
        return false;
    }
    follow_server();
    return true;
}

SessionTerminal::Mode Session::wanted_mode() const {
    if (info_.echo == EchoMode::Line) return Mode::Line;
    if (info_.echo == EchoMode::Character) return Mode::Character;
    switch (info_.protocol) {
        case Protocol::Telnet:
            return (server_mode_ & NL_MODE_REMOTE_ECHO) ? Mode::Character : Mode::Line;
        case Protocol::Rlogin:
            return Mode::Character;  // an rlogin server always echoes
        case Protocol::Raw:
            return Mode::Line;
    }
    return Mode::Character;
}

// What the telnet server has negotiated (its echo above all); the other services tell nothing.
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

// Writes all of bytes; a full socket buffer is waited out in short slices, reading meanwhile
// (a server blocked on its own output would never read ours), so a termination signal still
// ends the session.
bool Session::send(std::string_view bytes) {
    while (!bytes.empty()) {
        int16_t err = 0;
        const auto len = static_cast<int16_t>(std::min<size_t>(bytes.size(), 16384));
        const int16_t n = NL_WRITESOCKET(s_, bytes.data(), len, &err);
        if (n > 0) {
            bytes.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (err != NL_EWOULDBLOCK) {
            end_ = SessionEnd{EndReason::SendFailed, err};
            return false;
        }
        nl_fd_set writable = only(s_), readable = only(s_);
        if (NL_SELECT(static_cast<int16_t>(s_ + 1), &readable, &writable, nullptr, &SEND_WAIT_SLICE,
                      &err) > 0 &&
            in_set(readable, s_) && !drain()) {
            return false;
        }
        while (int signo = signals_.next()) {
            if (is_termination(signo)) {
                end_ = SessionEnd{EndReason::Signal, 0, signo};
                return false;
            }
            pending_signals_.push_back(signo);
        }
    }
    return true;
}

// Keystrokes in the form the service expects: telnet doubles 255 and sends CR as CR NUL.
bool Session::send_keys(std::string_view keys) {
    if (info_.protocol != Protocol::Telnet) return send(keys);
    std::string out;
    for (char c : keys) {
        out.push_back(c);
        if (static_cast<uint8_t>(c) == IAC) out.push_back(c);
        if (c == '\r') out.push_back('\0');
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
    if (command == "quit") {
        end_ = SessionEnd{EndReason::Escape};
        return false;
    }
    if (command == "status") {
        WindowSize size;
        const bool known = window_size(STDIN_FILENO, size);
        const bool remote = mode_ == Mode::Character;
        say("Connected to " + info_.host + " (" + protocol_name(info_.protocol) + ").\r\n" +
            "Terminal: " + (info_.terminal_type.empty() ? "not announced" : info_.terminal_type) +
            ", " +
            (known ? std::to_string(size.columns) + "x" + std::to_string(size.rows)
                   : std::string("size unknown")) +
            ".\r\n" + "Echo: " + (remote ? "by the server (character mode)" : "local (line mode)") +
            (info_.echo == EchoMode::Follow ? "" : ", as asked on the command line") + ".\r\n");
        return true;
    }
    const std::pair<const char *, uint8_t> sends[] = {
        {"send ayt", AYT}, {"send brk", BRK}, {"send ip", IP}};
    for (const auto &[name, code] : sends) {
        if (command != name) continue;
        if (info_.protocol != Protocol::Telnet) {
            say("nlterm: telnet commands need a telnet session.\r\n");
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
            if (data_waiting_) {
                data_waiting_ = false;
                if (!drain() || !ask_wait()) return false;
            }
        } else if (prompt_line_.size() < PROMPT_LINE_MAX) {
            prompt_line_.push_back(c);
        }
    }
    return true;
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
        const char ip[2] = {static_cast<char>(IAC), static_cast<char>(IP)};
        if (!send(info_.protocol == Protocol::Telnet ? std::string_view(ip, 2)
                                                     : std::string_view(&INTERRUPT, 1))) {
            return false;
        }
        return rest.empty() || typed_line(rest);
    }
    if (line.back() == '\n') return send_line(line.substr(0, line.size() - 1));
    return send_line(line);  // Ctrl-D after some text: the text goes as it is, as a line
}

bool Session::typed(std::string_view keys) {
    if (at_prompt_) return prompt_bytes(keys) && (keys.empty() || typed(keys));
    if (mode_ == Mode::Line && terminal_.is_terminal()) return typed_line(keys);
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

// The waiter's answers; false once the session is to end.
bool Session::take_told() {
    char buf[64];
    const ssize_t n = read(told_, buf, sizeof buf);
    if (n < 0) return errno == EINTR || errno == EAGAIN;
    if (n == 0) return false;  // the waiter is gone: end_ says why, or that it was lost
    told_bytes_.append(buf, static_cast<size_t>(n));
    while (told_bytes_.size() >= 3) {
        const char type = told_bytes_[0];
        const auto value = static_cast<int16_t>(static_cast<uint8_t>(told_bytes_[1]) |
                                                static_cast<uint8_t>(told_bytes_[2]) << 8);
        told_bytes_.erase(0, 3);
        if (type == TOLD_WAIT_FAILED) {
            end_ = SessionEnd{EndReason::WaitFailed, value};
            return false;
        }
        waiting_ = false;
        if (at_prompt_) {
            data_waiting_ = true;  // the server's output waits while the prompt is open
            continue;
        }
        if (!drain() || !ask_wait()) return false;
    }
    return true;
}

SessionEnd Session::run() {
    read_server_mode();
    mode_ = wanted_mode();
    terminal_.enter(mode_);
    send_window();
    if (!ask_wait()) return end_;

    bool input_open = true;
    char keys[1024];
    for (;;) {
        while (!pending_signals_.empty()) {
            const int signo = pending_signals_.front();
            pending_signals_.erase(pending_signals_.begin());
            if (!handle_signal(signo)) return end_;
        }
        pollfd fds[3] = {{signals_.fd(), POLLIN, 0}, {told_, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        if (poll(fds, input_open ? 3 : 2, -1) < 0) continue;
        if (fds[0].revents) {
            while (int signo = signals_.next())
                pending_signals_.push_back(signo);
        }
        if (fds[1].revents && !take_told()) return end_;
        if (!input_open || fds[2].revents == 0) continue;
        const ssize_t n = read(STDIN_FILENO, keys, sizeof keys);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n == 0 && mode_ == Mode::Line && terminal_.is_terminal() && !at_prompt_) {
            if (!typed_line({})) return end_;
            continue;
        }
        if (n <= 0) {
            // Input piped in has ended: what it asked for may still be coming back, so the
            // session goes on until the server closes.
            input_open = false;
            continue;
        }
        if (!typed(std::string_view(keys, static_cast<size_t>(n)))) return end_;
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
    int go[2], told[2];
    if (pipe2(go, O_CLOEXEC) != 0) return SessionEnd{EndReason::WaiterLost};
    if (pipe2(told, O_CLOEXEC) != 0) {
        close(go[0]);
        close(go[1]);
        return SessionEnd{EndReason::WaiterLost};
    }
    SignalPipe signals({SIGWINCH, SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGTSTP, SIGCONT});
    signal(SIGPIPE, SIG_IGN);
    SessionTerminal terminal(STDIN_FILENO);

    const pid_t parent = getpid();
    const pid_t waiter = fork();
    if (waiter == 0) {
        close(go[1]);
        close(told[0]);
        waiter_main(s, go[0], told[1], parent);
    }
    close(go[0]);
    close(told[1]);
    SessionEnd end{EndReason::WaiterLost};
    if (waiter > 0) {
        Session session(s, info, terminal, signals, go[1], told[0]);
        end = session.run();
        kill(waiter, SIGKILL);
        int status = 0;
        while (waitpid(waiter, &status, 0) < 0 && errno == EINTR) {
        }
    }
    close(go[1]);
    close(told[0]);
    terminal.restore();
    return end;
}

}  // namespace nlterm
