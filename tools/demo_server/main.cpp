// nldemo_server: the loopback server for the demo and the tests (telnet, rlogin, rexec, plain).
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>

#include "loop.h"
#include "qnetlib.h"
#include "services.h"

namespace {

// Reads the options, finds the rexec password, opens four loopback listeners and hands control to
// the event loop. Bad options end the program before a socket is opened. The addresses are printed
// only after all listeners are up, so a program that starts this server can wait for those lines
// and then connect. The services and factories arrays are matched by index.
constexpr const char *PASSWORD_VARIABLE = "NLDEMO_PASSWORD";

void usage(FILE *to) {
    std::fprintf(to,
                 "usage: nldemo_server [options]\n"
                 "Serves telnet, rlogin, rexec and a plain line service on 127.0.0.1 only, and\n"
                 "prints one line per service, \"<service> 127.0.0.1:<port>\", once it listens.\n"
                 "  --telnet PORT, --rlogin PORT, --rexec PORT, --plain PORT\n"
                 "                        listen there (default 0: a free port the kernel picks)\n"
                 "  --user NAME           the rexec demo user (default \"demo\")\n"
                 "  --password-file FILE  the rexec demo password: the first line of FILE\n"
                 "                        (otherwise $%s; with neither, rexec refuses all)\n"
                 "  --split               send the opening telnet negotiation in pieces that\n"
                 "                        cut commands apart, one pause between pieces\n"
                 "  --subnegotiate-always ask for the terminal type without waiting for the\n"
                 "                        client's WILL TERMTYPE\n"
                 "  --line-mode           telnet and plain services that never echo (telnet\n"
                 "                        does not offer to)\n"
                 "  --lifetime SECONDS    exit after this long (default 0: until a signal)\n"
                 "  --quiet               no connection log on standard error\n"
                 "  --help, --version     this text, or the version, and exit\n"
                 "Exit status: 0 after a signal or the lifetime, 2 for a bad option or an\n"
                 "unreadable password file, 1 when a port cannot be listened on.\n",
                 PASSWORD_VARIABLE);
}

// Accepts only a complete decimal number from 0 to max. from_chars() stops at the first odd
// character, so "80x" parses as 80 and is turned down by the end check; a minus sign does parse,
// which is why out is compared with 0.
bool parse_number(std::string_view text, long max, long &out) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size() && out >= 0 && out <= max;
}

bool read_password_file(const char *path, std::string &password) {
    std::ifstream in(path);
    if (!in) return false;
    // An empty file still counts as read and leaves the password empty, which makes rexec refuse
    // all logins.
    std::getline(in, password);
    // A file with CRLF line ends would otherwise give "abc\r" for "abc", and no login would match.
    if (!password.empty() && password.back() == '\r') password.pop_back();
    return true;
}

// The name serves as the option ("--" plus name), as the label in the printed line and in the
// error text.
struct Service {
    const char *name;
    long port;
};

}  // namespace

int main(int argc, char **argv) {
    Service services[] = {{"telnet", 0}, {"rlogin", 0}, {"rexec", 0}, {"plain", 0}};
    demo::TelnetOptions telnet;
    // Declared before the loop, and so destroyed after it: the rexec factory and its connections
    // keep a reference to this object.
    demo::RexecAccount account{"demo", ""};
    const char *password_file = nullptr;
    long lifetime = 0;
    bool quiet = false;

    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const bool has_value = i + 1 < argc;
        bool matched = false;
        for (Service &s : services) {
            if (arg == std::string("--") + s.name) {
                if (!has_value || !parse_number(argv[++i], 65535, s.port)) {
                    std::fprintf(stderr, "nldemo_server: %s needs a port number\n", argv[i - 1]);
                    return 2;
                }
                matched = true;
            }
        }
        // The port options are dealt with above; without this they would fall through to the
        // unknown option branch.
        if (matched) continue;
        // One test here lets the branches below use argv[++i] without checking for the end of the
        // arguments.
        if ((arg == "--user" || arg == "--password-file" || arg == "--lifetime") && !has_value) {
            std::fprintf(stderr, "nldemo_server: %s needs a value\n", argv[i]);
            usage(stderr);
            return 2;
        }
        if (arg == "--user") {
            account.user = argv[++i];
        } else if (arg == "--password-file") {
            password_file = argv[++i];
        } else if (arg == "--lifetime") {
            // At most a day; 0 is valid and means no limit.
            if (!parse_number(argv[++i], 86400, lifetime)) {
                std::fprintf(stderr, "nldemo_server: --lifetime needs seconds\n");
                return 2;
            }
        } else if (arg == "--split") {
            telnet.split = true;
        } else if (arg == "--line-mode") {
            telnet.line_mode = true;
        } else if (arg == "--subnegotiate-always") {
            telnet.subnegotiate_always = true;
        } else if (arg == "--quiet") {
            quiet = true;
        } else if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return 0;
        } else if (arg == "--version") {
            std::printf("nldemo_server (qnetlib) %s\n", QNETLIB_VERSION_STRING);
            return 0;
        } else {
            std::fprintf(stderr, "nldemo_server: unknown option '%s'\n", argv[i]);
            usage(stderr);
            return 2;
        }
    }

    // The file takes precedence: when one is named, the environment variable is not looked at.
    if (password_file != nullptr) {
        if (!read_password_file(password_file, account.password)) {
            std::fprintf(stderr, "nldemo_server: cannot read %s: %s\n", password_file,
                         std::strerror(errno));
            return 2;
        }
    } else if (const char *value = std::getenv(PASSWORD_VARIABLE)) {
        // Copied first, because value points into the environment entry that unsetenv() removes.
        // Afterwards the password is no longer in this process's environment for a child to
        // inherit.
        account.password = value;
        unsetenv(PASSWORD_VARIABLE);
    }

    demo::Loop loop;
    loop.set_quiet(quiet);
    // Follows set_quiet(), so --quiet suppresses this notice too.
    if (account.password.empty()) {
        loop.log("no rexec password given: every rexec login is refused");
    }
    // Same order as services above; a new service needs an entry at the same position in both
    // arrays.
    const demo::Factory factories[] = {demo::telnet_service(telnet), demo::rlogin_service(),
                                       demo::rexec_service(account),
                                       demo::plain_service(telnet.line_mode)};
    // Collected first, so a failure on a later port leaves standard output empty, not half a list.
    std::string lines;
    for (size_t i = 0; i < std::size(services); ++i) {
        // The cast loses nothing, as parse_number() limited the port to 65535. The returned port
        // is the one to print, since the requested one may be 0.
        int port = loop.listen_loopback(static_cast<uint16_t>(services[i].port), factories[i]);
        if (port < 0) {
            std::fprintf(stderr, "nldemo_server: cannot listen for %s on 127.0.0.1:%ld: %s\n",
                         services[i].name, services[i].port, std::strerror(errno));
            return 1;
        }
        lines += std::string(services[i].name) + " 127.0.0.1:" + std::to_string(port) + "\n";
    }
    std::fputs(lines.c_str(), stdout);
    // Standard output is fully buffered when it is a pipe, and run() may not return for a long
    // time; a waiting parent would see nothing. Clients may connect from here on, as the kernel
    // queues them until run() accepts.
    std::fflush(stdout);
    loop.run(std::chrono::seconds(lifetime));
    return 0;
}
