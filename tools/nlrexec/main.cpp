// nlrexec: runs one command on a remote host through NL_REXEC and streams its output.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "../common/process_io.h"
#include "../common/nl_messages.h"
#include "../common/opening_guard.h"
#include "../common/session_setup.h"
#include "../common/target.h"
#include "../common/tool_info.h"
#include "password.h"
#include "qnetlib.h"

namespace {

constexpr int ACCEPTED = 0, REFUSED = 1, NO_CONNECTION = 2;
constexpr uint16_t EXEC_PORT = 512;
// The library's request holds user, password and command with their four NULs in 146 bytes.
constexpr size_t MAX_REQUEST_TEXT = 146 - 4;

void usage(FILE *to) {
    std::fputs(
        "usage: nlrexec [-l user] [-p port] [-4 | -6] [--password-file FILE]\n"
        "               [--timeout SECONDS] [--verbose] host[:port] command...\n"
        "Runs the command on host through rexec and copies its output to standard output.\n"
        "The host may be a name, an address, [v6addr] or [v6addr]:port.\n"
        "  -l user               the remote user (default: your login name)\n"
        "  -p port               the rexec port (default 512); also host:port\n"
        "  -4, -6                IPv4 only; IPv6 only (default: either)\n"
        "  --password-file FILE  read the password from the first line of FILE (- for\n"
        "                        standard input); otherwise it is asked on the terminal\n"
        "  --timeout SECONDS     give up a connect, or a server that has not accepted the\n"
        "                        command, after this long (default 30, 0: never)\n"
        "  -v, --verbose         error numbers in the messages\n"
        "  --help, --version     this text, the version\n"
        "Exit status: 0 accepted (the command's output followed); 1 refused by the server;\n"
        "2 bad usage, no connection, or no answer within the time limit; 128+N ended by\n"
        "signal N while connecting.\n",
        to);
}

// The command's output until the server closes; the wait blocks in NL_SELECT, never spins.
int stream_output(int16_t s, const std::string &host, bool verbose) {
    char buf[32767];
    for (;;) {
        nl_fd_set readable{};
        readable.fds_bits[s / 16] = static_cast<uint16_t>(1u << (s % 16));
        int16_t err = 0;
        if (NL_SELECT(static_cast<int16_t>(s + 1), &readable, nullptr, nullptr, nullptr, &err) <
            0) {
            std::fprintf(stderr, "nlrexec: waiting for %s failed: %s\n", host.c_str(),
                         nltools::error_text(err, verbose).c_str());
            return NO_CONNECTION;
        }
        for (;;) {
            const int16_t n = NL_READSOCKET(s, buf, sizeof buf, &err);
            if (n > 0) {
                if (!nltools::write_all(STDOUT_FILENO, buf, static_cast<size_t>(n)))
                    return ACCEPTED;  // reader went away
                continue;
            }
            if (n == 0) return ACCEPTED;
            if (err == NL_EWOULDBLOCK) break;
            std::fprintf(stderr, "nlrexec: the connection to %s was lost: %s\n", host.c_str(),
                         nltools::error_text(err, verbose).c_str());
            return NO_CONNECTION;
        }
    }
}

// A bad command line: what is wrong, then the usage.
int bad_usage(const std::string &why) {
    std::fprintf(stderr, "nlrexec: %s\n", why.c_str());
    usage(stderr);
    return NO_CONNECTION;
}

struct Options {
    std::string user, password_file, host, command;
    uint16_t port = EXEC_PORT;
    bool port_given = false, verbose = false;
    nltools::SessionSettings settings;
};

// -p and the port of host:port: a number, as rexec takes no service name.
bool read_port(std::string_view value, Options &o) {
    const unsigned port = nltools::port_number(value);
    if (port == 0 || o.port_given) return false;
    o.port = static_cast<uint16_t>(port);
    o.port_given = true;
    return true;
}

// "" when the command line is good, else what is wrong with it; "help" and "version" for those.
std::string parse(int argc, char **argv, Options &o) {
    int i = 1;
    for (; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const bool takes_value =
            arg == "-l" || arg == "-p" || arg == "--password-file" || arg == "--timeout";
        if (takes_value && i + 1 >= argc) return std::string(arg) + " needs a value";
        if (arg == "-h" || arg == "--help" || arg == "--version") return std::string(arg);
        if (arg == "-l") {
            o.user = argv[++i];
        } else if (arg == "--timeout") {
            if (!nltools::parse_seconds(argv[++i], o.settings.timeout_seconds))
                return std::string("--timeout needs a number of seconds, not \"") + argv[i] + "\"";
        } else if (arg == "-p") {
            if (!read_port(argv[++i], o)) return "-p needs one port number from 1 to 65535";
        } else if (arg == "-4" || arg == "-6") {
            o.settings.family = arg == "-4" ? nltools::Family::Inet4 : nltools::Family::Inet6;
        } else if (arg == "-v" || arg == "--verbose") {
            o.verbose = true;
        } else if (arg == "--password-file") {
            o.password_file = argv[++i];
        } else if (arg == "--") {
            ++i;
            break;
        } else if (!arg.empty() && arg[0] == '-') {
            return "unknown option " + std::string(arg);
        } else {
            break;
        }
    }
    if (argc - i < 2) return argc - i < 1 ? "no host given" : "no command given";
    std::string why, port;
    if (!nltools::split_target(argv[i++], o.host, port, why)) return why;
    if (!port.empty() && !read_port(port, o)) return "one port number from 1 to 65535, not " + port;
    for (; i < argc; ++i) {
        if (!o.command.empty()) o.command += ' ';
        o.command += argv[i];
    }
    return "";
}

// The password from the file or the terminal; false after saying why there is none.
bool find_password(const Options &o, std::string &password) {
    const bool found = o.password_file.empty()
                           ? nlrexec::password_from_terminal(
                                 "Password for " + o.user + "@" + o.host + ": ", password)
                           : nlrexec::password_from_file(o.password_file, password);
    if (found) return true;
    if (o.password_file.empty()) {
        std::fprintf(stderr, "nlrexec: no terminal to ask for the password; use --password-file\n");
    } else {
        std::fprintf(stderr, "nlrexec: cannot read a password from %s\n", o.password_file.c_str());
    }
    return false;
}

// Tells why NL_REXEC gave no session; the exit status.
int report_failure(int16_t s, const Options &o, const char *error_text) {
    if (s == NL_REFUSED) {
        // The status byte first, then the start of the server's message, its controls escaped
        // so that a hostile server cannot drive the user's terminal.
        const std::string message = nltools::printable(error_text[0] != '\0' ? error_text + 1 : "");
        std::fprintf(stderr, "nlrexec: %s refused the command: %s\n", o.host.c_str(),
                     message.empty() ? "(no message)" : message.c_str());
        return REFUSED;
    }
    int16_t number = 0;
    const std::string why = nltools::failure_text(o.verbose, &number);
    if (number == NL_ETIMEDOUT && o.settings.timeout_seconds > 0) {
        std::fprintf(stderr,
                     "nlrexec: no answer from %s within %g seconds; giving up (--timeout): %s\n",
                     o.host.c_str(), o.settings.timeout_seconds, why.c_str());
    } else {
        std::fprintf(stderr, "nlrexec: cannot run the command on %s port %u: %s\n", o.host.c_str(),
                     o.port, why.c_str());
    }
    if (const std::string hint = nltools::trace_hint(); !hint.empty())
        std::fprintf(stderr, "nlrexec: %s\n", hint.c_str());
    return NO_CONNECTION;
}

// Runs the command; the exit status. The password is forgotten before this returns.
int run(const Options &o, std::string &password) {
    std::string why;
    if (!nltools::apply_session_settings(o.settings, why)) {
        nlrexec::forget(password);
        std::fprintf(stderr, "nlrexec: %s\n", why.c_str());
        return NO_CONNECTION;
    }
    char error_text[24] = "";
    int16_t s = -1;
    {
        const nltools::OpeningGuard guard("nlrexec", o.host);
        s = NL_REXEC(o.host.c_str(), static_cast<int16_t>(o.port), o.user.c_str(), password.c_str(),
                     o.command.c_str(), 1, error_text, 0);
    }
    nlrexec::forget(password);
    if (s < 0) return report_failure(s, o, error_text);
    const int status = stream_output(s, o.host, o.verbose);
    int16_t err = 0;
    NL_CLOSESOCKET(s, &err);
    return status;
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    const std::string why = parse(argc, argv, o);
    if (why == "-h" || why == "--help") {
        usage(stdout);
        return 0;
    }
    if (why == "--version") {
        nltools::print_version("nlrexec");
        return 0;
    }
    if (!why.empty()) return bad_usage(why);
    if (o.user.empty()) o.user = nltools::login_name();

    std::string password;
    if (!find_password(o, password)) return NO_CONNECTION;
    if (o.user.size() + password.size() + o.command.size() > MAX_REQUEST_TEXT) {
        nlrexec::forget(password);
        std::fprintf(stderr,
                     "nlrexec: user name, password and command together are longer than the "
                     "%zu characters an rexec request of the library holds\n",
                     MAX_REQUEST_TEXT);
        return NO_CONNECTION;
    }
    if (NL_CONFIGUREINTERFACE(0) != 0) {
        nlrexec::forget(password);
        std::fprintf(stderr, "nlrexec: the network stack is not available\n");
        return NO_CONNECTION;
    }
    return run(o, password);
}
