// nlterm: an interactive terminal on the library's session calls (telnet, rlogin, explicit ports).
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "../common/process_io.h"
#include "nl_messages.h"
#include "profile.h"
#include "qnetlib.h"
#include "session.h"

namespace {

constexpr size_t kNodeNameSize = 32;  // what the node name dialog fills

void usage(FILE *to) {
    std::fputs(
        "usage: nlterm [--telnet | --rlogin | --ports \"LOCAL REMOTE\"] [-l user]\n"
        "              [--profile FILE --section NAME] [host]\n"
        "  --telnet          telnet session (the default)\n"
        "  --rlogin          rlogin session, logging in as the user\n"
        "  --ports \"L R\"     plain connection from local port L (0 or RESERVED: a reserved\n"
        "                    port) to remote port R (a number or a service name)\n"
        "  --profile FILE --section NAME\n"
        "                    the session that NetworkService in that section names\n"
        "  -l user           the remote user (default: your login name)\n"
        "Without a host, a dialog asks for it. Ctrl-] ends the session.\n",
        to);
}

struct Options {
    enum class Form { Telnet, Rlogin, Ports, Profile } form = Form::Telnet;
    int forms_given = 0;
    std::string ports, user, profile, section, host;
};

bool parse(int argc, char **argv, Options &o) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--telnet") {
            o.form = Options::Form::Telnet;
            ++o.forms_given;
        } else if (arg == "--rlogin") {
            o.form = Options::Form::Rlogin;
            ++o.forms_given;
        } else if (arg == "--ports" && has_value) {
            o.form = Options::Form::Ports;
            o.ports = argv[++i];
            ++o.forms_given;
        } else if (arg == "--profile" && has_value) {
            o.profile = argv[++i];
        } else if (arg == "--section" && has_value) {
            o.section = argv[++i];
        } else if (arg == "-l" && has_value) {
            o.user = argv[++i];
        } else if (!arg.empty() && arg[0] != '-' && o.host.empty()) {
            o.host = arg;
        } else {
            return false;
        }
    }
    if (o.profile.empty() != o.section.empty()) return false;
    if (!o.profile.empty()) {
        o.form = Options::Form::Profile;
        ++o.forms_given;
    }
    return o.forms_given <= 1;
}

// A path given on the command line means what it means to the shell; a bare name stays bare,
// for the library to find in its profile directory.
std::string absolute(const std::string &file) {
    if (file.find('/') == std::string::npos || file[0] == '/') return file;
    char resolved[PATH_MAX];
    return realpath(file.c_str(), resolved) != nullptr ? std::string(resolved) : file;
}

const char *protocol_name(nlterm::Protocol p) {
    switch (p) {
        case nlterm::Protocol::Telnet:
            return "telnet";
        case nlterm::Protocol::Rlogin:
            return "rlogin";
        case nlterm::Protocol::Raw:
            return "plain";
    }
    return "";
}

int report_end(const nlterm::SessionEnd &end, const std::string &host) {
    using nlterm::EndReason;
    switch (end.reason) {
        case EndReason::ServerClosed:
            std::fprintf(stderr, "\r\nConnection closed by %s.\n", host.c_str());
            return 0;
        case EndReason::Escape:
            std::fprintf(stderr, "\r\nConnection closed (Ctrl-]).\n");
            return 0;
        case EndReason::Signal:
            std::fprintf(stderr, "\r\nnlterm: %s; connection closed.\n", strsignal(end.signal));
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
        case EndReason::ReaderLost:
            std::fprintf(stderr, "\r\nnlterm: the session's reading process ended unexpectedly\n");
            return 1;
    }
    return 1;
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        usage(stdout);
        return 0;
    }
    if (!parse(argc, argv, o)) {
        usage(stderr);
        return 2;
    }
    if (o.user.empty()) o.user = nltools::login_name();

    nl_open_request request{};
    nlterm::Protocol protocol = nlterm::Protocol::Raw;
    std::string profile;
    if (o.form == Options::Form::Ports) {
        request.service_spec = o.ports.c_str();
    } else if (o.form == Options::Form::Profile) {
        profile = absolute(o.profile);
        int service = 1;
        if (!nlterm::network_service(profile, o.section, service)) {
            std::fprintf(stderr, "nlterm: cannot read the profile file %s\n", o.profile.c_str());
            return 1;
        }
        protocol = service == 2   ? nlterm::Protocol::Telnet
                   : service == 1 ? nlterm::Protocol::Rlogin
                                  : nlterm::Protocol::Raw;
        request.profile_file = profile.c_str();
        request.service_spec = o.section.c_str();
    } else {
        profile = nlterm::installed_profile();
        if (profile.empty()) {
            std::fprintf(stderr, "nlterm: the session profile nlterm.ini is not installed\n");
            return 1;
        }
        const bool telnet = o.form == Options::Form::Telnet;
        protocol = telnet ? nlterm::Protocol::Telnet : nlterm::Protocol::Rlogin;
        request.profile_file = profile.c_str();
        request.service_spec = telnet ? "telnet" : "rlogin";
    }

    if (NL_CONFIGUREINTERFACE(0) != 0) {
        std::fprintf(stderr, "nlterm: the network stack is not available\n");
        return 1;
    }
    if (o.host.empty()) {
        char node[kNodeNameSize] = "";
        const int16_t answer = NL_DIALOG(0, node, 0, 0);
        if (answer < 0) {
            std::fprintf(stderr, "nlterm: no host given, and no terminal to ask for one\n");
            return 2;
        }
        if (answer == 0 || node[0] == '\0') {
            std::fprintf(stderr, "nlterm: no host given\n");
            return 2;
        }
        o.host = node;
    }

    int16_t err = 0;
    const int16_t s = NL_OPENCOMS(o.host.c_str(), o.user.c_str(), 0, &request, 0, &err);
    if (s < 0) {
        std::fprintf(stderr, "nlterm: cannot open a session to %s: %s", o.host.c_str(),
                     nltools::session_result_text(s, nltools::SessionCall::OpenComs));
        if (err != 0) std::fprintf(stderr, "; error %s", nltools::error_text(err).c_str());
        std::fprintf(stderr, "\n(%s)\n", nltools::trace_hint());
        return 1;
    }
    std::fprintf(stderr, "Connected to %s (%s). Escape character is '^]'.\r\n", o.host.c_str(),
                 protocol_name(protocol));

    const nlterm::SessionEnd end = nlterm::run_session(s, protocol);
    int16_t close_err = 0;
    NL_CLOSESOCKET(s, &close_err);
    return report_end(end, o.host);
}
