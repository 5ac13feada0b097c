// The session in two processes, each with its own copy of the library, neither ever polling idly:
// the reader waits in NL_SELECT on the connection and copies the server's data to the terminal;
// the keyboard side waits in poll() on standard input and the signals, and sends what is typed.
// The library serves one thread at a time, so the two waits cannot share one process.
#include "session.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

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

constexpr int16_t kMsgOob = 1;
constexpr uint8_t IAC = 255;
// rlogin control bytes, sent by the server as urgent data.
constexpr uint8_t kRloginWindowRequest = 0x80;
constexpr uint8_t kRloginFlushOutput = 0x02;
constexpr nl_timeval kSendWaitSlice = {0, 200000};

// What the reader tells the keyboard side: a type byte and a 16-bit value.
enum : char {
    kToldWindow = 'W',         // rlogin server asks for window sizes
    kToldClosed = 'C',         // server closed the connection
    kToldReceiveFailed = 'R',  // value: error number
    kToldWaitFailed = 'S',     // value: error number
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

// The reading process: its own copy of the library, blocked in NL_SELECT until data comes.
[[noreturn]] void reader_main(int16_t s, Protocol protocol, int notify) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (int signo : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGWINCH, SIGTSTP, SIGCONT}) {
        signal(signo, SIG_DFL);
    }
    char buf[4096];
    int16_t err = 0;
    bool watch_urgent = true;
    for (;;) {
        nl_fd_set readable = only(s), urgent = only(s);
        if (NL_SELECT(static_cast<int16_t>(s + 1), &readable, nullptr,
                      watch_urgent ? &urgent : nullptr, nullptr, &err) < 0) {
            tell(notify, kToldWaitFailed, err);
            _exit(1);
        }
        if (watch_urgent && in_set(urgent, s)) {
            char control = 0;
            if (NL_RECV(s, &control, 1, kMsgOob, &err) == 1) {
                const auto byte = static_cast<uint8_t>(control);
                if (protocol == Protocol::Rlogin && (byte & kRloginWindowRequest)) {
                    tell(notify, kToldWindow, 0);
                }
                if (protocol == Protocol::Rlogin && (byte & kRloginFlushOutput)) {
                    tcflush(STDOUT_FILENO, TCOFLUSH);
                }
            } else {
                watch_urgent = false;  // nothing to take: stop watching so the wait cannot spin
            }
        }
        if (!in_set(readable, s)) continue;
        for (;;) {
            const int16_t n = NL_READSOCKET(s, buf, sizeof buf, &err);
            if (n > 0) {
                if (!nltools::write_all(STDOUT_FILENO, buf, static_cast<size_t>(n))) _exit(1);
                continue;
            }
            if (n == 0) {
                tell(notify, kToldClosed, 0);
                _exit(0);
            }
            if (err == NL_EWOULDBLOCK) break;
            tell(notify, kToldReceiveFailed, err);
            _exit(1);
        }
    }
}

class KeyboardSide {
  public:
    KeyboardSide(int16_t s, Protocol protocol, pid_t reader, RawTerminal &terminal,
                 SignalPipe &signals)
        : s_(s), protocol_(protocol), reader_(reader), terminal_(terminal), signals_(signals) {}

    SessionEnd run(int notify);

  private:
    bool handle_signal(int signo, SessionEnd &end);
    bool send(std::string_view bytes, SessionEnd &end);
    bool send_keys(const char *keys, size_t n, SessionEnd &end);
    bool send_window(SessionEnd &end);
    bool take_messages(int notify, SessionEnd &end);

    int16_t s_;
    Protocol protocol_;
    pid_t reader_;
    RawTerminal &terminal_;
    SignalPipe &signals_;
    bool rlogin_window_ = false;
    std::vector<int> pending_signals_;
    std::string messages_;
    SessionEnd told_{EndReason::ReaderLost};
};

bool is_termination(int signo) {
    return signo == SIGTERM || signo == SIGHUP || signo == SIGINT || signo == SIGQUIT;
}

// Writes all of bytes; a full socket buffer is waited out in short slices, so that a
// termination signal still ends the session.
bool KeyboardSide::send(std::string_view bytes, SessionEnd &end) {
    while (!bytes.empty()) {
        int16_t err = 0;
        const auto len = static_cast<int16_t>(std::min<size_t>(bytes.size(), 16384));
        const int16_t n = NL_WRITESOCKET(s_, bytes.data(), len, &err);
        if (n > 0) {
            bytes.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (err != NL_EWOULDBLOCK) {
            end = SessionEnd{EndReason::SendFailed, err};
            return false;
        }
        nl_fd_set writable = only(s_);
        NL_SELECT(static_cast<int16_t>(s_ + 1), nullptr, &writable, nullptr, &kSendWaitSlice, &err);
        while (int signo = signals_.next()) {
            if (is_termination(signo)) {
                end = SessionEnd{EndReason::Signal, 0, signo};
                return false;
            }
            pending_signals_.push_back(signo);
        }
    }
    return true;
}

// Keystrokes in the form the service expects: telnet doubles 255 and sends CR as CR NUL.
bool KeyboardSide::send_keys(const char *keys, size_t n, SessionEnd &end) {
    if (protocol_ != Protocol::Telnet) return send(std::string_view(keys, n), end);
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out.push_back(keys[i]);
        if (static_cast<uint8_t>(keys[i]) == IAC) out.push_back(keys[i]);
        if (keys[i] == '\r') out.push_back('\0');
    }
    return send(out, end);
}

// The window size to an rlogin server that asked for it. Telnet sessions carry none: the
// library's negotiation refuses NAWS to the server, and an offer of our own would contradict it.
bool KeyboardSide::send_window(SessionEnd &end) {
    WindowSize size;
    if (protocol_ != Protocol::Rlogin || !rlogin_window_ || !window_size(STDIN_FILENO, size)) {
        return true;
    }
    std::string out = "\xff\xffss";
    for (uint16_t v : {size.rows, size.columns, size.x_pixels, size.y_pixels}) {
        out.push_back(static_cast<char>(v >> 8));
        out.push_back(static_cast<char>(v & 0xff));
    }
    return send(out, end);
}

bool KeyboardSide::handle_signal(int signo, SessionEnd &end) {
    if (is_termination(signo)) {
        end = SessionEnd{EndReason::Signal, 0, signo};
        return false;
    }
    if (signo == SIGTSTP) {
        // Suspend both processes with the terminal as it was; raw again when continued.
        terminal_.restore();
        kill(reader_, SIGSTOP);
        raise(SIGSTOP);
        kill(reader_, SIGCONT);
        terminal_.reenter();
        return send_window(end);
    }
    if (signo == SIGCONT) {
        terminal_.reenter();
        return send_window(end);
    }
    if (signo == SIGWINCH) return send_window(end);
    return true;
}

// The reader's messages; false once it has ended (its end of the pipe closed).
bool KeyboardSide::take_messages(int notify, SessionEnd &end) {
    char buf[64];
    const ssize_t n = read(notify, buf, sizeof buf);
    if (n < 0) return errno == EINTR || errno == EAGAIN;
    if (n == 0) {
        end = told_;
        return false;
    }
    messages_.append(buf, static_cast<size_t>(n));
    while (messages_.size() >= 3) {
        const char type = messages_[0];
        const auto value = static_cast<int16_t>(static_cast<uint8_t>(messages_[1]) |
                                                static_cast<uint8_t>(messages_[2]) << 8);
        messages_.erase(0, 3);
        if (type == kToldWindow) {
            rlogin_window_ = true;
            if (!send_window(end)) return false;
        } else if (type == kToldClosed) {
            told_ = SessionEnd{EndReason::ServerClosed};
        } else if (type == kToldReceiveFailed) {
            told_ = SessionEnd{EndReason::ReceiveFailed, value};
        } else if (type == kToldWaitFailed) {
            told_ = SessionEnd{EndReason::WaitFailed, value};
        }
    }
    return true;
}

SessionEnd KeyboardSide::run(int notify) {
    SessionEnd end{EndReason::ReaderLost};
    bool input_open = true;
    char keys[1024];
    for (;;) {
        while (!pending_signals_.empty()) {
            const int signo = pending_signals_.front();
            pending_signals_.erase(pending_signals_.begin());
            if (!handle_signal(signo, end)) return end;
        }
        pollfd fds[3] = {
            {signals_.fd(), POLLIN, 0}, {notify, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        if (poll(fds, input_open ? 3 : 2, -1) < 0) continue;
        if (fds[0].revents) {
            while (int signo = signals_.next())
                pending_signals_.push_back(signo);
        }
        if (fds[1].revents && !take_messages(notify, end)) return end;
        if (!input_open || fds[2].revents == 0) continue;
        const ssize_t n = read(STDIN_FILENO, keys, sizeof keys);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
            // Input piped in has ended: what it asked for may still be coming back, so the
            // session goes on until the server closes.
            input_open = false;
            continue;
        }
        const std::string_view typed(keys, static_cast<size_t>(n));
        const size_t escape = typed.find(kEscape);
        if (!send_keys(keys, std::min(typed.size(), escape), end)) return end;
        if (escape != std::string_view::npos) return SessionEnd{EndReason::Escape};
    }
}

}  // namespace

SessionEnd run_session(int16_t s, Protocol protocol) {
    int notify[2];
    if (pipe2(notify, O_CLOEXEC) != 0) return SessionEnd{EndReason::ReaderLost};
    SignalPipe signals({SIGWINCH, SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGTSTP, SIGCONT});
    signal(SIGPIPE, SIG_IGN);
    RawTerminal terminal(STDIN_FILENO);

    const pid_t reader = fork();
    if (reader < 0) {
        close(notify[0]);
        close(notify[1]);
        return SessionEnd{EndReason::ReaderLost};
    }
    if (reader == 0) {
        close(notify[0]);
        reader_main(s, protocol, notify[1]);
    }
    close(notify[1]);

    KeyboardSide keyboard(s, protocol, reader, terminal, signals);
    SessionEnd end = keyboard.run(notify[0]);

    kill(reader, SIGTERM);
    kill(reader, SIGCONT);
    int status = 0;
    while (waitpid(reader, &status, 0) < 0 && errno == EINTR) {
    }
    close(notify[0]);
    terminal.restore();
    return end;
}

}  // namespace nlterm
