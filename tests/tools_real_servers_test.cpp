// nlterm in tmux against real servers nobody here wrote (inetutils-telnetd, busybox telnetd,
// in.rlogind), started inetd style on loopback, logged in as a test user made for the test: the
// terminal type and size reach the shell, resizes follow, full-screen programs use the window,
// Ctrl-C leaves no stray byte, and every byte value arrives as the server sent it.
#include <gtest/gtest.h>

#include <fstream>

#include "support/sessions_servers.h"
#include "support/test_user.h"
#include "tools/harness.h"

namespace {

using namespace tools_test;

struct Daemon {
    const char *name;
    const char *program;  // for a wrapper script, or run as it is
    const char *wrapper;  // the command line of a wrapper, "" for none
    bool rlogin;
    const char *ayt_answer;  // what the server answers to Are You There, "" when nothing
    // busybox telnetd never asks for the terminal type, and the library offers nothing unasked,
    // so its shell keeps the daemon's own default.
    bool asks_terminal_type;
};

void PrintTo(const Daemon &d, std::ostream *os) {
    *os << d.name;
}

// Every byte value, then lone CRs among other line ends: what a raw file download carries.
std::string every_byte() {
    std::string bytes;
    for (int b = 0; b < 256; ++b)
        bytes.push_back(static_cast<char>(b));
    return bytes + "a\rb\r\r\nc\n\r\rd\r";
}

size_t screen_lines_starting_with(const std::string &screen, char c) {
    size_t n = 0;
    bool at_line_start = true;
    for (char ch : screen) {
        if (at_line_start && ch == c) ++n;
        at_line_start = ch == '\n';
    }
    return n;
}

class RealServerTest : public ::testing::TestWithParam<Daemon> {
  protected:
    void SetUp() override {
        const Daemon &d = GetParam();
        if (!have_program("tmux")) GTEST_SKIP() << "tmux is not installed";
        if (access(d.program, X_OK) != 0) GTEST_SKIP() << d.program << " is not installed";
        if (geteuid() != 0) GTEST_SKIP() << "the test user and the daemons' logins need root";
        ASSERT_TRUE(user.made()) << "useradd/chpasswd failed";
    }

    // Runs shell commands in the session and waits for what they print.
    bool output_shows(const std::string &text, std::chrono::milliseconds limit = 15s) {
        return eventually([&] { return scratch.read("out.bin").find(text) != std::string::npos; },
                          limit);
    }

    // Typed again until its output shows: a program that ends (login, vi, a command cut by
    // Ctrl-C) may drop what was typed ahead.
    bool retyped_until_shown(const std::string &line, const std::string &text,
                             std::chrono::milliseconds limit = 15s) {
        return eventually(
            [&] {
                tmux.type_line(line);
                return output_shows(text, 1s);
            },
            limit);
    }

    Scratch scratch;
    qtest::TestUser user{"nlterm"};
    Tmux tmux;
};

TEST_P(RealServerTest, TerminalSizeFullScreenInterruptAndEveryByte) {
    const Daemon &d = GetParam();
    std::string daemon_program = d.program;
    if (*d.wrapper != '\0') {
        daemon_program = scratch.path("daemon.sh");
        scratch.write("daemon.sh", std::string("#!/bin/sh\nexec ") + d.wrapper + "\n");
        chmod(daemon_program.c_str(), 0755);
    }
    qtest::InetdDaemon daemon(daemon_program);
    const std::string service = (d.rlogin ? "login=" : "telnet=") + std::to_string(daemon.port());
    scratch.write("bytes", every_byte());
    chmod(scratch.dir().c_str(), 0755);
    chmod(scratch.path("bytes").c_str(), 0644);

    // nlterm's output also goes to out.bin through tee, so that bytes can be compared exactly.
    const std::string nlterm = tool_env(scratch, service) + quote(program("nlterm")) +
                               (d.rlogin ? " --rlogin -l " + user.name : " --telnet") +
                               " 127.0.0.1 | tee " + quote(scratch.path("out.bin"));
    ASSERT_TRUE(tmux.start("export TERM=screen; " + nlterm));
    if (!d.rlogin) {
        ASSERT_TRUE(output_shows("login: ", 20s)) << tmux.screen();
        tmux.type_line(user.name);
    }
    ASSERT_TRUE(output_shows("assword: ", 20s)) << tmux.screen();
    tmux.type_line(user.password);
    // The prompt as the shell prints it differs from the line typed to set it.
    ASSERT_TRUE(retyped_until_shown("PS1=R'EADY> '", "READY> ", 30s)) << tmux.screen();

    if (d.asks_terminal_type) {
        tmux.type_line("echo T=$TERM=");
        EXPECT_TRUE(output_shows("T=screen=")) << tmux.screen();
    }
    tmux.type_line("stty size | sed s/^/S=/");
    EXPECT_TRUE(output_shows("S=30 100")) << tmux.screen();
    tmux.resize(120, 40);
    EXPECT_TRUE(eventually([&] {
        tmux.type_line("stty size | sed s/^/S=/");
        return output_shows("S=40 120", 1s);
    })) << tmux.screen();

    tmux.type_line("top -b -n 1 >/dev/null; echo TOP=$?");
    EXPECT_TRUE(output_shows("TOP=0")) << tmux.screen();

    // vi on an empty file: the first row, a '~' on every other row but the last, the status.
    tmux.type_line("clear; vi empty-file");
    EXPECT_TRUE(eventually([&] { return screen_lines_starting_with(tmux.screen(), '~') == 38; }))
        << tmux.screen();
    tmux.key("Escape");
    tmux.type_line(":q!");
    EXPECT_TRUE(retyped_until_shown("echo VI=done", "VI=done")) << tmux.screen();

    // Ctrl-C during a sleep: the shell is back long before the sleep would end, nothing stray.
    const size_t before_sleep = scratch.read("out.bin").size();
    tmux.type_line("sleep 5; echo SLEPT");
    ASSERT_TRUE(output_shows("sleep 5; echo SLEPT")) << tmux.screen();
    std::this_thread::sleep_for(300ms);  // for the sleep to start; the checks poll
    tmux.key("C-c");
    EXPECT_TRUE(retyped_until_shown("echo AFTER=INT", "AFTER=INT", 4s)) << tmux.screen();
    const std::string after_sleep = scratch.read("out.bin").substr(before_sleep);
    EXPECT_EQ(after_sleep.find("\nSLEPT"), std::string::npos) << after_sleep;
    EXPECT_EQ(after_sleep.find('\xf2'), std::string::npos) << "stray byte 0xF2";
    EXPECT_EQ(after_sleep.find('\0'), std::string::npos) << "stray NUL";

    if (!d.rlogin) {
        // The escape prompt's telnet commands: Interrupt Process cuts a sleep as Ctrl-C does.
        const size_t before_ip = scratch.read("out.bin").size();
        tmux.type_line("sleep 5; echo SLEPT");
        ASSERT_TRUE(output_shows("READY> sleep 5; echo SLEPT\r\n")) << tmux.screen();
        std::this_thread::sleep_for(300ms);
        tmux.key("C-]");
        tmux.type_line("send ip");
        EXPECT_TRUE(retyped_until_shown("echo AFTER=IP", "AFTER=IP", 4s)) << tmux.screen();
        EXPECT_EQ(scratch.read("out.bin").find("\nSLEPT", before_ip), std::string::npos);
        if (*d.ayt_answer != '\0') {
            tmux.key("C-]");
            tmux.type_line("send ayt");
            EXPECT_TRUE(output_shows(d.ayt_answer)) << tmux.screen();
        }
    }

    // The file in raw mode: between the two marks, exactly its bytes.
    tmux.type_line("stty raw -echo; printf %s @@B EGIN; cat " + quote(scratch.path("bytes")) +
                   "; printf %s @@E ND; stty sane");
    ASSERT_TRUE(output_shows("@@END")) << tmux.screen();
    const std::string out = scratch.read("out.bin");
    const size_t begin = out.rfind("@@BEGIN"), end = out.rfind("@@END");
    ASSERT_NE(begin, std::string::npos);
    ASSERT_LT(begin, end);
    const std::string got = out.substr(begin + 7, end - begin - 7);
    EXPECT_EQ(got, every_byte()) << "got " << got.size() << " bytes";

    tmux.key("C-]");
    tmux.type_line("quit");
    EXPECT_TRUE(tmux.shows("Connection closed.")) << tmux.screen();
}

INSTANTIATE_TEST_SUITE_P(
    Daemons, RealServerTest,
    ::testing::Values(Daemon{"inetutils_telnetd", "/usr/sbin/telnetd", "", false, "[Yes]", true},
                      Daemon{"busybox_telnetd", "/bin/busybox", "/bin/busybox telnetd -i", false,
                             "", false},
                      Daemon{"in_rlogind", "/usr/sbin/in.rlogind", "", true, "", true}),
    [](const auto &p) { return std::string(p.param.name); });

}  // namespace
