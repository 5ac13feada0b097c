// nlrexec: runs one command on a remote host through NL_REXEC and streams its output.
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "../common/process_io.h"
#include "../common/nl_messages.h"
#include "../common/opening_guard.h"
#include "../common/tool_info.h"
#include "password.h"
#include "qnetlib.h"

namespace {

// Runs one command on a remote host and copies its output to standard output. main reads the
// options, takes the next word as the host and the rest as the command, gets the password and
// checks the request's length before it touches the network. NL_REXEC then runs under an
// OpeningGuard that carries the time limit. A password that was read is wiped before main returns
// or starts streaming. stream_output then alternates between waiting and reading until the
// connection ends, and its result becomes the exit status.
constexpr int ACCEPTED = 0, REFUSED = 1, NO_CONNECTION = 2;
constexpr double DEFAULT_TIMEOUT = 30;
constexpr uint16_t EXEC_PORT = 512;
// The library's request holds user, password and command with their four NULs in 146 bytes.
constexpr size_t MAX_REQUEST_TEXT = 146 - 4;

void usage(FILE *to) {
    std::fputs(
        "usage: nlrexec [-l user] [-p port] [--password-file FILE] [--timeout SECONDS]\n"
        "               host command...\n"
        "Runs the command on host through rexec and copies its output to standard output.\n"
        "  -l user               the remote user (default: your login name)\n"
        "  -p port               the rexec port (default 512)\n"
        "  --password-file FILE  read the password from the first line of FILE (- for\n"
        "                        standard input); otherwise it is asked on the terminal\n"
        "  --timeout SECONDS     give up when the server has not accepted the command by\n"
        "                        then (default 30, 0: never)\n"
        "  --help, --version     this text, the version\n"
        "Exit status: 0 accepted (the command's output followed); 1 refused by the server;\n"
        "2 bad usage, no connection, or no answer within the time limit; 128+N ended by\n"
        "signal N while connecting.\n",
        to);
}

// The command's output until the server closes; the wait blocks in NL_SELECT, never spins.
int stream_output(int16_t s, const std::string &host) {
    char buf[4096];
    for (;;) {
        nl_fd_set readable{};
        // The set is an array of 16-bit words with one bit per socket: socket 18 is bit 2 of word
        // 1.
        readable.fds_bits[s / 16] = static_cast<uint16_t>(1u << (s % 16));
        int16_t err = 0;
        if (NL_SELECT(static_cast<int16_t>(s + 1), &readable, nullptr, nullptr, nullptr, &err) <
            0) {
            std::fprintf(stderr, "nlrexec: waiting for %s failed: %s\n", host.c_str(),
                         nltools::error_text(err).c_str());
            return NO_CONNECTION;
        }
        // One wake-up may stand for more than a buffer of output, so reading goes on until
        // NL_EWOULDBLOCK leads back to the wait.
        for (;;) {
            const int16_t n = NL_READSOCKET(s, buf, sizeof buf, &err);
            if (n > 0) {
                // The server did accept the command, so a failed write to standard output does not
                // change the status.
                if (!nltools::write_all(STDOUT_FILENO, buf, static_cast<size_t>(n)))
                    return ACCEPTED;  // reader went away
                continue;
            }
            // Zero bytes mean that the server closed the connection, which is the normal end of
            // the output.
            if (n == 0) return ACCEPTED;
            if (err == NL_EWOULDBLOCK) break;
            std::fprintf(stderr, "nlrexec: connection to %s lost: %s\n", host.c_str(),
                         nltools::error_text(err).c_str());
            // A connection lost after the command was accepted gives 2, as 1 is kept for a
            // refusal.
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

}  // namespace

int main(int argc, char **argv) {
    std::string user, password_file, host, command;
    uint16_t port = EXEC_PORT;
    double timeout = DEFAULT_TIMEOUT;
    int i = 1;
    // Stops at the first word that is not an option, or just after "--", with i at the host.
    // Options behind the host therefore belong to the command: in "host ls -l" the -l is not taken
    // as a user name.
    for (; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const bool takes_value =
            arg == "-l" || arg == "-p" || arg == "--password-file" || arg == "--timeout";
        // This one test keeps each argv[++i] below inside the array.
        if (takes_value && i + 1 >= argc) return bad_usage(std::string(arg) + " needs a value");
        if (arg == "-h" || arg == "--help") {
            usage(stdout);
            return 0;
        } else if (arg == "--version") {
            nltools::print_version("nlrexec");
            return 0;
        } else if (arg == "-l") {
            user = argv[++i];
        } else if (arg == "--timeout") {
            if (!nltools::parse_seconds(argv[++i], timeout)) {
                return bad_usage(std::string("--timeout needs a number of seconds, not \"") +
                                 argv[i] + "\"");
            }
        } else if (arg == "-p") {
            const std::string_view value = argv[++i];
            auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
            // 70000 fails with a range error, "80x" stops before the end of the text, and 0 parses
            // well and so needs its own test.
            if (ec != std::errc() || end != value.data() + value.size() || port == 0) {
                std::fprintf(stderr, "nlrexec: -p needs a port number from 1 to 65535\n");
                return NO_CONNECTION;
            }
        } else if (arg == "--password-file") {
            password_file = argv[++i];
        } else if (arg == "--") {
            ++i;
            break;
        } else if (!arg.empty() && arg[0] == '-') {
            return bad_usage("unknown option " + std::string(arg));
        } else {
            break;
        }
    }
    // At least two words must be left, the host and one word of command.
    if (argc - i < 2) return bad_usage(argc - i < 1 ? "no host given" : "no command given");
    host = argv[i++];
    for (; i < argc; ++i) {
        // Words are joined with single spaces and the local shell's quoting is not put back: the
        // arguments "a b" and "c" go out as a b c.
        if (!command.empty()) command += ' ';
        command += argv[i];
    }
    if (user.empty()) user = nltools::login_name();

    std::string password;
    const bool have_password =
        password_file.empty()
            ? nlrexec::password_from_terminal("Password for " + user + "@" + host + ": ", password)
            : nlrexec::password_from_file(password_file, password);
    if (!have_password) {
        if (password_file.empty()) {
            std::fprintf(stderr,
                         "nlrexec: no terminal to ask for the password; use --password-file\n");
        } else {
            std::fprintf(stderr, "nlrexec: cannot read a password from %s\n",
                         password_file.c_str());
        }
        return NO_CONNECTION;
    }
    // The limit is 142 characters for the three together: a user name of 8 and a password of 10
    // leave 124 for the command.
    if (user.size() + password.size() + command.size() > MAX_REQUEST_TEXT) {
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
    char error_text[24] = "";
    int16_t s = -1;
    {
        // The guard lives in this inner block, so the time limit covers the opening and not the
        // command's output, which may run for hours. That is why s is declared outside.
        const nltools::OpeningGuard guard("nlrexec", host, timeout);
        s = NL_REXEC(host.c_str(), static_cast<int16_t>(port), user.c_str(), password.c_str(),
                     command.c_str(), 1, error_text, 0);
    }
    // Comes before the result is looked at, so both failure paths and the streaming run with the
    // password already wiped.
    nlrexec::forget(password);
    // Tested ahead of the general s < 0, so that a refusal gets the server's message and status 1.
    if (s == NL_REFUSED) {
        // The status byte first, then the start of the server's message, its controls escaped
        // so that a hostile server cannot drive the user's terminal.
        const std::string message = nltools::printable(error_text[0] != '\0' ? error_text + 1 : "");
        std::fprintf(stderr, "nlrexec: %s refused the command: %s\n", host.c_str(),
                     message.empty() ? "(no message)" : message.c_str());
        return REFUSED;
    }
    if (s < 0) {
        std::fprintf(stderr, "nlrexec: cannot run the command on %s port %u: %s\n", host.c_str(),
                     port, nltools::failure_text().c_str());
        return NO_CONNECTION;
    }
    const int status = stream_output(s, host);
    int16_t err = 0;
    // The status is settled by now, and an error from closing does not alter it.
    NL_CLOSESOCKET(s, &err);
    return status;
}
