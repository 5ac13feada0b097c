// nlterm: an interactive terminal on the library's session calls (telnet, rlogin, explicit ports).
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "../common/process_io.h"
#include "../common/nl_messages.h"
#include "../common/opening_guard.h"
#include "../common/tool_info.h"
#include "opening.h"
#include "profile.h"
#include "qnetlib.h"
#include "session.h"
#include "terminal.h"

namespace {

// Opens one interactive session and runs it to its end. parse turns the command line into Options,
// and main turns the chosen form into an open request: a port string, a section of the user's
// profile, or the telnet or rlogin section of the installed one. A missing host is asked for in a
// dialog. The name lookup and the opening run under an OpeningGuard, then run_session takes over
// the socket and report_end turns its result into a message and an exit status. The request holds
// plain pointers into strings of Target and Options, which must stay alive and unchanged until
// NL_OPENCOMS returns.
constexpr size_t NODE_NAME_SIZE = 32;  // what the node name dialog fills
constexpr double DEFAULT_TIMEOUT = 30;
// Exit statuses, as --help tells them; the opening's time limit exits with 2 of its own accord.
constexpr int ENDED_NORMALLY = 0, FAILED = 1, USAGE = 2;

void usage(FILE *to) {
    std::fputs(
        "usage: nlterm [--telnet | --rlogin | --ports \"LOCAL REMOTE\" |\n"
        "               --profile FILE --section NAME] [-l user] [--timeout SECONDS]\n"
        "              [--line | --char] [host]\n"
        "  --telnet          telnet session (the default)\n"
        "  --rlogin          rlogin session, logging in as the user\n"
        "  --ports \"L R\"     plain connection from local port L (RESERVED or 0: a reserved\n"
        "                    port; or a number) to remote port R (a number or a service name)\n"
        "  --profile FILE --section NAME\n"
        "                    the session that NetworkService in that section names; a bare\n"
        "                    FILE is looked for in the library's profile directory\n"
        "  -l user           the remote user (default: your login name)\n"
        "  --timeout SECONDS give up an opening that takes longer (default 30, 0: never)\n"
        "  --line, --char    keep local line mode, or character mode, whatever the server\n"
        "                    does (default: line mode while the server does not echo)\n"
        "  --help, --version this text, the version\n"
        "Without a host, a dialog asks for it. Ctrl-] opens the escape prompt: quit,\n"
        "status, send ayt|brk|ip (telnet); Enter goes back to the session.\n"
        "Exit status: 0 the session ended; 1 it could not be opened or was lost; 2 bad usage,\n"
        "no host, or no answer within the time limit; 128+N ended by signal N.\n",
        to);
}

// A bad command line: what is wrong, then the usage.
int bad_usage(const std::string &why) {
    std::fprintf(stderr, "nlterm: %s\n", why.c_str());
    usage(stderr);
    return USAGE;
}

struct Options {
    enum class Form { Telnet, Rlogin, Ports, Profile } form = Form::Telnet;
    // Counts the options that choose a form, not the distinct forms, so --telnet given twice is
    // refused as well.
    int forms_given = 0;
    std::string ports, user, profile, section, host;
    double timeout = DEFAULT_TIMEOUT;
    nlterm::EchoMode echo = nlterm::EchoMode::Follow;
};

// "" when the command line is good, else what is wrong with it.
std::string parse(int argc, char **argv, Options &o) {
    // Both options write o.echo and the later one would win, so separate flags are needed to
    // notice that both were given.
    bool line_given = false;
    bool char_given = false;
    // Options and the host may come in any order. --help and --version do not get this far, as
    // main looks for them first.
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const bool takes_value = arg == "--ports" || arg == "--profile" || arg == "--section" ||
                                 arg == "-l" || arg == "--timeout";
        // This one test keeps each argv[++i] below inside the array.
        if (takes_value && i + 1 >= argc) return std::string(arg) + " needs a value";
        if (arg == "--telnet") {
            o.form = Options::Form::Telnet;
            ++o.forms_given;
        } else if (arg == "--rlogin") {
            o.form = Options::Form::Rlogin;
            ++o.forms_given;
        } else if (arg == "--ports") {
            o.form = Options::Form::Ports;
            o.ports = argv[++i];
            ++o.forms_given;
        } else if (arg == "--profile") {
            o.profile = argv[++i];
        } else if (arg == "--section") {
            o.section = argv[++i];
        } else if (arg == "-l") {
            o.user = argv[++i];
        } else if (arg == "--timeout") {
            if (!nltools::parse_seconds(argv[++i], o.timeout)) {
                return std::string("--timeout needs a number of seconds, not \"") + argv[i] + "\"";
            }
        } else if (arg == "--line") {
            o.echo = nlterm::EchoMode::Line;
            line_given = true;
        } else if (arg == "--char") {
            o.echo = nlterm::EchoMode::Character;
            char_given = true;
        } else if (!arg.empty() && arg[0] == '-') {
            return "unknown option " + std::string(arg);
        } else if (!o.host.empty()) {
            return "one host only (" + o.host + " and " + std::string(arg) + ")";
        } else {
            // An empty argument leaves o.host empty, and main then asks for a host as if none had
            // been given.
            o.host = arg;
        }
    }
    // Differs when just one of the two is empty.
    if (o.profile.empty() != o.section.empty()) return "--profile and --section go together";
    if (!o.profile.empty()) {
        // Set after the loop, once both halves are known to be there. Counting it as a form
        // refuses --profile together with --telnet, --rlogin or --ports.
        o.form = Options::Form::Profile;
        ++o.forms_given;
    }
    if (o.forms_given > 1) return "one of --telnet, --rlogin, --ports and --profile only";
    if (line_given && char_given) return "--line or --char, not both";
    return "";
}

// A path given on the command line means what it means to the shell; a bare name stays bare,
// for the library to find in its profile directory.
std::string absolute(const std::string &file) {
    // "my.ini" and "/etc/my.ini" come back unchanged; "./my.ini" is resolved below.
    if (file.find('/') == std::string::npos || file[0] == '/') return file;
    char resolved[PATH_MAX];
    if (realpath(file.c_str(), resolved) != nullptr) return resolved;
    // realpath fails for a file that does not exist. The path is then built from the working
    // directory, so that the later attempt to read the profile reports the failure. If getcwd
    // fails too, the text stays as given.
    return getcwd(resolved, sizeof resolved) != nullptr ? std::string(resolved) + "/" + file : file;
}

// Messages start with \r\n because the session may have left the cursor in the middle of a line.
int report_end(const nlterm::SessionEnd &end, const std::string &host) {
    using nlterm::EndReason;
    switch (end.reason) {
        case EndReason::ServerClosed:
            std::fprintf(stderr, "\r\nConnection closed by %s.\n", host.c_str());
            return 0;
        case EndReason::Escape:
            std::fprintf(stderr, "\r\nConnection closed.\n");
            return 0;
        case EndReason::Signal:
            std::fprintf(stderr, "\r\nnlterm: %s; connection closed.\n", strsignal(end.signal));
            // Follows the shell's convention: SIGTERM, signal 15, gives 143.
            return 128 + end.signal;
        case EndReason::ReceiveFailed:
            std::fprintf(stderr, "\r\nnlterm: connection lost, receive failed: %s\n",
                         nltools::error_text(end.error).c_str());
            return 1;
        case EndReason::SendFailed:
            std::fprintf(stderr, "\r\nnlterm: connection lost, send failed: %s\n",
                         nltools::error_text(end.error).c_str());
            return 1;
        case EndReason::WaitFailed:
            std::fprintf(stderr, "\r\nnlterm: waiting for the server failed: %s\n",
                         nltools::error_text(end.error).c_str());
            return 1;
        case EndReason::WaiterLost:
            std::fprintf(stderr, "\r\nnlterm: the session's waiting process ended unexpectedly\n");
            return 1;
    }
    // Reached for a value outside the enumerators. The switch has no default label, so a compiler
    // can warn when a new reason lacks its case.
    return 1;
}

// What the opening needs besides the options.
struct Target {
    // Its pointers refer to the two strings below or to o.section, so a Target must not be copied
    // or moved once they are set.
    nl_open_request request{};
    // Stays Raw for --ports, where main sets no other protocol.
    nlterm::Protocol protocol = nlterm::Protocol::Raw;
    std::string profile, ports;
};

// Tells why an opening failed, in the library's words; exit status 1.
int report_open_failure(const Options &o) {
    std::fprintf(stderr, "nlterm: cannot open a session to %s: %s\n", o.host.c_str(),
                 nltools::failure_text().c_str());
    return FAILED;
}

// The terminal the servers are told of: $TERM and the window's size, when $TERM is a type the
// library takes. "" when nothing is announced.
std::string announce_terminal() {
    const char *type = std::getenv("TERM");
    if (type == nullptr || *type == '\0') return "";
    nlterm::WindowSize size;
    nlterm::window_size(STDIN_FILENO, size);
    int16_t err = 0;
    // The window's sizes are unsigned and the library takes signed 16-bit numbers: 40000 is passed
    // as 32767, where a plain cast would give -25536.
    const auto clamp = [](uint16_t v) { return static_cast<int16_t>(std::min<int>(v, 32767)); };
    // A type the library does not take is no error; the session goes ahead with nothing announced.
    if (NL_SETTERMINAL(type, clamp(size.columns), clamp(size.rows), &err) != 0) return "";
    return type;
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    // Runs before parse, so help and version work even on a command line that parse would refuse.
    // It looks at every argument, including one meant as the value of another option.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            usage(stdout);
            return ENDED_NORMALLY;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            nltools::print_version("nlterm");
            return ENDED_NORMALLY;
        }
    }
    if (const std::string why = parse(argc, argv, o); !why.empty()) return bad_usage(why);
    if (o.user.empty()) o.user = nltools::login_name();

    Target t;
    if (o.form == Options::Form::Ports) {
        std::string why;
        uint16_t remote_port = 0;
        if (!nlterm::check_port_string(o.ports, t.ports, remote_port, why)) {
            std::fprintf(stderr, "nlterm: cannot read the port string \"%s\": %s\n",
                         o.ports.c_str(), why.c_str());
            return USAGE;
        }
        // Points into t.ports, which check_port_string was given to fill, and not at the text from
        // the command line. No profile file is set in this form.
        t.request.service_spec = t.ports.c_str();
    } else if (o.form == Options::Form::Profile) {
        t.profile = absolute(o.profile);
        int service = 1;
        std::string looked_at;
        if (!nlterm::network_service(t.profile, o.section, service, looked_at)) {
            std::fprintf(stderr, "nlterm: cannot read the profile file %s: %s\n", o.profile.c_str(),
                         looked_at.c_str());
            return FAILED;
        }
        // 2 is telnet, 1 is rlogin, and other values run as a raw connection. service starts at 1,
        // so rlogin is what applies if the call succeeds without setting it.
        t.protocol = service == 2   ? nlterm::Protocol::Telnet
                     : service == 1 ? nlterm::Protocol::Rlogin
                                    : nlterm::Protocol::Raw;
        t.request.profile_file = t.profile.c_str();
        t.request.service_spec = o.section.c_str();
    } else {
        t.profile = nlterm::installed_profile();
        if (t.profile.empty()) {
            std::fprintf(stderr, "nlterm: the session profile nlterm.ini is not installed\n");
            return FAILED;
        }
        const bool telnet = o.form == Options::Form::Telnet;
        t.protocol = telnet ? nlterm::Protocol::Telnet : nlterm::Protocol::Rlogin;
        t.request.profile_file = t.profile.c_str();
        // These names are sections of the installed profile, just as the --profile form passes the
        // user's section.
        t.request.service_spec = telnet ? "telnet" : "rlogin";
    }

    // Comes before the dialog, the terminal announcement and the opening, which all go through the
    // library.
    if (NL_CONFIGUREINTERFACE(0) != 0) {
        std::fprintf(stderr, "nlterm: the network stack is not available\n");
        return FAILED;
    }
    if (o.host.empty()) {
        char node[NODE_NAME_SIZE] = "";
        const int16_t answer = NL_DIALOG(0, node, 0, 0);
        // A negative answer means that the dialog could not ask; 0 or an empty name means that it
        // ended without a host. Both exit with 2.
        if (answer < 0) {
            std::fprintf(stderr, "nlterm: no host given, and no terminal to ask for one\n");
            return USAGE;
        }
        if (answer == 0 || node[0] == '\0') {
            std::fprintf(stderr, "nlterm: no host given\n");
            return USAGE;
        }
        o.host = node;
    }

    // Filling this in also announces the terminal to the library, so it has to stay ahead of
    // NL_OPENCOMS for the server to be told.
    nlterm::SessionInfo info{o.host, t.protocol, o.echo, announce_terminal()};
    int16_t s = -1;
    {
        // The inner block ends the guard before the session starts, so the time limit applies to
        // the lookup and the opening and does not cut off a running session.
        const nltools::OpeningGuard guard("nlterm", o.host, o.timeout);
        uint32_t address = 0;
        int16_t err = 0;
        // Looked up separately so that an unknown name gets its own message and not the general
        // one for a failed opening.
        if (!nlterm::host_resolves(o.host, address, err)) {
            std::fprintf(stderr, "nlterm: the name %s does not resolve: %s\n", o.host.c_str(),
                         nltools::error_text(err).c_str());
            return FAILED;
        }
        s = NL_OPENCOMS(o.host.c_str(), o.user.c_str(), 0, &t.request, 0, &err);
        if (s < 0) return report_open_failure(o);
    }
    std::fprintf(stderr, "Connected to %s (%s). Escape character is '^]'.\r\n", o.host.c_str(),
                 nlterm::protocol_name(t.protocol));

    // Returns when the session is over, for whatever reason, and leaves the socket for the code
    // below to close.
    const nlterm::SessionEnd end = nlterm::run_session(s, info);
    int16_t close_err = 0;
    // Uses its own error variable, so that report_end still shows the error that ended the
    // session.
    NL_CLOSESOCKET(s, &close_err);
    return report_end(end, o.host);
}
