// Host lookups on the real stack, limited to names the machine itself holds (no resolver traffic).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "qnetlib.h"
#include "support/library_fixture.h"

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

}  // namespace
