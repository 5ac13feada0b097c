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

#include "../common/nl_messages.h"
#include "../common/opening_guard.h"
#include "../common/process_io.h"
#include "../common/session_setup.h"
#include "../common/target.h"
#include "../common/tool_info.h"
#include "../common/trace_setup.h"
#include "opening.h"
#include "profile.h"
#include "qnetlib.h"
#include "session.h"
#include "terminal.h"

namespace {

constexpr size_t NODE_NAME_SIZE = 32;  // what the node name dialog fills
constexpr int DEFAULT_KEEPALIVE = 60;
// Exit statuses, as --help tells them.
constexpr int ENDED_NORMALLY = 0, FAILED = 1, USAGE = 2;

void usage(FILE *to) {
    std::fputs(
        "usage: nlterm [--telnet | --rlogin | --ports \"LOCAL REMOTE\" |\n"
        "               --profile FILE --section NAME] [-l user] [--port PORT] [-4 | -6]\n"
        "              [-8] [--line | --char] [--timeout SECONDS] [--keepalive SECONDS]\n"
        "              [--trace DIR] [--verbose]\n"
        "              [host [port] | host:port | [v6addr]:port]\n"
        "  --telnet          telnet session (the default)\n"
        "  --rlogin          rlogin session, logging in as the user\n"
        "  --ports \"L R\"     plain connection from local port L (RESERVED or 0: a reserved\n"
        "                    port; or a number) to remote port R (a number or a service name)\n"
        "  --profile FILE --section NAME\n"
        "                    the session that NetworkService in that section names; a bare\n"
        "                    FILE is looked for in the library's profile directory\n"
        "  -l user           the remote user (default: your login name)\n"
        "  -p, --port PORT   the server's port, a number or a service name (default: telnet\n"
        "                    23, rlogin 513); also given after the host\n"
        "  -4, -6            IPv4 only; IPv6 only (default: either, as the resolver orders)\n"
        "  -8, --binary      8-bit data both ways, when the telnet server agrees\n"
        "  --line, --char    a line at a time, or each key at once, whatever the server does\n"
        "                    (default: line mode while the server does not echo)\n"
        "  --timeout SECONDS give up a connect or a login that takes longer (default 30,\n"
        "                    0: never)\n"
        "  --keepalive SECONDS\n"
        "                    notice a server that vanished within about twice this\n"
        "                    (default 60, 0: never)\n"
        "  --trace DIR       the library's trace of this run into DIR/talvix.txt\n"
        "  -v, --verbose     error numbers in the messages\n"
        "  --help, --version this text, the version\n"
        "Without a host, a dialog asks for it. Ctrl-] opens the escape prompt: quit,\n"
        "status, send ayt|brk|ip (telnet); Enter goes back to the session. In an rlogin\n"
        "session ~. at the start of a line ends it, and ~~ sends ~.\n"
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
    int forms_given = 0;
    std::string ports, user, profile, section, host, port, trace;
    nltools::SessionSettings settings{30, DEFAULT_KEEPALIVE};
    nlterm::EchoMode echo = nlterm::EchoMode::Follow;
    bool verbose = false;
};

bool takes_value(std::string_view arg) {
    for (const char *name : {"--ports", "--profile", "--section", "-l", "--timeout", "-p", "--port",
                             "--keepalive", "--trace"}) {
        if (arg == name) return true;
    }
    return false;
}

// The words of the command line that are no options: the target, and a port after it.
std::string take_target(std::string_view arg, Options &o, int &targets) {
    ++targets;
    if (targets == 1) {
        std::string why;
        std::string port;
        if (!nltools::split_target(arg, o.host, port, why)) return why;
        if (!port.empty() && !o.port.empty()) return "two ports (" + o.port + " and " + port + ")";
        if (!port.empty()) o.port = port;
        return "";
    }
    std::string why;
    if (targets == 2 && nltools::valid_port(arg, why)) {
        if (!o.port.empty()) return "two ports (" + o.port + " and " + std::string(arg) + ")";
        o.port = arg;
        return "";
    }
    return targets == 2 ? why : "one host and one port only, not " + std::string(arg);
}

// "" when the option is one of the flags, else what is wrong.
std::string take_flag(std::string_view arg, Options &o, bool &line_given, bool &char_given) {
    if (arg == "--telnet") {
        o.form = Options::Form::Telnet;
        ++o.forms_given;
    } else if (arg == "--rlogin") {
        o.form = Options::Form::Rlogin;
        ++o.forms_given;
    } else if (arg == "--line") {
        o.echo = nlterm::EchoMode::Line;
        line_given = true;
    } else if (arg == "--char") {
        o.echo = nlterm::EchoMode::Character;
        char_given = true;
    } else if (arg == "-4" || arg == "-6") {
        const auto family = arg == "-4" ? nltools::Family::Inet4 : nltools::Family::Inet6;
        if (o.settings.family != nltools::Family::Any && o.settings.family != family)
            return "-4 or -6, not both";
        o.settings.family = family;
    } else if (arg == "-8" || arg == "--binary") {
        o.settings.binary = true;
    } else if (arg == "-v" || arg == "--verbose") {
        o.verbose = true;
    } else {
        return "unknown option " + std::string(arg);
    }
    return "";
}

// An option with its value; "" when good, else what is wrong.
std::string take_valued(std::string_view arg, const char *value, Options &o) {
    if (arg == "--ports") {
        o.form = Options::Form::Ports;
        o.ports = value;
        ++o.forms_given;
    } else if (arg == "--profile") {
        o.profile = value;
    } else if (arg == "--section") {
        o.section = value;
    } else if (arg == "-l") {
        o.user = value;
    } else if (arg == "--trace") {
        o.trace = value;
    } else if (arg == "-p" || arg == "--port") {
        std::string why;
        if (!nltools::valid_port(value, why)) return why;
        if (!o.port.empty()) return "two ports (" + o.port + " and " + value + ")";
        o.port = value;
    } else if (arg == "--timeout") {
        if (!nltools::parse_seconds(value, o.settings.timeout_seconds))
            return std::string("--timeout needs a number of seconds, not \"") + value + "\"";
    } else if (!nltools::parse_keepalive(value, o.settings.keepalive_seconds)) {
        return std::string("--keepalive needs whole seconds 0..32767, not \"") + value + "\"";
    }
    return "";
}

// "" when the command line is good, else what is wrong with it.
std::string parse(int argc, char **argv, Options &o) {
    bool line_given = false;
    bool char_given = false;
    int targets = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        std::string why;
        if (takes_value(arg)) {
            if (i + 1 >= argc) return std::string(arg) + " needs a value";
            why = take_valued(arg, argv[++i], o);
        } else if (!arg.empty() && arg[0] == '-' && arg != "-") {
            why = take_flag(arg, o, line_given, char_given);
        } else {
            why = take_target(arg, o, targets);
        }
        if (!why.empty()) return why;
    }
    if (o.profile.empty() != o.section.empty()) return "--profile and --section go together";
    if (!o.profile.empty()) {
        o.form = Options::Form::Profile;
        ++o.forms_given;
    }
    if (o.forms_given > 1) return "one of --telnet, --rlogin, --ports and --profile only";
    if (line_given && char_given) return "--line or --char, not both";
    if (!o.port.empty() && o.form == Options::Form::Ports)
        return "--ports names the remote port already";
    if (!o.port.empty() && o.form == Options::Form::Profile)
        return "the profile's section names the port (its Port key)";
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

// The trace's whereabouts, for a user who asked for a trace or has one on.
void hint_trace() {
    if (const std::string hint = nltools::trace_hint(); !hint.empty())
        std::fprintf(stderr, "nlterm: %s\n", hint.c_str());
}

int report_end(const nlterm::SessionEnd &end, const Options &o) {
    using nlterm::EndReason;
    switch (end.reason) {
        case EndReason::ServerClosed:
            std::fprintf(stderr, "\nConnection closed by %s.\n", o.host.c_str());
            return ENDED_NORMALLY;
        case EndReason::Escape:
            std::fprintf(stderr, "\nConnection closed.\n");
            return ENDED_NORMALLY;
        case EndReason::Signal:
            std::fprintf(stderr, "\nnlterm: %s; connection closed.\n", strsignal(end.signal));
            return 128 + end.signal;
        case EndReason::Lost:
            std::fprintf(stderr, "\nnlterm: the connection to %s was lost: %s\n", o.host.c_str(),
                         nltools::error_text(end.error, o.verbose).c_str());
            break;
        case EndReason::WaitFailed:
            std::fprintf(stderr, "\nnlterm: cannot wait for the session: %s\n",
                         nltools::error_text(end.error, o.verbose).c_str());
            break;
    }
    hint_trace();
    return FAILED;
}

// What the opening needs besides the options.
struct Target {
    nl_open_request request{};
    nlterm::Protocol protocol = nlterm::Protocol::Raw;
    std::string profile, ports, own_profile;  // own_profile: written for the port, removed after
};

bool connect_failed(int16_t number) {
    return number == NL_ECONNREFUSED || number == NL_ETIMEDOUT || number == NL_EHOSTUNREACH ||
           number == NL_ENETUNREACH || number >= NL_HOST_NOT_FOUND;
}

// Tells why an opening failed, in the library's words.
int report_open_failure(int16_t result, const Options &o, const Target &t) {
    int16_t number = 0;
    const std::string why = nltools::failure_text(o.verbose, &number);
    int status = FAILED;
    if (result == NL_NO_HOST) {
        std::fprintf(stderr, "nlterm: the name %s does not resolve: %s\n", o.host.c_str(),
                     why.c_str());
    } else if (number == NL_ETIMEDOUT && o.settings.timeout_seconds > 0) {
        std::fprintf(stderr,
                     "nlterm: no answer from %s within %g seconds; giving up (--timeout): %s\n",
                     o.host.c_str(), o.settings.timeout_seconds, why.c_str());
        status = USAGE;
    } else if (t.protocol == nlterm::Protocol::Rlogin && !connect_failed(number) &&
               !nlterm::may_bind_reserved_port()) {
        // The server took the connection and then the login failed: a real rlogin server
        // trusts reserved ports only, which this user cannot bind.
        std::fprintf(stderr,
                     "nlterm: rlogin needs a reserved port, which only root or "
                     "CAP_NET_BIND_SERVICE may bind; try telnet: nlterm %s\n",
                     o.host.c_str());
        if (o.verbose) std::fprintf(stderr, "nlterm: %s\n", why.c_str());
    } else {
        std::fprintf(stderr, "nlterm: cannot open a session to %s: %s\n", o.host.c_str(),
                     why.c_str());
    }
    hint_trace();
    return status;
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

// The request for the session the options name; a status to exit with when it cannot be made.
int make_target(const Options &o, Target &t) {
    if (o.form == Options::Form::Ports) {
        std::string why;
        uint16_t remote_port = 0;
        if (!nlterm::check_port_string(o.ports, t.ports, remote_port, why)) {
            std::fprintf(stderr, "nlterm: cannot read the port string \"%s\": %s\n",
                         o.ports.c_str(), why.c_str());
            return USAGE;
        }
        t.request.service_spec = t.ports.c_str();
        return ENDED_NORMALLY;
    }
    if (o.form == Options::Form::Profile) {
        t.profile = absolute(o.profile);
        int service = 1;
        std::string looked_at;
        if (!nlterm::network_service(t.profile, o.section, service, looked_at)) {
            std::fprintf(stderr, "nlterm: cannot read the profile file %s: %s\n", o.profile.c_str(),
                         looked_at.c_str());
            return FAILED;
        }
        t.protocol = service == 2   ? nlterm::Protocol::Telnet
                     : service == 1 ? nlterm::Protocol::Rlogin
                                    : nlterm::Protocol::Raw;
        t.request.profile_file = t.profile.c_str();
        t.request.service_spec = o.section.c_str();
        return ENDED_NORMALLY;
    }
    const bool telnet = o.form == Options::Form::Telnet;
    t.protocol = telnet ? nlterm::Protocol::Telnet : nlterm::Protocol::Rlogin;
    t.request.service_spec = telnet ? "telnet" : "rlogin";
    if (!o.port.empty()) return ENDED_NORMALLY;  // its own profile, written as the opening starts
    t.profile = nlterm::installed_profile();
    if (t.profile.empty()) {
        std::fprintf(stderr, "nlterm: the session profile nlterm.ini is not installed\n");
        return FAILED;
    }
    t.request.profile_file = t.profile.c_str();
    return ENDED_NORMALLY;
}

// The host from the command line or the dialog; a status to exit with when there is none.
int find_host(Options &o) {
    if (!o.host.empty()) return ENDED_NORMALLY;
    char node[NODE_NAME_SIZE] = "";
    const int16_t answer = NL_DIALOG(0, node, 0, 0);
    if (answer < 0) {
        std::fprintf(stderr, "nlterm: no host given, and no terminal to ask for one\n");
        return USAGE;
    }
    if (answer == 0 || node[0] == '\0') {
        std::fprintf(stderr, "nlterm: no host given\n");
        return USAGE;
    }
    std::string why, port;
    if (!nltools::split_target(node, o.host, port, why)) {
        std::fprintf(stderr, "nlterm: %s\n", why.c_str());
        return USAGE;
    }
    return ENDED_NORMALLY;
}

// Opens the session; the logical socket, or a negative status to exit with.
int open_session(const Options &o, Target &t) {
    std::string why;
    if (!nltools::apply_session_settings(o.settings, why)) {
        std::fprintf(stderr, "nlterm: %s\n", why.c_str());
        return -FAILED;
    }
    if (t.request.profile_file == nullptr && t.ports.empty()) {
        t.own_profile = t.profile =
            nlterm::write_port_profile(t.protocol == nlterm::Protocol::Telnet, o.port, why);
        if (t.profile.empty()) {
            std::fprintf(stderr, "nlterm: %s\n", why.c_str());
            return -FAILED;
        }
        t.request.profile_file = t.profile.c_str();
    }
    const nltools::OpeningGuard guard("nlterm", o.host, t.own_profile);
    int16_t err = 0;
    const int16_t s = NL_OPENCOMS(o.host.c_str(), o.user.c_str(), 0, &t.request, 0, &err);
    if (!t.own_profile.empty()) unlink(t.own_profile.c_str());
    return s >= 0 ? s : -report_open_failure(s, o, t);
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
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
    if (std::string why; !o.trace.empty() && !nltools::run_traced(o.trace, argv, why)) {
        std::fprintf(stderr, "nlterm: %s\n", why.c_str());
        return FAILED;
    }
    if (o.user.empty()) o.user = nltools::login_name();

    Target t;
    if (const int status = make_target(o, t); status != ENDED_NORMALLY) return status;
    if (NL_CONFIGUREINTERFACE(0) != 0) {
        std::fprintf(stderr, "nlterm: the network stack is not available\n");
        return FAILED;
    }
    if (const int status = find_host(o); status != ENDED_NORMALLY) return status;

    nlterm::SessionInfo info{o.host, t.protocol, o.echo, announce_terminal()};
    const int s = open_session(o, t);
    if (s < 0) return -s;
    std::fprintf(stderr, "Connected to %s (%s). Escape character is '^]'%s.\n", o.host.c_str(),
                 nlterm::protocol_name(t.protocol),
                 t.protocol == nlterm::Protocol::Rlogin ? ", or ~. at a line's start" : "");

    const nlterm::SessionEnd end = nlterm::run_session(static_cast<int16_t>(s), info);
    int16_t close_err = 0;
    NL_CLOSESOCKET(static_cast<int16_t>(s), &close_err);
    return report_end(end, o);
}
