// nlterm in a real terminal (tmux): sessions against the demo server and Debian's telnetd, the
// terminal put back on every way out, window sizes, the node name dialog, and failure messages.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>
#include <vector>

#include "support/loopback.h"
#include "support/sessions_servers.h"
#include "support/veth_pair.h"
#include "tools/harness.h"

namespace {

using namespace tools_test;

const std::string kPassword = "not-used-by-nlterm";

size_t count(const std::string &text, const std::string &part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

class NltermTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!have_program("tmux")) GTEST_SKIP() << "tmux is not installed";
        ASSERT_TRUE(server.ready()) << "the demo server did not start";
    }

    std::string services() const {
        return "telnet=" + server.port("telnet") + " login=" + server.port("rlogin");
    }
    // nlterm with the given arguments in the pane.
    void start(const std::string &args) {
        ASSERT_TRUE(tmux.start(in_pane(
            scratch, tool_env(scratch, services()) + quote(program("nlterm")) + " " + args)));
    }
    // Ctrl-], then quit at the escape prompt.
    void quit() {
        tmux.key("C-]");
        ASSERT_TRUE(tmux.shows("nlterm>")) << tmux.screen();
        tmux.type_line("quit");
    }
    // After nlterm has ended: its exit status, and the terminal exactly as before it.
    void expect_ended(int status) {
        ASSERT_TRUE(eventually([&] { return file_exists(scratch.path("rc")); }))
            << "nlterm did not end; screen:\n"
            << tmux.screen();
        EXPECT_EQ(std::stoi(scratch.read("rc")), status) << tmux.screen();
        EXPECT_EQ(scratch.read("after"), scratch.read("before")) << "terminal not restored";
    }

    Scratch scratch;
    DemoServer server{kPassword};
    Tmux tmux;
};

struct Mode {
    const char *name;
    const char *args;
    bool window_size;  // the session carries the window size to the server
};

void PrintTo(const Mode &mode, std::ostream *os) {
    *os << mode.name;
}

class NltermModeTest : public NltermTest, public ::testing::WithParamInterface<Mode> {};

// Type a line and see it echoed, see the window size arrive and follow a resize where the
// protocol carries it, quit with ^].
TEST_P(NltermModeTest, EchoesAWindowSizeAndEscapes) {
    const Mode &mode = GetParam();
    std::string args = mode.args;
    if (args.ends_with("--ports")) args += " " + quote("RESERVED " + server.port("plain"));
    start(args + " -l demo 127.0.0.1");
    ASSERT_TRUE(tmux.shows("demo>")) << tmux.screen();

    tmux.type_line("hello there");
    EXPECT_TRUE(tmux.shows("echo: hello there")) << tmux.screen();

    tmux.type_line("size");
    const char *expected = mode.window_size ? "window: 30 rows, 100 columns" : "size not known";
    EXPECT_TRUE(tmux.shows(expected)) << tmux.screen();
    if (mode.window_size) {
        tmux.resize(120, 40);
        EXPECT_TRUE(eventually([&] {
            tmux.type_line("size");
            return tmux.shows("window: 40 rows, 120 columns", 500ms);
        })) << tmux.screen();
    }

    quit();
    expect_ended(0);
    EXPECT_TRUE(tmux.shows("Connection closed.")) << tmux.screen();
}

INSTANTIATE_TEST_SUITE_P(Modes, NltermModeTest,
                         ::testing::Values(Mode{"telnet", "--telnet", true},
                                           Mode{"rlogin", "--rlogin", true},
                                           Mode{"ports", "--char --ports", false}),
                         [](const auto &p) { return std::string(p.param.name); });

TEST_F(NltermTest, ServerClosingEndsTheSessionAndRestoresTheTerminal) {
    start("--rlogin -l demo 127.0.0.1");
    ASSERT_TRUE(tmux.shows("welcome demo")) << tmux.screen();
    tmux.type_line("quit");
    expect_ended(0);
    EXPECT_TRUE(tmux.shows("Connection closed by 127.0.0.1.")) << tmux.screen();
}

TEST_F(NltermTest, TerminationSignalRestoresTheTerminal) {
    start("--telnet 127.0.0.1");
    ASSERT_TRUE(tmux.shows("demo>")) << tmux.screen();
    ASSERT_TRUE(eventually([&] { return file_exists(scratch.path("pid")); }));
    kill(std::stoi(scratch.read("pid")), SIGTERM);
    expect_ended(128 + SIGTERM);
    EXPECT_TRUE(tmux.shows("connection closed.")) << tmux.screen();
}

// No host on the command line: the library's node name dialog asks for one.
TEST_F(NltermTest, AsksForTheHostWithTheDialog) {
    start("--telnet");
    ASSERT_TRUE(tmux.shows("Network node name/address")) << tmux.screen();
    tmux.type_line("127.0.0.1");
    ASSERT_TRUE(tmux.shows("demo>")) << tmux.screen();
    quit();
    expect_ended(0);
}

TEST_F(NltermTest, DialogCancelledEndsWithoutSession) {
    start("--telnet");
    ASSERT_TRUE(tmux.shows("Network node name/address")) << tmux.screen();
    tmux.key("Escape");
    expect_ended(2);
    EXPECT_TRUE(tmux.shows("nlterm: no host given")) << tmux.screen();
}

// Debian's telnetd on a loopback port: the login prompt reaches the terminal.
TEST_F(NltermTest, ShowsTheLoginPromptOfTelnetd) {
    const std::string path =
        qtest::InetdDaemon::find({"/usr/sbin/telnetd", "/usr/sbin/in.telnetd"});
    if (path.empty()) GTEST_SKIP() << "no telnetd installed (Debian package inetutils-telnetd)";
    if (geteuid() != 0) GTEST_SKIP() << "telnetd runs login as root only: run as root";
    qtest::InetdDaemon telnetd(path);
    ASSERT_TRUE(
        tmux.start(in_pane(scratch, tool_env(scratch, "telnet=" + std::to_string(telnetd.port())) +
                                        quote(program("nlterm")) + " --telnet 127.0.0.1")));
    EXPECT_TRUE(tmux.shows("login:", 20s)) << tmux.screen();
    quit();
    expect_ended(0);
}

// Every failure is told in words, with the exit status a script can test.
TEST_F(NltermTest, TellsEachFailureInWords) {
    struct Case {
        const char *what;
        std::string args;
        int status;
        std::string message;
    };
    scratch.write("mine.ini", "[work]\nNetworkService=2\n");
    const std::string closed = std::to_string(qtest::closed_port());
    const Case cases[] = {
        {"unknown host", "--ports '0 23' no-such-host.invalid", 1,
         "the name no-such-host.invalid does not resolve: "},
        {"nothing listens", "--ports '0 " + closed + "' 127.0.0.1", 1,
         "cannot open a session to 127.0.0.1: connect to 127.0.0.1 port " + closed +
             ": connection refused\n"},
        {"nothing listens, with the number", "--verbose 127.0.0.1 " + closed, 1,
         "connect to 127.0.0.1 port " + closed + ": connection refused (61)\n"},
        {"nothing listens, profile form",
         "--profile " + quote(scratch.path("mine.ini")) + " --section work 127.0.0.1", 1,
         "connection refused\n"},
        {"rlogin refused", "--rlogin -l refuse 127.0.0.1", 1,
         "login at 127.0.0.1 port " + server.port("rlogin") +
             ": refused by the server: Login refused for user refuse.\n"},
        {"port named nowhere", "127.0.0.1 no-such-service", 1,
         "cannot open a session to 127.0.0.1: "},
        {"IPv6 only, an IPv4 host", "-6 127.0.0.1 " + closed, 1,
         "the name 127.0.0.1 does not resolve: look up 127.0.0.1: no IPv6 address\n"},
        {"port out of range", "127.0.0.1:70000", 2, "the port 70000 is not within 1..65535"},
        {"port not a name", "--port 'x y' 127.0.0.1", 2,
         "the port \"x y\" is neither a number nor a service name"},
        {"two ports", "127.0.0.1:23 24", 2, "two ports (23 and 24)"},
        {"a third word", "127.0.0.1 23 24", 2, "one host and one port only, not 24"},
        {"unclosed bracket", "[::1:23", 2, "the address [::1:23 has no closing ]"},
        {"bracket and no port", "[::1]x", 2, "after ] comes :PORT"},
        {"port with --ports", "--ports '0 23' 127.0.0.1 23", 2,
         "--ports names the remote port already"},
        {"port with a profile", "--profile x.ini --section s 127.0.0.1:23", 2,
         "the profile's section names the port (its Port key)"},
        {"-4 and -6", "-4 -6 127.0.0.1", 2, "-4 or -6, not both"},
        {"bad keepalive", "--keepalive 40000 127.0.0.1", 2,
         "--keepalive needs whole seconds 0..32767, not \"40000\""},
        {"port string of one part", "--ports 23 127.0.0.1", 2,
         "cannot read the port string \"23\": it needs two parts"},
        {"local port not a number", "--ports 'x23 23' 127.0.0.1", 2,
         "the local port \"x23\" is neither RESERVED nor a number"},
        {"remote port out of range", "--ports '0 70000' 127.0.0.1", 2,
         "the remote port 70000 is not within 1..65535"},
        {"unknown service", "--ports '0 no-such-service' 127.0.0.1", 2,
         "the remote port \"no-such-service\" is neither a number nor a known service"},
        {"missing profile path", "--profile /nonexistent.ini --section x 127.0.0.1", 1,
         "cannot read the profile file /nonexistent.ini: looked at /nonexistent.ini: No such file"},
        {"missing bare profile", "--profile absent.ini --section x 127.0.0.1", 1,
         "no file of that name, in any case, in " + scratch.dir()},
        {"no terminal for the dialog", "--telnet", 2, "no terminal to ask for one"},
        {"two session forms", "--telnet --rlogin 127.0.0.1", 2, "one of --telnet, --rlogin"},
        {"line and character mode", "--line --char 127.0.0.1", 2, "--line or --char, not both"},
        {"option words as a value", "--ports 23 -l --line --char 127.0.0.1", 2,
         "cannot read the port string \"23\""},
        {"unknown option", "--telnte 127.0.0.1", 2, "nlterm: unknown option --telnte\nusage:"},
        {"option without its value", "127.0.0.1 --timeout", 2, "--timeout needs a value"},
        {"bad time limit", "--timeout soon 127.0.0.1", 2, "--timeout needs a number of seconds"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // setsid: no controlling terminal, so the dialog cannot open. The telnet port is closed
        // for the profile case.
        const std::string env =
            c.args.find("mine.ini") != std::string::npos
                ? tool_env(scratch, "telnet=" + std::to_string(qtest::closed_port()))
                : tool_env(scratch, services());
        // A name outside /etc/hosts is looked up only where no resolver can be reached.
        const bool outside_name = c.args.find(".invalid") != std::string::npos;
        const std::string isolated = outside_name ? isolated_network() : "";
        if (outside_name && isolated.empty()) continue;  // no namespace of our own to ask in
        const Result r =
            run(scratch, isolated + "setsid " + env + quote(program("nlterm")) + " " + c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

// A server's refusal text that carries terminal controls is shown with them escaped, so the
// server cannot retitle or clear the user's terminal; its line end is dropped.
TEST(NltermRefusal, ServerTextIsShownWithItsControlsEscaped) {
    Scratch scratch;
    qtest::LoopbackServer server([](qtest::ServerConnection &c) {
        c.read_nul_fields(4);
        c.send("\x01\x1b]0;owned\x07\x1b[2Jgo away\r\n");
    });
    const Result r =
        run(scratch, "setsid " + tool_env(scratch, "login=" + std::to_string(server.port())) +
                         quote(program("nlterm")) + " --rlogin 127.0.0.1");
    server.join();
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("refused by the server: \\x1B]0;owned\\x07\\x1B[2Jgo away\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
}

TEST(NltermOptions, HelpAndVersionGoToStandardOutput) {
    Scratch scratch;
    const Result help = run(scratch, quote(program("nlterm")) + " --help");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("usage: nlterm"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("Exit status: 0"), std::string::npos) << help.out;
    const Result version = run(scratch, quote(program("nlterm")) + " --version");
    EXPECT_EQ(version.status, 0);
    EXPECT_TRUE(version.out.starts_with("nlterm (qnetlib) 5.")) << version.out;
}

// A server that takes the connection and never answers the login: the time limit ends the
// opening with exit status 2, and Ctrl-C ends it at once with the terminal as it was.
TEST_F(NltermTest, SilentServerIsGivenUpAfterTheTimeLimitOrOnCtrlC) {
    uint16_t port = 0;
    const int silent = qtest::listen_on_loopback(4, port);
    ASSERT_GE(silent, 0);
    const std::string env = tool_env(scratch, "login=" + std::to_string(port));
    const auto started = std::chrono::steady_clock::now();
    const Result r =
        run(scratch, env + quote(program("nlterm")) + " --rlogin --timeout 0.5 127.0.0.1");
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("no answer from 127.0.0.1 within 0.5 seconds"), std::string::npos)
        << r.err;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);

    // The first run's lines stay in the trace: Ctrl-C must wait for this run's opening, or it
    // could come before nlterm has its handlers.
    auto openings = [&] {
        const std::string trace = scratch.trace();
        size_t n = 0;
        for (size_t at = trace.find("OPEN: before send"); at != std::string::npos;
             at = trace.find("OPEN: before send", at + 1))
            ++n;
        return n;
    };
    const size_t openings_before = openings();
    // With the port on the command line: the profile written for it goes with the interrupt.
    ASSERT_TRUE(tmux.start(in_pane(scratch, tool_env(scratch) + "TMPDIR=" + quote(scratch.dir()) +
                                                " " + quote(program("nlterm")) +
                                                " --rlogin 127.0.0.1 " + std::to_string(port))));
    ASSERT_TRUE(eventually([&] { return openings() > openings_before; })) << scratch.trace();
    tmux.key("C-c");
    expect_ended(128 + SIGINT);
    EXPECT_TRUE(tmux.shows("nlterm: interrupted while connecting to 127.0.0.1")) << tmux.screen();
    EXPECT_EQ(run(scratch, "ls " + quote(scratch.dir()) + " | grep -c '^nlterm-'").out, "0\n");
    close(silent);
}

// Piped input, and a server that cuts its negotiation across segments and subnegotiates
// unasked: the session still shows clean text only, and lasts until the server closes.
TEST(NltermPiped, CutNegotiationLeavesCleanTextAndTheServerEndsTheSession) {
    Scratch scratch;
    DemoServer server(kPassword, "--split --subnegotiate-always");
    ASSERT_TRUE(server.ready());
    const Result r = run(scratch, "printf 'hello\\rquit\\r' | " +
                                      tool_env(scratch, "telnet=" + server.port("telnet")) +
                                      quote(program("nlterm")) + " --telnet 127.0.0.1");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("qnetlib demo server (telnet)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("echo: hello\r\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Goodbye."), std::string::npos) << r.out;
    for (char c : r.out) {
        const auto b = static_cast<unsigned char>(c);
        EXPECT_TRUE(b == '\r' || b == '\n' || (b >= 0x20 && b < 0x7f)) << "stray byte " << int(b);
    }
    EXPECT_NE(r.err.find("Connection closed by 127.0.0.1."), std::string::npos) << r.err;
}

// Piped input reaches the escape prompt too: the bytes after Ctrl-] up to a line end are the
// command.
TEST(NltermPiped, EscapeCommandsInPipedInput) {
    Scratch scratch;
    DemoServer server(kPassword);
    ASSERT_TRUE(server.ready());
    const Result r = run(scratch, "printf '\\035status\\n\\035quit\\n' | " +
                                      tool_env(scratch, "telnet=" + server.port("telnet")) +
                                      quote(program("nlterm")) + " --telnet 127.0.0.1");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("nlterm> Connected to 127.0.0.1 (telnet).\nTerminal: "), std::string::npos)
        << r.out;
    EXPECT_NE(r.err.find("Connection closed."), std::string::npos) << r.err;
}

// The caller's own profile: NetworkService=2 in the section names a telnet session.
TEST_F(NltermTest, OpensTheSessionThatTheCallersProfileNames) {
    scratch.write("mine.ini", "[work]\nNetworkService=2\n");
    start("--profile " + quote(scratch.path("mine.ini")) + " --section work 127.0.0.1");
    ASSERT_TRUE(tmux.shows("demo server (telnet)")) << tmux.screen();
    quit();
    expect_ended(0);
    EXPECT_NE(scratch.trace().find("service 2"), std::string::npos) << scratch.trace();
}

}  // namespace

namespace {

// A server that never echoes: nlterm edits the line itself, shows it before Enter, and the
// server gets it once, with the editing already done.
TEST(NltermLineMode, TypedTextShowsBeforeEnterAndArrivesOnce) {
    if (!have_program("tmux")) GTEST_SKIP() << "tmux is not installed";
    for (const char *form : {"--telnet", "--ports"}) {
        SCOPED_TRACE(form);
        Scratch scratch;
        DemoServer server(kPassword, "--line-mode");
        ASSERT_TRUE(server.ready());
        Tmux tmux;
        std::string args = form;
        if (args == "--ports") args += " " + quote("0 " + server.port("plain"));
        ASSERT_TRUE(
            tmux.start(in_pane(scratch, tool_env(scratch, "telnet=" + server.port("telnet")) +
                                            quote(program("nlterm")) + " " + args + " 127.0.0.1")));
        ASSERT_TRUE(tmux.shows("demo>")) << tmux.screen();
        tmux.type("typed linx");
        tmux.key("BSpace");
        tmux.type("e");
        EXPECT_TRUE(tmux.shows("demo> typed line")) << tmux.screen();
        tmux.key("Enter");
        ASSERT_TRUE(tmux.shows("echo: typed line\n")) << tmux.screen();
        EXPECT_EQ(count(tmux.screen(), "typed line"), 2u) << tmux.screen();

        tmux.key("C-]");
        ASSERT_TRUE(tmux.shows("nlterm>")) << tmux.screen();
        tmux.type_line("status");
        EXPECT_TRUE(tmux.shows("Echo: local (line mode).")) << tmux.screen();
        tmux.key("C-]");
        ASSERT_TRUE(eventually([&] { return count(tmux.screen(), "nlterm>") == 2; }))
            << tmux.screen();
        tmux.type_line("quit");
        ASSERT_TRUE(eventually([&] { return file_exists(scratch.path("rc")); })) << tmux.screen();
        EXPECT_EQ(scratch.read("after"), scratch.read("before")) << "terminal not restored";
    }
}

// The server withdraws its echo in mid-session and offers it again: nlterm goes to local line
// mode and back to character mode, each time without a doubled or a missing echo.
TEST_F(NltermTest, FollowsTheServerInAndOutOfEcho) {
    start("--telnet 127.0.0.1");
    ASSERT_TRUE(tmux.shows("demo>")) << tmux.screen();
    const auto status_says = [&](const std::string &echo) {
        tmux.key("C-]");
        tmux.type_line("status");
        return tmux.shows("Echo: " + echo);
    };
    EXPECT_TRUE(status_says("by the server (character mode).")) << tmux.screen();

    tmux.type_line("echo off");
    ASSERT_TRUE(tmux.shows("server echo off")) << tmux.screen();
    EXPECT_TRUE(status_says("local (line mode).")) << tmux.screen();
    tmux.type("said once");
    EXPECT_TRUE(tmux.shows("said once")) << tmux.screen();  // before Enter: the local echo
    tmux.key("Enter");
    ASSERT_TRUE(tmux.shows("echo: said once")) << tmux.screen();
    EXPECT_EQ(count(tmux.screen(), "said once"), 2u) << tmux.screen();

    tmux.type_line("echo on");
    ASSERT_TRUE(tmux.shows("server echo on")) << tmux.screen();
    tmux.key("C-]");
    tmux.type_line("status");
    EXPECT_TRUE(eventually([&] { return count(tmux.screen(), "Echo: by the server") == 2; }))
        << tmux.screen();
    tmux.type_line("typed twice?");
    ASSERT_TRUE(tmux.shows("echo: typed twice?")) << tmux.screen();
    EXPECT_EQ(count(tmux.screen(), "typed twice?"), 2u) << tmux.screen();
    quit();
    expect_ended(0);
}

// The escape prompt: status tells the session, an unknown command lists the commands, Enter
// goes back to a session that works as before.
TEST_F(NltermTest, EscapePromptTellsTheStatusAndGoesBack) {
    start("--rlogin -l demo 127.0.0.1");
    ASSERT_TRUE(tmux.shows("demo>")) << tmux.screen();
    tmux.key("C-]");
    ASSERT_TRUE(tmux.shows("nlterm>")) << tmux.screen();
    tmux.type_line("status");
    EXPECT_TRUE(tmux.shows("Connected to 127.0.0.1 (rlogin).")) << tmux.screen();
    EXPECT_TRUE(tmux.shows("Terminal: screen, 100x30.")) << tmux.screen();
    EXPECT_TRUE(tmux.shows("Echo: by the server (character mode).")) << tmux.screen();

    tmux.key("C-]");
    tmux.type_line("send nothing");
    EXPECT_TRUE(tmux.shows("Commands: quit, status, send ayt")) << tmux.screen();
    tmux.type_line("send ayt");
    EXPECT_TRUE(tmux.shows("telnet commands need a telnet session")) << tmux.screen();

    tmux.key("C-]");
    tmux.key("Enter");
    tmux.type_line("after the prompt");
    EXPECT_TRUE(tmux.shows("echo: after the prompt")) << tmux.screen();
    quit();
    expect_ended(0);
}

}  // namespace

namespace {

// The server's port on the command line, in each form, with no services file to name it; the
// profile written for the port is gone again afterwards.
TEST(NltermTargets, EachFormReachesTheServerOnItsPort) {
    Scratch scratch;
    DemoServer server(kPassword);
    ASSERT_TRUE(server.ready());
    const std::string telnet = server.port("telnet"), rlogin = server.port("rlogin");
    const struct {
        const char *what;
        std::string args;
        const char *banner;
    } cases[] = {
        {"host and port", "127.0.0.1 " + telnet, "qnetlib demo server (telnet)"},
        {"host:port", "127.0.0.1:" + telnet, "qnetlib demo server (telnet)"},
        {"[address]:port", "[127.0.0.1]:" + telnet, "qnetlib demo server (telnet)"},
        {"--port", "--port " + telnet + " 127.0.0.1", "qnetlib demo server (telnet)"},
        {"rlogin, host and port", "--rlogin -l demo 127.0.0.1 " + rlogin, "Goodbye."},
        {"rlogin, -p", "--rlogin -l demo -p " + rlogin + " 127.0.0.1", "Goodbye."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const Result r =
            run(scratch, "printf 'quit\\r' | TMPDIR=" + quote(scratch.dir()) + " " +
                             tool_env(scratch) + quote(program("nlterm")) + " " + c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(c.banner), std::string::npos) << r.out;
        EXPECT_NE(r.err.find("Connection closed by 127.0.0.1."), std::string::npos) << r.err;
    }
    EXPECT_NE(scratch.trace().find("OPEN: port " + rlogin + " from the profile"),
              std::string::npos);
    EXPECT_EQ(run(scratch, "ls " + quote(scratch.dir()) + " | grep -c '^nlterm-'").out, "0\n");
}

// rlogin's own escapes at a line's start: ~~ sends one ~, ~. ends the session; elsewhere a ~
// is only a ~.
TEST_F(NltermTest, TildeDotEndsAnRloginSessionAndDoubleTildeSendsOne) {
    start("--rlogin -l demo 127.0.0.1");
    ASSERT_TRUE(tmux.shows("demo>")) << tmux.screen();
    tmux.type_line("~~hello");
    EXPECT_TRUE(tmux.shows("echo: ~hello\n")) << tmux.screen();
    tmux.type_line("a~.b");
    EXPECT_TRUE(tmux.shows("echo: a~.b\n")) << tmux.screen();
    tmux.type("~.");
    expect_ended(0);
    EXPECT_TRUE(tmux.shows("Connection closed.")) << tmux.screen();
}

// The command line's time limit, keepalive, address family and 8-bit data reach the library
// as its session options; what is off is not set at all.
TEST(NltermSessionOptions, TheCommandLineSetsTheLibrarysOptions) {
    DemoServer server(kPassword);
    ASSERT_TRUE(server.ready());
    const struct {
        const char *args;
        std::vector<std::string> set, not_set;
    } cases[] = {
        {"",
         {"connect timeout 30000 ms", "reply timeout 30000 ms", "keepalive 60 s",
          "address family 1"},
         {"binary"}},
        {"-4 --timeout 0 --keepalive 0", {}, {"SETSESSIONOPTION"}},
        {"-8 --timeout 2.5 --keepalive 5",
         {"binary 1", "connect timeout 2500 ms", "reply timeout 2500 ms", "keepalive 5 s"},
         {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        Scratch scratch;
        const Result r = run(scratch, "printf 'quit\\r' | " +
                                          tool_env(scratch, "telnet=" + server.port("telnet")) +
                                          quote(program("nlterm")) + " " + c.args + " 127.0.0.1");
        EXPECT_EQ(r.status, 0) << r.err;
        const std::string trace = scratch.trace();
        for (const std::string &line : c.set)
            EXPECT_NE(trace.find("SETSESSIONOPTION: " + line + "\r\n"), std::string::npos) << line;
        for (const std::string &word : c.not_set)
            EXPECT_EQ(trace.find(word), std::string::npos) << word;
    }
}

// A failure names the trace only when the user has one: on in the settings, or asked for with
// --trace, which traces this run into the directory given.
TEST(NltermTrace, TheTraceIsNamedOnlyWhenThereIsOne) {
    Scratch scratch;
    scratch.write("TALVIX.INI", "[TALVIX]\r\nDebugMask=0\r\n");
    const std::string closed = std::to_string(qtest::closed_port());
    const std::string nlterm = "setsid " + tool_env(scratch) + quote(program("nlterm"));
    Result r = run(scratch, nlterm + " 127.0.0.1 " + closed);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, "nlterm: cannot open a session to 127.0.0.1: connect to 127.0.0.1 port " +
                         closed + ": connection refused\n");

    const std::string traced = scratch.path("traced");
    r = run(scratch, nlterm + " --trace " + quote(traced) + " 127.0.0.1 " + closed);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("nlterm: the library's trace is in " + traced + "/talvix.txt\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(read_file(traced + "/talvix.txt").find("connect"), std::string::npos);

    scratch.write("TALVIX.INI", "[TALVIX]\r\nDebugMask=1\r\nDebugDir=" + scratch.dir() + "\r\n");
    r = run(scratch, nlterm + " 127.0.0.1 " + closed);
    EXPECT_NE(r.err.find("the library's trace is in " + scratch.path("talvix.txt")),
              std::string::npos)
        << r.err;
}

}  // namespace

namespace {

// A server that lost power, behind a veth pair whose far side drops every packet from some
// moment on: with --keepalive 2 the idle session ends as lost, status 1, within 10 s.
TEST(NltermKeepalive, VanishedServerIsALostSession) {
    qtest::VethPair link;
    if (!link.ready()) GTEST_SKIP() << link.why();
    if (!have_program("nft")) GTEST_SKIP() << "no nft (nftables)";
    Scratch scratch;
    int listener = -1;
    uint16_t port = 0;
    link.run_in(qtest::VethPair::B, [&] {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        inet_pton(AF_INET, qtest::VethPair::ADDRESS_B, &address.sin_addr);
        socklen_t length = sizeof address;
        if (bind(listener, reinterpret_cast<sockaddr *>(&address), length) == 0 &&
            listen(listener, 4) == 0 &&
            getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) == 0)
            port = ntohs(address.sin_port);
    });
    ASSERT_NE(port, 0);
    // Started from a thread in side A, nlterm and its shell stay in side A's namespace.
    const std::string command = "{ " + tool_env(scratch) + quote(program("nlterm")) +
                                " --keepalive 2 --ports '0 " + std::to_string(port) + "' " +
                                qtest::VethPair::ADDRESS_B + " </dev/null >" +
                                quote(scratch.path("out")) + " 2>" + quote(scratch.path("err")) +
                                "; echo $? > " + quote(scratch.path("rc")) + "; } &";
    ASSERT_TRUE(link.run_in(qtest::VethPair::A, [&] { std::system(command.c_str()); }));
    pollfd p{listener, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    const int peer = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(peer, 0);
    ASSERT_EQ(send(peer, "hello\n", 6, MSG_NOSIGNAL), 6);
    ASSERT_TRUE(eventually([&] { return scratch.read("out") == "hello\n"; }));

    link.run_in(qtest::VethPair::B, [] {
        std::system(
            "nft 'add table inet qnetlib_test; "
            "add chain inet qnetlib_test in { type filter hook input priority 0; "
            "policy drop; }; "
            "add chain inet qnetlib_test out { type filter hook output priority 0; "
            "policy drop; }' >/dev/null 2>&1");
    });
    EXPECT_TRUE(eventually([&] { return file_exists(scratch.path("rc")); }, 10s));
    EXPECT_EQ(scratch.read("rc"), "1\n");
    EXPECT_NE(scratch.read("err").find("nlterm: the connection to 10.213.0.2 was lost: connection "
                                       "timed out\n"),
              std::string::npos)
        << scratch.read("err");
    close(peer);
    close(listener);
}

}  // namespace

namespace {

// A loopback listener whose accept queue is full, so that the kernel drops new SYNs; `filled`
// receives the connections that fill it, for the caller to close with the listener. -1 when it
// cannot be made.
inline int full_listener(uint16_t &port, int (&filled)[2]) {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&address), length) != 0 ||
        listen(listener, 0) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        if (listener >= 0) close(listener);
        return -1;
    }
    port = ntohs(address.sin_port);
    // A backlog of 0 holds one connection; the second waits half-open, and later SYNs are
    // dropped.
    for (int &fd : filled) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return listener;
}

// A host that drops the SYNs (a listener whose accept queue is full): the library's connect
// limit ends the opening at --timeout, with exit status 2, instead of the kernel's two minutes.
TEST(NltermConnectLimit, DroppedConnectIsGivenUpAtTheTimeLimit) {
    Scratch scratch;
    uint16_t port = 0;
    int filled[2] = {-1, -1};
    const int listener = full_listener(port, filled);
    ASSERT_GE(listener, 0);
    const auto started = std::chrono::steady_clock::now();
    const Result r = run(scratch, tool_env(scratch) + quote(program("nlterm")) +
                                      " --timeout 0.5 127.0.0.1 " + std::to_string(port));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("nlterm: no answer from 127.0.0.1 within 0.5 seconds; giving up "
                         "(--timeout): connect to 127.0.0.1 port " +
                         std::to_string(port)),
              std::string::npos)
        << r.err;
    for (int fd : filled)
        close(fd);
    close(listener);
}

}  // namespace
