// Host lookups on the real stack, limited to names the machine itself holds (no resolver traffic).
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "qnetlib.h"
#include "support/library_fixture.h"
#include "support/loopback.h"
#include "support/ui_pty.h"
#include "support/private_mounts.h"

namespace {

const uint8_t LOOPBACK[4] = {127, 0, 0, 1};

bool is_loopback(const nl_hostent *entry) {
    return entry != nullptr && entry->h_addrtype == NL_AF_INET && entry->h_length == 4 &&
           entry->h_addr_list != nullptr && entry->h_addr_list[0] != nullptr &&
           entry->h_addr_list[1] == nullptr && std::memcmp(entry->h_addr_list[0], LOOPBACK, 4) == 0;
}

TEST(NamesLoopback, LocalhostResolves) {
    qtest::Library lib;
    int16_t err = 0;
    const nl_hostent *entry = NL_GETHOSTBYNAME("localhost", &err);
    EXPECT_TRUE(is_loopback(entry));
    EXPECT_EQ(err, 0);
}

TEST(NamesLoopback, AliasPointsAMadeUpNameAtLocalhost) {
    qtest::Library lib("[AliasList]\nqnetlib-test-box.invalid=localhost\n");
    int16_t err = 0;
    const nl_hostent *entry = NL_GETHOSTBYNAME("qnetlib-test-box.invalid", &err);
    ASSERT_TRUE(is_loopback(entry));
    EXPECT_STREQ(entry->h_name, "localhost");
    const auto lines = lib.trace_lines();
    EXPECT_NE(
        std::find(lines.begin(), lines.end(),
                  "GETHOSTBYNAME: gethostbyname succeeded host name qnetlib-test-box.invalid"),
        lines.end());
}

TEST(NamesLoopback, LoopbackAddressHasAName) {
    qtest::Library lib;
    int16_t err = 0;
    const nl_hostent *entry =
        NL_GETHOSTBYADDR(reinterpret_cast<const char *>(LOOPBACK), 4, NL_AF_INET, &err);
    ASSERT_NE(entry, nullptr);
    ASSERT_NE(entry->h_name, nullptr);
    EXPECT_GT(std::strlen(entry->h_name), 0u);
    EXPECT_TRUE(is_loopback(entry));
}

TEST(NamesLoopback, ShortNumericFormsFallBackToTheParser) {
    qtest::Library lib;
    int16_t err = 0;
    const nl_hostent *entry = NL_GETHOSTBYNAME("0x7f.1", &err);
    ASSERT_TRUE(is_loopback(entry));
    EXPECT_STREQ(entry->h_name, "0x7f.1");
    ASSERT_NE(entry->h_aliases, nullptr);
    EXPECT_STREQ(entry->h_aliases[0], "");
    EXPECT_EQ(entry->h_aliases[1], nullptr);

    // Numeric text beyond the parser's limits fails with the stack's own error number.
    EXPECT_EQ(NL_GETHOSTBYNAME("256.1", &err), nullptr);
    EXPECT_NE(err, 0);
}

// A name of 65 characters whose first 64 name a host of /etc/hosts (a private copy in a mount
// namespace of a child's own): no call resolves it as that host or connects there, directly or
// through an alias. The 64 characters themselves still resolve.
TEST(NamesLoopback, ANameOver64CharactersNeverReachesTheHostOfItsPrefix) {
    if (geteuid() != 0) GTEST_SKIP() << "a private /etc/hosts needs a mount namespace: root";
    const std::string prefix(64, 'p');
    const std::string name_65 = prefix + "q";
    qtest::Library lib("[AliasList]\nlonger=" + name_65 + "\n");
    lib.write_file("hosts", "127.0.0.1 localhost\n127.0.0.1 " + prefix + "\n");
    const std::string hosts = lib.path("hosts");
    // The child of its own keeps the mount namespace away from every other test.
    const std::string report = qtest::run_without_terminal([&]() -> std::string {
        if (std::string why = qtest::mount_private_hosts(hosts); !why.empty()) return why;
        uint16_t port = 0;
        const int listener = qtest::listen_on_loopback(8, port);
        const std::string ports = "0 " + std::to_string(port);
        const nl_open_request request{0, nullptr, ports.c_str()};
        // Nothing listens here: a connect attempt would give -3, not -2.
        const int16_t rexec_port = static_cast<int16_t>(qtest::closed_port());
        int16_t err = 0;
        std::string out = NL_GETHOSTBYNAME(prefix.c_str(), &err) != nullptr ? "prefix" : "none";
        for (const std::string &name : {name_65, std::string("longer")}) {
            err = 0;
            out += NL_GETHOSTBYNAME(name.c_str(), &err) != nullptr ? " found" : " refused";
            out += " " + std::to_string(err);
            out += " " + std::to_string(NL_OPENCOMS(name.c_str(), "u", 0, &request, 0, &err));
            char text[24];
            out +=
                " " + std::to_string(NL_REXEC(name.c_str(), rexec_port, "u", "p", "c", 1, text, 0));
        }
        pollfd p{listener, POLLIN, 0};
        out += poll(&p, 1, 100) == 0 ? ", no connection" : ", connected";
        return out;
    });
    EXPECT_EQ(report, "prefix refused 1001 -2 -2 refused 1001 -2 -2, no connection");
}

}  // namespace
