// nlterm in tmux against real servers nobody here wrote (inetutils-telnetd, busybox telnetd,
// in.rlogind), started inetd style on loopback, logged in as a test user made for the test: the
// terminal type and size reach the shell, resizes follow, full-screen programs use the window,
// Ctrl-C leaves no stray byte, every byte value arrives as the server sent it; line mode shows
// each line once and never a password; a killed server is a lost session; and IPv6.
#include <gtest/gtest.h>

#include <fstream>

#include "support/sessions_servers.h"
#include "support/test_user.h"
#include "support/sessions_expect.h"
#include "tools/harness.h"

namespace {

using qtest::every_byte;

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
    const char *args;  // nlterm's options for every test of the daemon
};

void PrintTo(const Daemon &d, std::ostream *os) {
    *os << d.name;
}

size_t count(const std::string &text, const std::string &part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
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

    // The daemon as the inetd child runs it: through a script that notes its process id in
    // daemon.pid and then becomes the daemon (or its wrapper's command line).
    std::string daemon_program() {
        const Daemon &d = GetParam();
        const std::string command = *d.wrapper != '\0' ? d.wrapper : d.program;
        scratch.write("daemon.sh", "#!/bin/sh\necho $$ > " + scratch.path("daemon.pid") +
                                       "\nexec " + command + "\n");
        chmod(scratch.path("daemon.sh").c_str(), 0755);
        return scratch.path("daemon.sh");
    }

    // nlterm to the daemon's port, named on the command line with no services file, its output
    // also to out.bin through tee, so that bytes can be compared exactly.
    // With `status`, its exit status lands in the file rc.
    std::string nlterm(uint16_t port, const std::string &args = "", bool status = false) const {
        const Daemon &d = GetParam();
        const std::string target =
            d.rlogin ? "--rlogin -l " + user.name + " --port " + std::to_string(port) + " 127.0.0.1"
                     : "127.0.0.1 " + std::to_string(port);
        const std::string command =
            tool_env(scratch) + quote(program("nlterm")) + " " + d.args + " " + args + " " + target;
        return "export TERM=screen; " +
               (status ? "{ " + command + "; echo $? > " + quote(scratch.path("rc")) + "; }"
                       : command) +
               " | tee " + quote(scratch.path("out.bin"));
    }

    // The login, then a prompt of our own: READY>.
    void log_in() {
        if (!GetParam().rlogin) {
            ASSERT_TRUE(output_shows("login: ", 20s)) << tmux.screen();
            tmux.type_line(user.name);
        }
        ASSERT_TRUE(output_shows("assword: ", 20s)) << tmux.screen();
        tmux.type_line(user.password);
        // The prompt as the shell prints it differs from the line typed to set it.
        ASSERT_TRUE(retyped_until_shown("PS1=R'EADY> '", "READY> ", 30s)) << tmux.screen();
    }

    Scratch scratch;
    qtest::TestUser user{"nlterm"};
    Tmux tmux;
};

TEST_P(RealServerTest, TerminalSizeFullScreenInterruptAndEveryByte) {
    const Daemon &d = GetParam();
    qtest::InetdDaemon daemon(daemon_program());
    scratch.write("bytes", every_byte());
    chmod(scratch.dir().c_str(), 0755);
    chmod(scratch.path("bytes").c_str(), 0644);
    ASSERT_TRUE(tmux.start(nlterm(daemon.port())));
    log_in();
    if (HasFatalFailure()) return;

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

    // rlogin's own way out, at a line's start; telnet's at the escape prompt.
    if (d.rlogin) {
        tmux.type("~.");
    } else {
        tmux.key("C-]");
        tmux.type_line("quit");
    }
    EXPECT_TRUE(tmux.shows("Connection closed.")) << tmux.screen();
}

// Forced line mode against a server that echoes: each line shows once (the server's echo), the
// password not at all, and Ctrl-C interrupts the command at once, busybox telnetd included.
TEST_P(RealServerTest, LineModeShowsEachLineOnceAndInterrupts) {
    qtest::InetdDaemon daemon(daemon_program());
    ASSERT_TRUE(tmux.start(nlterm(daemon.port(), "--line")));
    log_in();
    if (HasFatalFailure()) return;

    tmux.type_line("echo ONCE-$((6*7))");
    ASSERT_TRUE(output_shows("ONCE-42")) << tmux.screen();
    EXPECT_TRUE(eventually([&] { return count(tmux.screen(), "ONCE-42") == 1; })) << tmux.screen();
    EXPECT_EQ(count(tmux.screen(), "echo ONCE-$((6*7))"), 1u) << tmux.screen();
    EXPECT_EQ(tmux.screen().find(user.password), std::string::npos) << tmux.screen();
    EXPECT_EQ(scratch.read("out.bin").find(user.password), std::string::npos);

    tmux.type_line("sleep 30; echo SLEPT");
    ASSERT_TRUE(output_shows("sleep 30; echo SLEPT")) << tmux.screen();
    std::this_thread::sleep_for(300ms);  // for the sleep to start
    const size_t prompts = count(scratch.read("out.bin"), "READY> ");
    tmux.key("C-c");
    EXPECT_TRUE(eventually([&] { return count(scratch.read("out.bin"), "READY> ") > prompts; }, 1s))
        << tmux.screen();
    tmux.key("C-]");
    tmux.type_line("quit");
    EXPECT_TRUE(tmux.shows("Connection closed.")) << tmux.screen();
    EXPECT_EQ(scratch.read("out.bin").find("\nSLEPT"), std::string::npos);
}

// A server killed mid-session with the user's keys unread: the kernel resets the connection,
// and nlterm ends with status 1, saying so, where a logout ends with 0.
TEST_P(RealServerTest, KilledServerIsALostSession) {
    qtest::InetdDaemon daemon(daemon_program());
    ASSERT_TRUE(tmux.start(nlterm(daemon.port(), "", true)));
    log_in();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(file_exists(scratch.path("daemon.pid")));
    const pid_t pid = std::stoi(scratch.read("daemon.pid"));
    // The daemon began a session of its own: its process group is the daemon and its helpers.
    kill(-pid, SIGSTOP);
    tmux.type("unread");
    const std::string queued =
        "ss -tnH state established '( sport = :" + std::to_string(daemon.port()) +
        " )' | awk '$1 > 0' | grep -c .";
    EXPECT_TRUE(eventually([&] { return run(scratch, queued).out == "1\n"; }))
        << "the keys are not queued at the server";
    kill(-pid, SIGKILL);
    ASSERT_TRUE(eventually([&] { return file_exists(scratch.path("rc")); })) << tmux.screen();
    EXPECT_EQ(scratch.read("rc"), "1\n") << tmux.screen();
    EXPECT_TRUE(tmux.shows("nlterm: the connection to 127.0.0.1 was lost: ")) << tmux.screen();
}

INSTANTIATE_TEST_SUITE_P(
    Daemons, RealServerTest,
    // inetutils-telnetd asks for BINARY: with -8 the session's data is 8-bit both ways, and a
    // key's CR goes without the NUL that would reach the shell as data.
    ::testing::Values(
        Daemon{"inetutils_telnetd", "/usr/sbin/telnetd", "", false, "[Yes]", true, ""},
        Daemon{"inetutils_telnetd_binary", "/usr/sbin/telnetd", "", false, "[Yes]", true, "-8"},
        Daemon{"busybox_telnetd", "/bin/busybox", "/bin/busybox telnetd -i", false, "", false, ""},
        Daemon{"in_rlogind", "/usr/sbin/in.rlogind", "", true, "", true, ""}),
    [](const auto &p) { return std::string(p.param.name); });

// A real rlogin server trusts reserved ports only: run by an ordinary user, nlterm says so in
// one line and points to telnet.
TEST(RealServerRlogin, OrdinaryUserIsToldOfTheReservedPort) {
    const char *rlogind = "/usr/sbin/in.rlogind";
    if (access(rlogind, X_OK) != 0) GTEST_SKIP() << rlogind << " is not installed";
    if (geteuid() != 0) GTEST_SKIP() << "the test user needs root to be made";
    qtest::TestUser user{"nlterm"};
    ASSERT_TRUE(user.made()) << "useradd/chpasswd failed";
    Scratch scratch;
    scratch.write("TALVIX.INI", "[TALVIX]\r\nDebugMask=0\r\n");
    chmod(scratch.dir().c_str(), 0755);
    qtest::InetdDaemon daemon(rlogind);
    const Result r = run(scratch, "setsid runuser -u " + user.name + " -- " + tool_env(scratch) +
                                      quote(program("nlterm")) + " --rlogin 127.0.0.1 " +
                                      std::to_string(daemon.port()));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err,
              "nlterm: rlogin needs a reserved port, which only root or CAP_NET_BIND_SERVICE may "
              "bind; try telnet: nlterm 127.0.0.1\n");
}

// [::1]:PORT: a login over IPv6 to inetutils-telnetd listening on the IPv6 loopback only.
TEST(RealServerIpv6, LogsInOverIpv6) {
    const char *telnetd = "/usr/sbin/telnetd";
    if (!have_program("tmux")) GTEST_SKIP() << "tmux is not installed";
    if (access(telnetd, X_OK) != 0) GTEST_SKIP() << telnetd << " is not installed";
    if (geteuid() != 0) GTEST_SKIP() << "the test user and the daemon's login need root";
    qtest::TestUser user{"nlterm"};
    ASSERT_TRUE(user.made()) << "useradd/chpasswd failed";
    Scratch scratch;
    Tmux tmux;
    qtest::InetdDaemon daemon(telnetd, qtest::Loopback::ipv6);
    ASSERT_NE(daemon.port(), 0);
    ASSERT_TRUE(tmux.start("export TERM=screen; " + tool_env(scratch) + quote(program("nlterm")) +
                           " '[::1]:" + std::to_string(daemon.port()) + "'"));
    // The pane's capture drops the blanks that end a line.
    ASSERT_TRUE(tmux.shows("login:", 20s)) << tmux.screen();
    tmux.type_line(user.name);
    ASSERT_TRUE(tmux.shows("assword:", 20s)) << tmux.screen();
    tmux.type_line(user.password);
    EXPECT_TRUE(eventually(
        [&] {
            tmux.type_line("echo V6=$((6*7))");
            return tmux.shows("V6=42", 1s);
        },
        30s))
        << tmux.screen();
    tmux.key("C-]");
    tmux.type_line("quit");
    EXPECT_TRUE(tmux.shows("Connection closed.")) << tmux.screen();
}

}  // namespace
