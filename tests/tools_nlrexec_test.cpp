// nlrexec against the demo server: output and exit status for each outcome, the password asked
// on the terminal without echo, and the password never on a command line or in the trace.
#include <gtest/gtest.h>

#include "support/loopback.h"
#include "support/sessions_servers.h"
#include "tools/harness.h"

namespace {

using namespace tools_test;

const std::string kPassword = "tiger-lily-42";

class NlrexecTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(server.ready()) << "the demo server did not start";
        scratch.write("right", kPassword + "\n");
        scratch.write("wrong", "guess\n");
    }
    std::string nlrexec(const std::string &args) const {
        return tool_env(scratch) + quote(program("nlrexec")) + " -p " + server.port("rexec") + " " +
               args;
    }

    Scratch scratch;
    DemoServer server{kPassword};
};

TEST_F(NlrexecTest, ExitStatusAndOutputForEachOutcome) {
    struct Case {
        const char *what;
        std::string args;
        int status;
        const char *out;
        const char *err;
    };
    const std::string right = " --password-file " + quote(scratch.path("right"));
    const std::string wrong = " --password-file " + quote(scratch.path("wrong"));
    const Case cases[] = {
        {"accepted", "-l demo" + right + " 127.0.0.1 echo hello world", 0, "hello world\n", ""},
        {"output streamed to the end", "-l demo" + right + " 127.0.0.1 count 3000", 0, "\n3000\n",
         ""},
        {"wrong password", "-l demo" + wrong + " 127.0.0.1 echo x", 1, "",
         "nlrexec: 127.0.0.1 refused the command: Permission denied."},
        {"wrong user", "-l root" + right + " 127.0.0.1 echo x", 1, "", "Permission denied."},
        {"not a built-in command", "-l demo" + right + " 127.0.0.1 sh -c id", 1, "",
         "refused the command: Unknown command."},
        {"unknown host", "-l demo" + right + " no-such-host.invalid echo x", 2, "",
         "look up no-such-host.invalid: "},
        {"password file missing", "-l demo --password-file /nonexistent 127.0.0.1 echo x", 2, "",
         "cannot read a password from /nonexistent"},
        {"no terminal and no file", "-l demo 127.0.0.1 echo x", 2, "",
         "no terminal to ask for the password"},
        {"no command", "-l demo" + right + " 127.0.0.1", 2, "", "no command given\nusage: nlrexec"},
        {"unknown option", "--pasword-file x 127.0.0.1 echo x", 2, "",
         "nlrexec: unknown option --pasword-file\nusage:"},
        {"bad time limit", "--timeout -1 127.0.0.1 echo x", 2, "",
         "--timeout needs a number of seconds, not \"-1\""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A name outside /etc/hosts is looked up only where no resolver can be reached.
        const bool outside_name = c.args.find(".invalid") != std::string::npos;
        const std::string isolated = outside_name ? isolated_network() : "";
        if (outside_name && isolated.empty()) continue;  // no namespace of our own to ask in
        const Result r = run(scratch, isolated + "setsid " + nlrexec(c.args));
        EXPECT_EQ(r.status, c.status) << r.err;
        if (*c.out != '\0') {
            EXPECT_TRUE(std::string_view(r.out).ends_with(c.out)) << r.out.substr(0, 200);
        } else {
            EXPECT_EQ(r.out, "");
        }
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
    // count 3000: every line, in order.
    const Result all = run(scratch, nlrexec("-l demo" + right + " 127.0.0.1 count 3000"));
    std::string expected;
    for (int i = 1; i <= 3000; ++i)
        expected += std::to_string(i) + "\n";
    EXPECT_EQ(all.out, expected);
}

TEST_F(NlrexecTest, NothingListeningIsAConnectionFailure) {
    const Result r = run(scratch, tool_env(scratch) + quote(program("nlrexec")) +
                                      " -p 1 -l demo --password-file " +
                                      quote(scratch.path("right")) + " 127.0.0.1 echo x");
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("cannot run the command on 127.0.0.1 port 1: connect to 127.0.0.1 port 1: "
                         "connection refused\n"),
              std::string::npos)
        << r.err;
}

// The port in the host's forms, as nlterm takes them; the number only with --verbose.
TEST_F(NlrexecTest, HostFormsCarryThePort) {
    const std::string right = " -l demo --password-file " + quote(scratch.path("right"));
    const std::string nlrexec = tool_env(scratch) + quote(program("nlrexec")) + right;
    Result r = run(scratch, nlrexec + " 127.0.0.1:" + server.port("rexec") + " echo colon");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "colon\n");
    r = run(scratch, nlrexec + " [127.0.0.1]:" + server.port("rexec") + " echo brackets");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "brackets\n");
    r = run(scratch, nlrexec + " --verbose 127.0.0.1:1 echo x");
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("port 1: connection refused (61)\n"), std::string::npos) << r.err;
    r = run(scratch, nlrexec + " -p 5 127.0.0.1:1 echo x");
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("one port number from 1 to 65535, not 1"), std::string::npos) << r.err;
}

// A server that takes the connection and never answers: the time limit ends the wait.
TEST_F(NlrexecTest, SilentServerIsGivenUpAfterTheTimeLimit) {
    uint16_t port = 0;
    const int silent = qtest::listen_on_loopback(4, port);
    ASSERT_GE(silent, 0);
    const Result r =
        run(scratch, tool_env(scratch) + quote(program("nlrexec")) + " -p " + std::to_string(port) +
                         " --timeout 0.5 -l demo" + " --password-file " +
                         quote(scratch.path("right")) + " 127.0.0.1 echo x");
    close(silent);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("nlrexec: no answer from 127.0.0.1 within 0.5 seconds"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.out, "");
}

// A server's refusal text that carries terminal controls is shown with them escaped, so the
// server cannot retitle or clear the user's terminal; its line end is dropped.
TEST(NlrexecRefusal, ServerTextIsShownWithItsControlsEscaped) {
    Scratch scratch;
    scratch.write("right", "secret\n");
    qtest::LoopbackServer server([](qtest::ServerConnection &c) {
        c.read_nul_fields(4);
        c.send("\x01\x1b]0;owned\x07no\r\n");
    });
    const Result r = run(scratch, tool_env(scratch) + quote(program("nlrexec")) + " -p " +
                                      std::to_string(server.port()) + " -l demo --password-file " +
                                      quote(scratch.path("right")) + " 127.0.0.1 echo x");
    server.join();
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("refused the command: \\x1B]0;owned\\x07no\n"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
}

TEST(NlrexecOptions, HelpAndVersionGoToStandardOutput) {
    Scratch scratch;
    const Result help = run(scratch, quote(program("nlrexec")) + " --help");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Exit status: 0 accepted"), std::string::npos) << help.out;
    const Result version = run(scratch, quote(program("nlrexec")) + " --version");
    EXPECT_EQ(version.status, 0);
    EXPECT_TRUE(version.out.starts_with("nlrexec (qnetlib) 5.")) << version.out;
}

// Types the password at the prompt and checks the command ran, the password never showed and
// the terminal is back as it was.
void type_password_and_expect_it_ran(Tmux &tmux, const Scratch &scratch) {
    tmux.type_line(kPassword);
    ASSERT_TRUE(eventually([&] { return file_exists(scratch.path("rc")); })) << tmux.screen();
    EXPECT_EQ(std::stoi(scratch.read("rc")), 0);
    EXPECT_TRUE(tmux.shows("it ran")) << tmux.screen();
    EXPECT_EQ(tmux.screen().find(kPassword), std::string::npos) << tmux.screen();
    EXPECT_EQ(scratch.read("after"), scratch.read("before")) << "terminal not restored";
}

// Asked on the terminal: the prompt shows, the typed password does not, and echo comes back.
TEST_F(NlrexecTest, AsksForThePasswordWithoutEcho) {
    if (!have_program("tmux")) GTEST_SKIP() << "tmux is not installed";
    Tmux tmux;
    ASSERT_TRUE(tmux.start(in_pane(scratch, nlrexec("-l demo 127.0.0.1 echo it ran"))));
    ASSERT_TRUE(tmux.shows("Password for demo@127.0.0.1:")) << tmux.screen();
    type_password_and_expect_it_ran(tmux, scratch);
}

// A stop signal while the password is asked gives the terminal back with echo on; once the
// program goes on, the rest of the password is typed without echo again.
TEST_F(NlrexecTest, EchoStaysOffAfterAStopAtThePasswordPrompt) {
    if (!have_program("tmux")) GTEST_SKIP() << "tmux is not installed";
    Tmux tmux;
    ASSERT_TRUE(tmux.start(in_pane(scratch, nlrexec("-l demo 127.0.0.1 echo it ran"))));
    ASSERT_TRUE(tmux.shows("Password for demo@127.0.0.1:")) << tmux.screen();
    const pid_t pid = std::stoi(scratch.read("pid"));
    const auto status = [pid] { return read_file("/proc/" + std::to_string(pid) + "/status"); };
    const auto stopped = [&] { return status().find("\nState:\tT") != std::string::npos; };
    const auto pending = [&](int signo) {
        const std::string text = status();
        for (const char *line : {"\nSigPnd:\t", "\nShdPnd:\t"}) {
            const size_t at = text.find(line);
            if (at != std::string::npos &&
                (std::stoull(text.substr(at + 9, 16), nullptr, 16) >> (signo - 1) & 1) != 0)
                return true;
        }
        return false;
    };
    // The continue only once the stop was taken: sent earlier, it would discard the stop.
    kill(pid, SIGTSTP);
    ASSERT_TRUE(eventually([&] { return stopped() || !pending(SIGTSTP); }));
    kill(pid, SIGCONT);
    ASSERT_TRUE(eventually([&] { return !stopped() && !pending(SIGCONT); }));
    type_password_and_expect_it_ran(tmux, scratch);
}

// While a command runs, neither nlrexec's command line nor the library's trace (every category
// on) holds the password.
TEST_F(NlrexecTest, PasswordNeverOnTheCommandLineOrInTheTrace) {
    const std::string out = scratch.path("forever.out");
    const std::string line =
        nlrexec("-l demo --password-file " + quote(scratch.path("right")) + " 127.0.0.1 forever") +
        " >" + quote(out) + " 2>&1 & echo $! > " + quote(scratch.path("nlrexec.pid"));
    ASSERT_EQ(std::system(("sh -c " + quote(line)).c_str()), 0);
    ASSERT_TRUE(eventually([&] { return read_file(out).find("tick 1") != std::string::npos; }))
        << read_file(out);
    const pid_t pid = std::stoi(scratch.read("nlrexec.pid"));
    const std::string cmdline = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    kill(pid, SIGTERM);
    EXPECT_NE(cmdline.find("forever"), std::string::npos) << "not nlrexec's command line";
    EXPECT_EQ(cmdline.find(kPassword), std::string::npos);
    const std::string trace = scratch.trace();
    EXPECT_NE(trace.find("rexec: host 127.0.0.1"), std::string::npos) << trace;
    EXPECT_EQ(trace.find(kPassword), std::string::npos) << trace;
}

}  // namespace
