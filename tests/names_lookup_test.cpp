// Host lookups on the scripted stack: aliases, the copied entry, the numeric fallback, failures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame/settings.h"
#include "names/names.h"
#include "support/library_fixture.h"
#include "support/scripted_stack.h"

namespace {

using Lines = std::vector<std::string>;

std::vector<std::string> aliases_of(const nl_hostent *entry) {
    std::vector<std::string> out;
    if (entry->h_aliases == nullptr) return out;
    for (char **p = entry->h_aliases; *p != nullptr; ++p)
        out.emplace_back(*p);
    return out;
}

std::vector<uint8_t> address_of(const nl_hostent *entry) {
    const auto *bytes = reinterpret_cast<const uint8_t *>(entry->h_addr_list[0]);
    return {bytes, bytes + 4};
}

class NamesLookup : public ::testing::Test {
  protected:
    NamesLookup() { lib.clear_trace(); }

    qtest::Library lib{"[AliasList]\nMyHost=realhost\nbox=10.9.9.9\n"};
    qtest::ScriptedStack stack;
    int16_t err = -7;  // a value no call should leave behind by accident
};

TEST_F(NamesLookup, AliasIsGivenToTheStackAndTheTraceNamesTheCaller) {
    stack.add_host("realhost", {10, 1, 2, 3});
    stack.add_host("plain", {10, 4, 5, 6});

    // Keys match without regard to case.
    const nl_hostent *entry = NL_GETHOSTBYNAME("myhost", &err);
    ASSERT_NE(entry, nullptr);
    EXPECT_STREQ(entry->h_name, "realhost");
    EXPECT_EQ(address_of(entry), (std::vector<uint8_t>{10, 1, 2, 3}));

    ASSERT_NE(NL_GETHOSTBYNAME("plain", &err), nullptr);
    EXPECT_EQ(err, -7);
    EXPECT_EQ(lib.trace_lines(), (Lines{
                                     "name=myhost alias=realhost",
                                     "GETHOSTBYNAME: gethostbyname succeeded host name myhost",
                                     "name=plain alias=plain",
                                     "GETHOSTBYNAME: gethostbyname succeeded host name plain",
                                 }));
}

TEST_F(NamesLookup, NumericTextTheStackRefusesIsParsed) {
    const nl_hostent *entry = NL_GETHOSTBYNAME("10.1.2.3", &err);
    ASSERT_NE(entry, nullptr);
    EXPECT_STREQ(entry->h_name, "10.1.2.3");
    EXPECT_EQ(aliases_of(entry), (std::vector<std::string>{""}));
    EXPECT_EQ(entry->h_addrtype, 2);
    EXPECT_EQ(entry->h_length, 4);
    EXPECT_EQ(address_of(entry), (std::vector<uint8_t>{0x0A, 0x01, 0x02, 0x03}));
    EXPECT_EQ(entry->h_addr_list[1], nullptr);
    EXPECT_EQ(err, -7);
    EXPECT_EQ(lib.trace_lines(), (Lines{
                                     "name=10.1.2.3 alias=10.1.2.3",
                                     "GETHOSTBYNAME: Resolved 10.1.2.3 to 302010A",
                                 }));
}

TEST_F(NamesLookup, EntryKeepsTheFirstFourAliasesThenAParsedOneHasOnlyTheEmptyOne) {
    stack.add_host("many", {192, 168, 1, 9}, {"a0", "a1", "a2", "a3", "a4", "a5"});

    const nl_hostent *first = NL_GETHOSTBYNAME("many", &err);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(aliases_of(first), (std::vector<std::string>{"a0", "a1", "a2", "a3"}));
    EXPECT_EQ(lib.trace_lines(), (Lines{
                                     "name=many alias=many",
                                     "Alias 0 = a0",
                                     "Alias 1 = a1",
                                     "Alias 2 = a2",
                                     "Alias 3 = a3",
                                     "GETHOSTBYNAME: gethostbyname succeeded host name many",
                                 }));

    // The same record is handed out again, now holding the parsed address alone.
    const nl_hostent *second = NL_GETHOSTBYNAME("127.1", &err);
    EXPECT_EQ(second, first);
    EXPECT_STREQ(second->h_name, "127.1");
    EXPECT_EQ(aliases_of(second), (std::vector<std::string>{""}));
    EXPECT_EQ(address_of(second), (std::vector<uint8_t>{127, 0, 0, 1}));
}

TEST_F(NamesLookup, EntryWithoutAnAliasListHasAnEmptyOne) {
    stack.add_host("many", {192, 168, 1, 9}, {"a0", "a1"});
    stack.add_host_without_aliases("bare", {192, 168, 1, 10});
    ASSERT_NE(NL_GETHOSTBYNAME("many", &err), nullptr);

    const nl_hostent *entry = NL_GETHOSTBYNAME("bare", &err);
    ASSERT_NE(entry, nullptr);
    ASSERT_NE(entry->h_aliases, nullptr);
    EXPECT_EQ(entry->h_aliases[0], nullptr);
    EXPECT_EQ(address_of(entry), (std::vector<uint8_t>{192, 168, 1, 10}));
}

TEST_F(NamesLookup, FailuresStoreTheStackErrorAndKeepTheLastEntry) {
    stack.add_host("known", {10, 0, 0, 7});
    const nl_hostent *entry = NL_GETHOSTBYNAME("known", &err);
    ASSERT_NE(entry, nullptr);
    lib.clear_trace();

    // Not known and not numeric; all ones is the parser's failure; an alias that is numeric
    // text is only ever given to the stack, the fallback parses the caller's own text.
    for (const char *name : {"nosuch", "255.255.255.255", "box"}) {
        err = -7;
        EXPECT_EQ(NL_GETHOSTBYNAME(name, &err), nullptr) << name;
        EXPECT_EQ(err, NL_HOST_NOT_FOUND) << name;
    }
    const char unknown[4] = {10, 1, 2, 3};
    err = -7;
    EXPECT_EQ(NL_GETHOSTBYADDR(unknown, 4, NL_AF_INET, &err), nullptr);
    EXPECT_EQ(err, NL_HOST_NOT_FOUND);

    EXPECT_STREQ(entry->h_name, "known");
    EXPECT_EQ(address_of(entry), (std::vector<uint8_t>{10, 0, 0, 7}));
    EXPECT_EQ(lib.trace_lines(),
              (Lines{
                  "name=nosuch alias=nosuch",
                  "GETHOSTBYNAME: gethostbyname failed host name nosuch error 1001",
                  "name=255.255.255.255 alias=255.255.255.255",
                  "GETHOSTBYNAME: gethostbyname failed host name 255.255.255.255 error 1001",
                  "name=box alias=10.9.9.9",
                  "GETHOSTBYNAME: gethostbyname failed host name box error 1001",
                  "GETHOSTBYADDR: gethostbyaddr failed addr 302010a error 1001",
              }));
}

TEST_F(NamesLookup, AddressLookupNeverConsultsTheAliasList) {
    // realhost's own name is no key, but MyHost is: neither may be mapped on this path.
    stack.add_host("MyHost", {10, 1, 2, 3}, {"realhost"});
    const char address[4] = {10, 1, 2, 3};

    const nl_hostent *entry = NL_GETHOSTBYADDR(address, 4, NL_AF_INET, &err);
    ASSERT_NE(entry, nullptr);
    EXPECT_STREQ(entry->h_name, "MyHost");
    EXPECT_EQ(aliases_of(entry), (std::vector<std::string>{"realhost"}));
    EXPECT_EQ(address_of(entry), (std::vector<uint8_t>{10, 1, 2, 3}));
    EXPECT_EQ(err, -7);
    EXPECT_EQ(lib.trace_lines(), (Lines{
                                     "Alias 0 = realhost",
                                     "GETHOSTBYADDR: gethostbyaddr succeeded addr 302010a",
                                 }));
}

TEST_F(NamesLookup, TextLongerThanItsBufferIsCutTo64) {
    const std::string long_name(80, 'n');
    const std::string long_alias(70, 'a');
    stack.add_host(long_name, {10, 0, 0, 1}, {long_alias});
    stack.add_host(long_name.substr(0, 64), {10, 0, 0, 2});
    const char address[4] = {10, 0, 0, 1};
    const nl_hostent *entry = NL_GETHOSTBYADDR(address, 4, NL_AF_INET, &err);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(std::string(entry->h_name), long_name.substr(0, 64));
    EXPECT_EQ(aliases_of(entry), (std::vector<std::string>{long_alias.substr(0, 64)}));

    // A caller's long name reaches the stack as its first 64 characters.
    entry = NL_GETHOSTBYNAME(long_name.c_str(), &err);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(address_of(entry), (std::vector<uint8_t>{10, 0, 0, 2}));

    // On the numeric path the caller's own text is the name.
    const std::string numeric = "10.1.2.3  " + std::string(70, 'x');
    entry = NL_GETHOSTBYNAME(numeric.c_str(), &err);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(std::string(entry->h_name), numeric.substr(0, 64));
    EXPECT_EQ(address_of(entry), (std::vector<uint8_t>{10, 1, 2, 3}));
}

TEST_F(NamesLookup, AddressOfAnotherLengthFillsTheFourByteBuffer) {
    stack.add_host("wide", {1, 2, 3, 4, 5, 6, 7, 8}, {}, 8);
    stack.add_host("short", {9, 8}, {}, 2);

    const nl_hostent *entry = NL_GETHOSTBYNAME("wide", &err);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->h_length, 4);
    EXPECT_EQ(address_of(entry), (std::vector<uint8_t>{1, 2, 3, 4}));

    entry = NL_GETHOSTBYNAME("short", &err);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->h_length, 4);
    EXPECT_EQ(address_of(entry), (std::vector<uint8_t>{9, 8, 0, 0}));
}

TEST_F(NamesLookup, RowsThatWillNotLoadLeaveTheNameUnmapped) {
    stack.add_host("MyHost", {10, 0, 0, 2});
    const uint16_t instance = library_instance;
    library_instance = 0;  // no module: every string load fails
    const nl_hostent *entry = NL_GETHOSTBYNAME("MyHost", &err);
    library_instance = instance;

    ASSERT_NE(entry, nullptr);
    EXPECT_STREQ(entry->h_name, "MyHost");
    EXPECT_EQ(lib.trace_lines(), (Lines{
                                     "Failed inifile",
                                     "Failed alias section",
                                     "name=MyHost alias=MyHost",
                                     "GETHOSTBYNAME: gethostbyname succeeded host name MyHost",
                                 }));
}

TEST_F(NamesLookup, RestartEmptiesTheHostEntry) {
    ASSERT_NE(NL_GETHOSTBYNAME("10.1.2.3", &err), nullptr);
    lib.restart();
    const nl_hostent *entry = static_host_entry();
    EXPECT_EQ(entry->h_name, nullptr);
    EXPECT_EQ(entry->h_aliases, nullptr);
    EXPECT_EQ(entry->h_addr_list, nullptr);
    EXPECT_EQ(entry->h_length, 0);
}

TEST_F(NamesLookup, HostNameWithoutTheLocalhostKeyFails) {
    char buffer[65] = "stale";
    EXPECT_EQ(NL_GETHOSTNAME(buffer, sizeof buffer, &err), -1);
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(err, -7);
    EXPECT_EQ(stack.count("gethostname"), 0);
    EXPECT_EQ(lib.trace_lines(), (Lines{"nl_gethostname: local name="}));
}

TEST(NamesHostName, LocalhostKeyNamesTheLocalHost) {
    qtest::Library lib("[AliasList]\nLOCALHOST=workstation7\n");
    qtest::ScriptedStack stack;
    lib.clear_trace();
    char buffer[65] = {};
    int16_t err = -7;
    EXPECT_EQ(NL_GETHOSTNAME(buffer, sizeof buffer, &err), 0);
    EXPECT_STREQ(buffer, "workstation7");
    EXPECT_EQ(err, -7);
    EXPECT_EQ(stack.count("gethostname"), 0);
    EXPECT_EQ(lib.trace_lines(), (Lines{"nl_gethostname: local name=workstation7"}));

    // A small buffer gets what fits.
    char small[5] = {};
    EXPECT_EQ(NL_GETHOSTNAME(small, sizeof small, &err), 0);
    EXPECT_STREQ(small, "work");

    // The key is an alias like any other: a lookup of "localhost" looks up its value.
    stack.add_host("workstation7", {10, 0, 0, 7});
    const nl_hostent *entry = NL_GETHOSTBYNAME("localhost", &err);
    ASSERT_NE(entry, nullptr);
    EXPECT_STREQ(entry->h_name, "workstation7");
    EXPECT_EQ(address_of(entry), (std::vector<uint8_t>{10, 0, 0, 7}));
}

}  // namespace
