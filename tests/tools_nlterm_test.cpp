// nlterm in a real terminal (tmux): sessions against the demo server and Debian's telnetd, the
// terminal put back on every way out, window sizes, the node name dialog, and failure messages.
#include <gtest/gtest.h>

#include "support/loopback.h"
#include "support/sessions_servers.h"
#include "tools/harness.h"

namespace {

using namespace tools_test;

const std::string kPassword = "not-used-by-nlterm";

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
    bool window_size;  // the session carries the window size to the server (rlogin only)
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
    if (args == "--ports") args += " " + quote("RESERVED " + server.port("plain"));
    start(args + " -l demo 127.0.0.1");
    ASSERT_TRUE(tmux.shows("demo>")) << tmux.screen();

    tmux.type("hello there");
    tmux.key("Enter");
    EXPECT_TRUE(tmux.shows("echo: hello there")) << tmux.screen();

    tmux.type("size");
    tmux.key("Enter");
    const char *expected = mode.window_size ? "window: 30 rows, 100 columns" : "size not known";
    EXPECT_TRUE(tmux.shows(expected)) << tmux.screen();
    if (mode.window_size) {
        tmux.resize(120, 40);
        EXPECT_TRUE(eventually([&] {
            tmux.type("size");
            tmux.key("Enter");
            return tmux.shows("window: 40 rows, 120 columns", 500ms);
        })) << tmux.screen();
    }

    tmux.key("C-]");
    expect_ended(0);
    EXPECT_TRUE(tmux.shows("Connection closed (Ctrl-])")) << tmux.screen();
}

INSTANTIATE_TEST_SUITE_P(Modes, NltermModeTest,
                         ::testing::Values(Mode{"telnet", "--telnet", false},
                                           Mode{"rlogin", "--rlogin", true},
                                           Mode{"ports", "--ports", false}),
                         [](const auto &p) { return std::string(p.param.name); });

TEST_F(NltermTest, ServerClosingEndsTheSessionAndRestoresTheTerminal) {
    start("--rlogin -l demo 127.0.0.1");
    ASSERT_TRUE(tmux.shows("welcome demo")) << tmux.screen();
    tmux.type("quit");
    tmux.key("Enter");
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
    tmux.type("127.0.0.1");
    tmux.key("Enter");
    ASSERT_TRUE(tmux.shows("demo>")) << tmux.screen();
    tmux.key("C-]");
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
    tmux.key("C-]");
    expect_ended(0);
}

// Every failure is told in words, with the exit status a script can test.
TEST_F(NltermTest, TellsEachFailureInWords) {
    struct Case {
        const char *what;
        std::string args;
        int status;
        const char *message;
    };
    const Case cases[] = {
        {"unknown host", "--ports '0 23' no-such-host.invalid", 1, "host name not resolved"},
        {"nothing listens", "--ports '0 " + std::to_string(qtest::closed_port()) + "' 127.0.0.1", 1,
         "connection failed (socket, bind or connect failed)"},
        {"rlogin refused", "--rlogin -l refuse 127.0.0.1", 1, "the server refused the login"},
        {"missing profile", "--profile /nonexistent.ini --section x 127.0.0.1", 1,
         "cannot read the profile file /nonexistent.ini"},
        {"no terminal for the dialog", "--telnet", 2, "no terminal to ask for one"},
        {"two session forms", "--telnet --rlogin 127.0.0.1", 2, "usage: nlterm"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // setsid: no controlling terminal, so the dialog cannot open.
        const Result r = run(scratch, "setsid " + tool_env(scratch, services()) +
                                          quote(program("nlterm")) + " " + c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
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

// The caller's own profile: NetworkService=2 in the section names a telnet session.
TEST_F(NltermTest, OpensTheSessionThatTheCallersProfileNames) {
    scratch.write("mine.ini", "[work]\nNetworkService=2\n");
    start("--profile " + quote(scratch.path("mine.ini")) + " --section work 127.0.0.1");
    ASSERT_TRUE(tmux.shows("demo server (telnet)")) << tmux.screen();
    tmux.key("C-]");
    expect_ended(0);
    EXPECT_NE(scratch.trace().find("service 2"), std::string::npos) << scratch.trace();
}

}  // namespace
