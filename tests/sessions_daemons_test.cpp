// Sessions against the system's real telnet and rlogin daemons, started inetd style on loopback
// (Debian packages inetutils-telnetd and rsh-redone-server); skipped where they are absent.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "qnetlib.h"
#include "sockets/slots.h"
#include "support/library_fixture.h"
#include "support/sessions_servers.h"
#include "support/test_user.h"

namespace {

using qtest::InetdDaemon;
using qtest::read_session;
using qtest::ServicePorts;

class SessionsDaemons : public ::testing::Test {
  protected:
    SessionsDaemons() {
        lib.write_file("TERM.INI", "[rlogin]\nNetworkService=1\n[telnet]\nNetworkService=2\n");
    }

    int16_t open_profile(const char *section, const char *user) {
        nl_open_request request{0, "TERM.INI", section};
        return NL_OPENCOMS("127.0.0.1", user, 0, &request, 0, &err);
    }

    qtest::Library lib;
    int16_t err = 0;
};

TEST_F(SessionsDaemons, TelnetdLoginPromptArrivesWithoutTelnetCommands) {
    std::string path = InetdDaemon::find({"/usr/sbin/telnetd", "/usr/sbin/in.telnetd"});
    if (path.empty()) GTEST_SKIP() << "no telnetd installed (Debian package inetutils-telnetd)";
    if (geteuid() != 0) GTEST_SKIP() << "telnetd runs login as root only: run as root";
    InetdDaemon daemon(path);
    ServicePorts ports({{"telnet", daemon.port()}});
    int16_t s = open_profile("telnet", "alice");
    ASSERT_GE(s, 0);
    std::string data = read_session(s, "login: ", 20000);
    EXPECT_NE(data.find("login: "), std::string::npos) << data;
    EXPECT_EQ(data.find('\xff'), std::string::npos) << data;
    NL_CLOSESOCKET(s, &err);
}

// A console server's line or a MUD sits on a port of its own: the section's Port key reaches it
// with no entry for it in any services file.
TEST_F(SessionsDaemons, TelnetdOnAFreePortIsReachedThroughThePortKey) {
    std::string path = InetdDaemon::find({"/usr/sbin/telnetd", "/usr/sbin/in.telnetd"});
    if (path.empty()) GTEST_SKIP() << "no telnetd installed (Debian package inetutils-telnetd)";
    if (geteuid() != 0) GTEST_SKIP() << "telnetd runs login as root only: run as root";
    InetdDaemon daemon(path);
    lib.write_file("PORT.INI",
                   "[console]\nNetworkService=2\nPort=" + std::to_string(daemon.port()) + "\n");
    nl_open_request request{0, "PORT.INI", "console"};
    int16_t s = NL_OPENCOMS("127.0.0.1", "alice", 0, &request, 0, &err);
    ASSERT_GE(s, 0) << lib.trace_raw();
    std::string data = read_session(s, "login: ", 20000);
    EXPECT_NE(data.find("login: "), std::string::npos) << data;
    NL_CLOSESOCKET(s, &err);
}

// in.rlogind trusts only reserved client ports, which only root may bind; its PAM stack then
// asks for the password of the user named in the login record.
TEST_F(SessionsDaemons, RlogindAcceptsAndPromptsForThePassword) {
    std::string path = InetdDaemon::find({"/usr/sbin/in.rlogind"});
    if (path.empty()) GTEST_SKIP() << "no in.rlogind installed (Debian package rsh-redone-server)";
    if (geteuid() != 0)
        GTEST_SKIP() << "in.rlogind refuses clients without a reserved port: run as root";
    InetdDaemon daemon(path);
    ServicePorts ports({{"login", daemon.port()}});
    int16_t s = open_profile("rlogin", "nobody");
    ASSERT_GE(s, 0) << lib.trace_raw();
    EXPECT_EQ(slot_table[s].service, 1);
    std::string data = read_session(s, "Password: ", 20000);
    EXPECT_NE(data.find("Password: "), std::string::npos) << data;
    NL_CLOSESOCKET(s, &err);
}

// With a terminal set, the logged-in shell sees the type and the size, and a resize; in.rlogind
// asks for the size with its urgent byte once the login is through.
TEST_F(SessionsDaemons, RlogindShellSeesTheTerminalAndItsResize) {
    std::string path = InetdDaemon::find({"/usr/sbin/in.rlogind"});
    if (path.empty()) GTEST_SKIP() << "no in.rlogind installed (Debian package rsh-redone-server)";
    if (geteuid() != 0)
        GTEST_SKIP() << "in.rlogind refuses clients without a reserved port: run as root";
    qtest::TestUser user("qnrlogin");
    ASSERT_TRUE(user.made()) << "useradd/chpasswd failed";
    ASSERT_EQ(NL_SETTERMINAL("xterm-256color", 120, 40, &err), 0);
    InetdDaemon daemon(path);
    ServicePorts ports({{"login", daemon.port()}});
    int16_t s = open_profile("rlogin", user.name.c_str());
    ASSERT_GE(s, 0) << lib.trace_raw();
    ASSERT_NE(read_session(s, "Password: ", 20000).find("Password: "), std::string::npos);
    std::string password = user.password + "\r";
    NL_WRITESOCKET(s, password.c_str(), static_cast<int16_t>(password.size()), &err);
    // The markers are split in the command so that its echo cannot match them.
    auto run = [&](const std::string &command) {
        std::string line = command + "; echo E''ND\r";
        NL_WRITESOCKET(s, line.c_str(), static_cast<int16_t>(line.size()), &err);
        return read_session(s, "END", 20000);
    };
    std::string first = run("echo T''ERM=$TERM; stty size");
    EXPECT_NE(first.find("TERM=xterm-256color"), std::string::npos) << first;
    EXPECT_NE(first.find("40 120"), std::string::npos) << first << lib.trace_raw();
    ASSERT_EQ(NL_SETWINDOWSIZE(s, 90, 33, &err), 0);
    std::string second = run("stty size");
    EXPECT_NE(second.find("33 90"), std::string::npos) << second;
    NL_CLOSESOCKET(s, &err);
}

}  // namespace
