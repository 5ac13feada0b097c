// 8-bit data with and without NL_OPT_BINARY: a file of every byte value from inetutils-telnetd,
// started inetd style on loopback, through its pty in raw mode; and from a test server that
// agrees to BINARY both ways and sends the file raw, as busybox telnetd sends everything.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "qnetlib.h"
#include "support/library_fixture.h"
#include "support/sessions_servers.h"
#include "support/test_user.h"

namespace {

using namespace std::string_literals;
using Clock = std::chrono::steady_clock;

// 1 MiB of random bytes, every value among them, with lone CRs, CR NULs, CR LFs and 255s laid in
// every 997 bytes; fixed, so that a failure replays.
std::string binary_file() {
    const std::string marks[] = {"\r\0"s,     "\r"s,     "\r\n"s, "\xff"s,
                                 "\xff\xff"s, "\r\0\0"s, "\r\r"s, "\xff\0"s};
    std::mt19937 random(856);
    std::string file(1 << 20, '\0');
    for (char &b : file)
        b = static_cast<char>(random() & 0xFF);
    for (size_t at = 0, n = 0; at + 4 < file.size(); at += 997, ++n) {
        const std::string &mark = marks[n % std::size(marks)];
        file.replace(at, mark.size(), mark);
    }
    return file;
}

// What the session delivers of raw bytes without BINARY: a CR NUL loses its NUL, as the protocol
// wants of a client.
std::string without_cr_nul(const std::string &bytes) {
    std::string out;
    bool after_cr = false;
    for (char b : bytes) {
        if (b == '\0' && after_cr) {
            after_cr = false;
            continue;
        }
        after_cr = b == '\r';
        out += b;
    }
    return out;
}

// Reads the session until `size` bytes have arrived after `start`, or the peer closes, or the
// time runs out; returns those bytes (what arrived of them).
std::string read_after(int16_t s, const std::string &start, size_t size, int timeout_ms) {
    std::string out;
    size_t from = std::string::npos;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (Clock::now() < deadline) {
        if (from == std::string::npos) from = out.find(start);
        if (from != std::string::npos && out.size() - from - start.size() >= size) break;
        nl_fd_set readable{};
        readable.fds_bits[s / 16] = static_cast<uint16_t>(1u << (s % 16));
        nl_timeval tick{0, 100000};
        int16_t err = 0;
        if (NL_SELECT(static_cast<int16_t>(s + 1), &readable, nullptr, nullptr, &tick, &err) <= 0)
            continue;
        char buffer[16384];
        const int16_t got = NL_READSOCKET(s, buffer, sizeof buffer, &err);
        if (got > 0) {
            out.append(buffer, static_cast<size_t>(got));
        } else if (got == 0 || err != NL_EWOULDBLOCK) {
            break;
        }
    }
    if (from == std::string::npos) return "";
    return out.substr(from + start.size(), size);
}

// The answers the session sent for BINARY, told from the trace: "0xfb" for WILL, and so on.
std::string binary_answers(const std::string &trace) {
    std::string out;
    const std::string mark = "telnet_reply: sent answer 0x";
    for (size_t at = trace.find(mark); at != std::string::npos; at = trace.find(mark, at + 1)) {
        if (trace.compare(at + mark.size() + 2, 11, " to cmd 0x0") == 0 &&
            trace[at + mark.size() + 13] == '\r') {
            out += trace.substr(at + mark.size() - 2, 4) + " ";
        }
    }
    return out;
}

class SessionsBinary : public ::testing::Test {
  protected:
    SessionsBinary() : file(binary_file()) {
        lib.write_file("TERM.INI", "[telnet]\nNetworkService=2\n");
    }

    int16_t open_session(uint16_t port) {
        ports.reset();  // the lookups it answers are the process's: one at a time
        ports = std::make_unique<qtest::ServicePorts>(
            std::map<std::string, uint16_t>{{"telnet", port}});
        nl_open_request request{0, "TERM.INI", "telnet"};
        int16_t err = 0;
        return NL_OPENCOMS("127.0.0.1", "", 0, &request, 0, &err);
    }

    qtest::Library lib;
    const std::string file;
    std::unique_ptr<qtest::ServicePorts> ports;
};

// inetutils-telnetd asks DO BINARY, and agrees to the session's DO BINARY until its pty turns
// cooked at the login; it sends a bare CR as CR NUL while its own data is not binary. The file
// arrives byte for byte either way; with the option the session agreed to BINARY, without it
// refused as it always did.
class SessionsBinaryTelnetd : public SessionsBinary {
  protected:
    void SetUp() override {
        telnetd = qtest::InetdDaemon::find({"/usr/sbin/telnetd", "/usr/sbin/in.telnetd"});
        if (telnetd.empty()) GTEST_SKIP() << "no telnetd (Debian package inetutils-telnetd)";
        if (geteuid() != 0) GTEST_SKIP() << "the test user and telnetd's login need root";
        char dir_template[] = "/tmp/qnetlib-binary-XXXXXX";
        ASSERT_NE(mkdtemp(dir_template), nullptr);
        dir = dir_template;
        chmod(dir.c_str(), 0755);
        std::ofstream(dir + "/every-byte", std::ios::binary) << file;
        chmod((dir + "/every-byte").c_str(), 0644);
    }
    void TearDown() override {
        if (!dir.empty()) std::system(("rm -rf " + dir).c_str());
    }

    // Logs in and has the shell send the file through its pty in raw mode: the bytes after the
    // start marker, and the mode the session ended in.
    std::string cat_the_file(int16_t &mode) {
        qtest::TestUser user("qnbin");
        EXPECT_TRUE(user.made()) << "useradd/chpasswd failed";
        qtest::InetdDaemon daemon(telnetd);
        const int16_t s = open_session(daemon.port());
        EXPECT_GE(s, 0) << lib.trace_raw();
        if (s < 0) return "";
        int16_t err = 0;
        auto type = [&](const std::string &line) {
            const std::string typed = line + "\r";
            NL_WRITESOCKET(s, typed.c_str(), static_cast<int16_t>(typed.size()), &err);
        };
        EXPECT_NE(qtest::read_session(s, "login: ", 20000).find("login: "), std::string::npos);
        type(user.name);
        EXPECT_NE(qtest::read_session(s, "Password: ", 20000).find("Password: "),
                  std::string::npos);
        type(user.password);
        EXPECT_NE(qtest::read_session(s, "$ ", 20000).find("$ "), std::string::npos);
        // The markers are split in the command so that its echo cannot match them.
        type("stty raw -echo; echo ST''ART; cat " + dir + "/every-byte; echo E''ND");
        std::string data = read_after(s, "START\n", file.size() + 4, 60000);
        mode = NL_GETSESSIONMODE(s, &err);
        NL_CLOSESOCKET(s, &err);
        return data;
    }

    std::string telnetd, dir;
};

TEST_F(SessionsBinaryTelnetd, EveryByteOfAFileArrivesWithTheOption) {
    int16_t err = 0;
    ASSERT_EQ(NL_SETSESSIONOPTION(NL_OPT_BINARY, 1, &err), 0);
    int16_t mode = 0;
    const std::string data = cat_the_file(mode);
    ASSERT_EQ(data.size(), file.size() + 4);
    EXPECT_TRUE(data.compare(0, file.size(), file) == 0);
    EXPECT_EQ(data.substr(file.size()), "END\n");
    EXPECT_EQ(mode & (NL_MODE_BINARY_IN | NL_MODE_BINARY_OUT), NL_MODE_BINARY_OUT);
    // WILL to its DO, the ask for its own, and DONT to its WONT at the login.
    EXPECT_EQ(binary_answers(lib.trace_raw()), "0xfb 0xfd 0xfe ");
}

TEST_F(SessionsBinaryTelnetd, WithoutTheOptionBinaryIsRefusedAsBefore) {
    int16_t mode = 0;
    const std::string data = cat_the_file(mode);
    ASSERT_EQ(data.size(), file.size() + 4);
    EXPECT_TRUE(data.compare(0, file.size(), file) == 0);
    EXPECT_EQ(mode & (NL_MODE_BINARY_IN | NL_MODE_BINARY_OUT), 0);
    EXPECT_EQ(binary_answers(lib.trace_raw()), "0xfc ");
}

// A server that asks DO ECHO, agrees to BINARY both ways when asked, and then sends the file raw
// with each 255 doubled. With the option every byte arrives; without it each CR NUL of the file
// loses its NUL.
TEST_F(SessionsBinary, ARawFileArrivesWholeOnlyWithTheOption) {
    const std::string do_echo_answers = "\xff\xfc\x01\xff\xfd\x01"s;
    const std::string asks = "\xff\xfb\x00\xff\xfd\x00"s;
    for (bool with_option : {true, false}) {
        SCOPED_TRACE(with_option ? "with the option" : "without it");
        int16_t err = 0;
        ASSERT_EQ(NL_SETSESSIONOPTION(NL_OPT_BINARY, with_option ? 1 : 0, &err), 0);
        std::string doubled;
        for (char b : file)
            doubled.append(b == '\xff' ? 2 : 1, b);
        std::string answers;
        qtest::LoopbackServer server([&](qtest::ServerConnection &c) {
            c.send("\xff\xfd\x01");
            answers = c.read_bytes(do_echo_answers.size() + (with_option ? asks.size() : 0));
            c.send(asks + doubled + "END");
            c.wait_closed();
        });
        const int16_t s = open_session(server.port());
        ASSERT_GE(s, 0) << lib.trace_raw();
        const std::string want = with_option ? file : without_cr_nul(file);
        const std::string data = read_after(s, "", want.size() + 3, 20000);
        EXPECT_EQ(data.size(), want.size() + 3);
        EXPECT_TRUE(data == want + "END");
        EXPECT_EQ(answers, do_echo_answers + (with_option ? asks : ""));
        const int16_t both = NL_MODE_BINARY_IN | NL_MODE_BINARY_OUT;
        EXPECT_EQ(NL_GETSESSIONMODE(s, &err) & both, with_option ? both : 0);
        NL_CLOSESOCKET(s, &err);
        server.join();
    }
}

}  // namespace
