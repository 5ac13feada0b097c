// nldemo: the README's demo, a program on the library that talks to the loopback demo server:
// a telnet, an rlogin and an explicit-port session, one rexec command, each with its trace lines.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "../common/nl_messages.h"
#include "../common/tool_info.h"
#include "qnetlib.h"

namespace {

using Clock = std::chrono::steady_clock;
// Runs three sessions and one remote command against a server and prints every step with the trace
// lines it caused. main parses the options into a Config, starts a TraceWatch before the first
// library call, and hands both the settings and the watch to the steps. Each step opens a logical
// socket, reads through read_until, closes the socket and then prints the new trace lines, so the
// closing is included. A failed step is counted and the next still runs; the count decides the
// exit status. At the end the collected trace is searched for the password.
constexpr auto REPLY_TIMEOUT = std::chrono::seconds(5);
constexpr const char *PROMPT = "demo> ";

struct Config {
    std::string host = "127.0.0.1";
    std::string user = "demo";
    std::string profile;  // the installed nlterm.ini
    std::string trace;    // the trace file the library appends to
    // Both ports stay text: the plain one goes into a request string, the other is converted in
    // rexec.
    std::string plain_port, rexec_port;
    std::string password;  // from $NLDEMO_PASSWORD, never printed
};

// Prints the trace lines written since the previous call.
class TraceWatch {
  public:
    // Reads past what the file already holds, so that lines of earlier runs are not shown as this
    // run's.
    explicit TraceWatch(std::string path) : path_(std::move(path)) { skip(); }
    void skip() { print(false); }
    void print(bool show = true) {
        // Opened again for each call and read from the stored offset. A file that does not exist
        // yet gives no lines, and the offset stays.
        std::ifstream in(path_, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(offset_));
        std::string line;
        size_t count = 0;
        while (std::getline(in, line)) {
            // Counted before the CR is taken off, with one more for the newline: "abc\r\n" is 4 +
            // 1 = 5 bytes. Binary mode keeps this equal to the file's own positions.
            offset_ += line.size() + 1;
            // Skipped lines are kept too, so the password search in main also covers them.
            text_ += line + "\n";
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (show) std::printf("    | %s\n", line.c_str());
            ++count;
        }
        if (show && count == 0) std::printf("    (none)\n");
    }
    const std::string &all_text() const { return text_; }

  private:
    std::string path_;
    size_t offset_ = 0;
    std::string text_;
};

// What the server sent, shown line by line with its control bytes made visible.
void show_text(std::string_view text) {
    std::string line;
    auto flush = [&line] {
        std::printf("    > %s\n", line.c_str());
        line.clear();
    };
    for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (c == '\n') {
            flush();
        } else if (c == '\r') {
            continue;
        } else if (b < 0x20 || b >= 0x7f) {
            // Room for four characters and the NUL: a tab becomes \x09. The unsigned byte keeps
            // values from 0x80 up at two digits.
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", b);
            line += hex;
        } else {
            line.push_back(c);
        }
    }
    // Text without a final newline, such as the prompt, still gets its line.
    if (!line.empty()) flush();
}

// Reads until the marker shows up (never, when it is empty), the server closes, or the time runs
// out.
std::string read_until(int16_t s, std::string_view marker, bool &closed) {
    std::string got;
    closed = false;
    // One limit for the whole wait; data that keeps arriving does not extend it.
    const auto deadline = Clock::now() + REPLY_TIMEOUT;
    // The search runs over all the text so far, so a marker split between two reads is still
    // found.
    while ((marker.empty() || got.find(marker) == std::string::npos) && Clock::now() < deadline) {
        nl_fd_set readable{};
        // Sixteen sockets to a word: socket 18 is bit 2 of word 1, value 4. The set is built anew
        // for each call.
        readable.fds_bits[s / 16] = static_cast<uint16_t>(1u << (s % 16));
        // A short wait, so that the loop comes back to look at the deadline even when the server
        // is silent.
        const nl_timeval slice{0, 100000};
        int16_t err = 0;
        if (NL_SELECT(static_cast<int16_t>(s + 1), &readable, nullptr, nullptr, &slice, &err) <=
            0) {
            continue;
        }
        char buf[1024];
        const int16_t n = NL_READSOCKET(s, buf, sizeof buf, &err);
        if (n > 0) {
            got.append(buf, static_cast<size_t>(n));
        } else if (n == 0 || err != NL_EWOULDBLOCK) {
            // Set for an orderly end and for a failed read alike; NL_EWOULDBLOCK only means trying
            // again. After a timeout it stays false.
            closed = true;
            break;
        }
    }
    return got;
}

bool write_text(int16_t s, std::string_view text) {
    int16_t err = 0;
    const int16_t n = NL_WRITESOCKET(s, text.data(), static_cast<int16_t>(text.size()), &err);
    // A partial write counts as a failure and is not continued. The length must fit int16_t, which
    // the demo's short lines do.
    if (n != static_cast<int16_t>(text.size())) {
        std::printf("    NL_WRITESOCKET returned %d: %s\n", n, nltools::error_text(err).c_str());
        return false;
    }
    return true;
}

// One session: open, wait for the prompt, send a line, see it come back, quit.
bool session(const char *title, const std::string &host, const std::string &user,
             const nl_open_request &request, std::string_view line_end, TraceWatch &trace) {
    std::printf("\n== %s ==\n", title);
    int16_t err = 0;
    const int16_t s = NL_OPENCOMS(host.c_str(), user.c_str(), 0, &request, 0, &err);
    bool ok = s >= 0;
    if (ok) {
        std::printf("NL_OPENCOMS returned %d: a connected logical socket\n", s);
        bool closed = false;
        std::printf("  the server's greeting:\n");
        const std::string greeting = read_until(s, PROMPT, closed);
        show_text(greeting);
        const std::string line = std::string("hello from nldemo");
        // Without the prompt nothing is written: && stops before write_text, and the wait for the
        // echo is skipped as well.
        ok = greeting.find(PROMPT) != std::string::npos &&
             write_text(s, line + std::string(line_end));
        std::printf("  sent \"%s\"; the answer:\n", line.c_str());
        const std::string echoed = ok ? read_until(s, std::string("echo: ") + line, closed) : "";
        show_text(echoed);
        ok = ok && echoed.find("echo: " + line) != std::string::npos;
        if (ok) {
            // The empty marker makes read_until go on until the server closes or five seconds
            // pass. Neither this write nor the closing changes ok.
            write_text(s, "quit" + std::string(line_end));
            show_text(read_until(s, "", closed));
            std::printf("  the server closed the connection: %s\n", closed ? "yes" : "no");
        }
        // A separate error word. The socket is closed whether or not the exchange worked.
        int16_t close_err = 0;
        std::printf("NL_CLOSESOCKET returned %d\n", NL_CLOSESOCKET(s, &close_err));
    } else {
        std::printf("NL_OPENCOMS returned %d: %s", s, nltools::failure_text().c_str());
        if (err != 0) std::printf("; error word %s", nltools::error_text(err).c_str());
        std::printf("\n");
    }
    std::printf("  trace lines written:\n");
    trace.print();
    std::printf("%s\n", ok ? "-> worked" : "-> FAILED");
    return ok;
}

bool rexec(const Config &c, const char *command, TraceWatch &trace) {
    std::printf("\n== rexec: \"%s\" (NL_REXEC, keep open, port %s) ==\n", command,
                c.rexec_port.c_str());
    // The initializer zeroes all 24 bytes, so the text from the second byte on, printed after a
    // refusal, is empty if the call leaves the buffer alone.
    char error_text[24] = "";
    // Ports above 32767 turn negative but keep their 16 bits: 41234 becomes -24302.
    const auto port = static_cast<int16_t>(std::atoi(c.rexec_port.c_str()));
    const int16_t s = NL_REXEC(c.host.c_str(), port, c.user.c_str(), c.password.c_str(), command, 1,
                               error_text, 0);
    // Success means only that the call gave a socket; the command's output is shown but not
    // judged.
    bool ok = s >= 0;
    if (ok) {
        std::printf("NL_REXEC returned %d: the command runs, its output:\n", s);
        bool closed = false;
        show_text(read_until(s, "", closed));
        std::printf("  the server closed the connection: %s\n", closed ? "yes" : "no");
        int16_t close_err = 0;
        std::printf("NL_CLOSESOCKET returned %d\n", NL_CLOSESOCKET(s, &close_err));
    } else if (s == NL_REFUSED) {
        std::printf("NL_REXEC returned %d: the server refused the command: %s\n", s,
                    nltools::printable(error_text + 1).c_str());
    } else {
        std::printf("NL_REXEC returned %d: %s\n", s, nltools::failure_text().c_str());
    }
    std::printf("  trace lines written:\n");
    trace.print();
    std::printf("%s\n", ok ? "-> worked" : "-> FAILED");
    return ok;
}

void usage(FILE *to) {
    std::fprintf(to,
                 "usage: nldemo --profile NLTERM_INI --trace TRACE_FILE --plain-port PORT\n"
                 "              --rexec-port PORT [--host HOST] [--user USER]\n"
                 "       nldemo --help | --version\n"
                 "Runs the demo's sessions against the demo server. The rexec password comes\n"
                 "from $NLDEMO_PASSWORD. Exit status: 0 when every step worked, 1 when one\n"
                 "failed, 2 for bad options.\n");
}

// main goes on after Run, returns 0 after Exit, and prints the usage and returns 2 after Bad.
enum class Parsed { Run, Exit, Bad };

Parsed parse(int argc, char **argv, Config &c) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view opt = argv[i];
        if (opt == "--help") {
            usage(stdout);
            return Parsed::Exit;
        }
        if (opt == "--version") {
            nltools::print_version("nldemo");
            return Parsed::Exit;
        }
        // Every option left at this point takes a value, so one pointer to its field serves them
        // all. A repeated option overwrites the earlier value.
        std::string *field = opt == "--host"         ? &c.host
                             : opt == "--user"       ? &c.user
                             : opt == "--profile"    ? &c.profile
                             : opt == "--trace"      ? &c.trace
                             : opt == "--plain-port" ? &c.plain_port
                             : opt == "--rexec-port" ? &c.rexec_port
                                                     : nullptr;
        if (field == nullptr) {
            std::fprintf(stderr, "nldemo: unknown option '%s'\n", argv[i]);
            return Parsed::Bad;
        }
        if (i + 1 == argc) {
            std::fprintf(stderr, "nldemo: %s needs a value\n", argv[i]);
            return Parsed::Bad;
        }
        *field = argv[++i];
    }
    if (const char *password = std::getenv("NLDEMO_PASSWORD")) c.password = password;
    // Host and user have defaults and the password may be missing; these four have no usable
    // default.
    if (c.profile.empty() || c.trace.empty() || c.plain_port.empty() || c.rexec_port.empty()) {
        std::fprintf(stderr,
                     "nldemo: --profile, --trace, --plain-port and --rexec-port are needed\n");
        return Parsed::Bad;
    }
    return Parsed::Run;
}

}  // namespace

int main(int argc, char **argv) {
    Config c;
    switch (parse(argc, argv, c)) {
        case Parsed::Run:
            break;
        case Parsed::Exit:
            return 0;
        case Parsed::Bad:
            usage(stderr);
            return 2;
    }
    TraceWatch trace(c.trace);

    std::printf("== the library ==\n");
    const int16_t configured = NL_CONFIGUREINTERFACE(0);
    nl_interface_info info{};
    NL_GETINFO(&info);
    std::printf("NL_CONFIGUREINTERFACE returned %d (%s)\n", configured,
                configured == 0 ? "the stack is there" : "no stack");
    std::printf("NL_GETINFO: version \"%s\", description \"%s\", flags 0x%04x\n", info.version,
                info.description, info.interface_flags);
    std::printf("  trace lines written:\n");
    trace.print();

    nl_open_request telnet{0, c.profile.c_str(), "telnet"};
    nl_open_request rlogin{0, c.profile.c_str(), "rlogin"};
    // A named string, since the request is given its c_str() and the text must outlive the session
    // that uses it.
    const std::string ports = "RESERVED " + c.plain_port;
    nl_open_request plain{0, nullptr, ports.c_str()};

    int failures = 0;
    // The line end is CR and NUL. Its length is given as 2, because a plain literal would end at
    // the NUL and send the CR alone.
    failures += !session("telnet session (NL_OPENCOMS, section [telnet], NetworkService=2)", c.host,
                         c.user, telnet, std::string_view("\r\0", 2), trace);
    failures += !session("rlogin session (NL_OPENCOMS, section [rlogin], NetworkService=1)", c.host,
                         c.user, rlogin, "\r", trace);
    const std::string title = "explicit ports \"" + ports + "\" (NL_OPENCOMS, no profile)";
    failures += !session(title.c_str(), c.host, c.user, plain, "\n", trace);
    failures += !rexec(c, "echo hello from rexec", trace);

    // An empty password is left out, since find would report an empty string at position 0 as a
    // leak. The search comes after the last step has read its trace lines.
    const bool leaked =
        !c.password.empty() && trace.all_text().find(c.password) != std::string::npos;
    std::printf("\nThe rexec password appears in the trace: %s\n", leaked ? "YES" : "no");
    failures += leaked;
    std::printf("%s\n", failures == 0 ? "Demo complete: every step worked."
                                      : "Demo finished with failures.");
    return failures == 0 ? 0 : 1;
}
