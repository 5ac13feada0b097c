// Host lookups on the scripted stack: aliases, the copied entry, the numeric fallback, failures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame/settings.h"
#include "names/names.h"
#include "sockets/slots.h"
#include "support/library_fixture.h"
#include "support/scripted_stack.h"

namespace {

using namespace std::string_literals;
using Lines = std::vector<std::string>;

// An entry with no alias list and one whose list is empty both come back as an empty vector, so a
// test that must tell them apart has to check h_aliases itself.
std::vector<std::string> aliases_of(const nl_hostent *entry) {
    std::vector<std::string> out;
    if (entry->h_aliases == nullptr) return out;
    for (char **p = entry->h_aliases; *p != nullptr; ++p)
        out.emplace_back(*p);
    return out;
}

// Copies exactly four bytes of the first address, whatever h_length says. The entry must have a
// first address, so call it after the entry has been checked for null.
std::vector<uint8_t> address_of(const nl_hostent *entry) {
    const auto *bytes = reinterpret_cast<const uint8_t *>(entry->h_addr_list[0]);
    // Two pointers in the braces select the vector's range constructor, giving four elements
    // rather than two.
    return {bytes, bytes + 4};
}

// Members are built in order, the library first and the scripted stack after it, and destroyed in
// reverse, so the stack goes away while the library still exists.
class NamesLookup : public ::testing::Test {
  protected:
    // The body runs after the members are built and drops the lines traced so far, which lets a
    // test compare the whole trace with the lines of its own calls.
    NamesLookup() { lib.clear_trace(); }

    // Two keys: one maps to a name a test can register with the stack, the other to numeric text.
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
    // The entry carries the name the stack answered with, not the "myhost" the caller typed.
    EXPECT_STREQ(entry->h_name, "realhost");
    EXPECT_EQ(address_of(entry), (std::vector<uint8_t>{10, 1, 2, 3}));

    ASSERT_NE(NL_GETHOSTBYNAME("plain", &err), nullptr);
    // Success leaves the error word alone: it still holds the fixture's -7 after both lookups.
    EXPECT_EQ(err, -7);
    // A name without a key is traced as its own alias. The closing line of each lookup gives the
    // caller's name, even where the stack was asked for another.
    EXPECT_EQ(lib.trace_lines(), (Lines{
                                     "name=myhost alias=realhost",
                                     "GETHOSTBYNAME: gethostbyname succeeded host name myhost",
                                     "name=plain alias=plain",
                                     "GETHOSTBYNAME: gethostbyname succeeded host name plain",
                                 }));
}

// No host is registered, so the stack fails the lookup and the answer comes from parsing the text.
TEST_F(NamesLookup, NumericTextTheStackRefusesIsParsed) {
    const nl_hostent *entry = NL_GETHOSTBYNAME("10.1.2.3", &err);
    ASSERT_NE(entry, nullptr);
    EXPECT_STREQ(entry->h_name, "10.1.2.3");
    // A parsed entry has a list holding one empty string, unlike an entry whose list has no
    // elements at all.
    EXPECT_EQ(aliases_of(entry), (std::vector<std::string>{""}));
    EXPECT_EQ(entry->h_addrtype, 2);
    EXPECT_EQ(entry->h_length, 4);
    EXPECT_EQ(address_of(entry), (std::vector<uint8_t>{0x0A, 0x01, 0x02, 0x03}));
    EXPECT_EQ(entry->h_addr_list[1], nullptr);
    EXPECT_EQ(err, -7);
    // The address is traced as one little-endian hex number without leading zeros: bytes 0A 01 02
    // 03 read as 0x0302010A, printed 302010A. This line uses capitals, the GETHOSTBYADDR lines
    // lower case.
    EXPECT_EQ(lib.trace_lines(), (Lines{
                                     "name=10.1.2.3 alias=10.1.2.3",
                                     "GETHOSTBYNAME: Resolved 10.1.2.3 to 302010A",
                                 }));
}

TEST_F(NamesLookup, EntryKeepsTheFirstFourAliasesThenAParsedOneHasOnlyTheEmptyOne) {
    stack.add_host("many", {192, 168, 1, 9}, {"a0", "a1", "a2", "a3", "a4", "a5"});

    // Check everything needed from this entry before the next successful lookup, which overwrites
    // what the pointer shows.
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
    // Short dotted text follows the inet_addr convention: the last part fills the remaining bytes,
    // so 127.1 becomes 127.0.0.1.
    EXPECT_STREQ(second->h_name, "127.1");
    EXPECT_EQ(aliases_of(second), (std::vector<std::string>{""}));
    EXPECT_EQ(address_of(second), (std::vector<uint8_t>{127, 0, 0, 1}));
}

TEST_F(NamesLookup, EntryWithoutAnAliasListHasAnEmptyOne) {
    stack.add_host("many", {192, 168, 1, 9}, {"a0", "a1"});
    stack.add_host_without_aliases("bare", {192, 168, 1, 10});
    // Fills the shared record with two aliases first, so that any left over would show up in the
    // entry for "bare".
    ASSERT_NE(NL_GETHOSTBYNAME("many", &err), nullptr);

    const nl_hostent *entry = NL_GETHOSTBYNAME("bare", &err);
    ASSERT_NE(entry, nullptr);
    // Needed before the next line reads the list, and the actual point of the test: the list
    // exists but ends at once.
    ASSERT_NE(entry->h_aliases, nullptr);
    EXPECT_EQ(entry->h_aliases[0], nullptr);
    EXPECT_EQ(address_of(entry), (std::vector<uint8_t>{192, 168, 1, 10}));
}

TEST_F(NamesLookup, FailuresStoreTheStackErrorAndKeepTheLastEntry) {
    stack.add_host("known", {10, 0, 0, 7});
    // This pointer is kept through the failing calls below, to show at the end that none of them
    // touched the record.
    const nl_hostent *entry = NL_GETHOSTBYNAME("known", &err);
    ASSERT_NE(entry, nullptr);
    lib.clear_trace();

    // Not known and not numeric; all ones is the parser's failure; an alias that is numeric
    // text is only ever given to the stack, the fallback parses the caller's own text.
    for (const char *name : {"nosuch", "255.255.255.255", "box"}) {
        // Reset for each name, so that an error left by the previous one cannot pass for this
        // one's.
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
    // There is no "Resolved" line for "box" although its alias is a valid address, because only
    // the caller's text reaches the parser. The last line shows bytes 10, 1, 2, 3 as 302010a.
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
    // The missing "name=... alias=..." line shows that the alias step was not run, beyond the name
    // having come back unmapped.
    EXPECT_EQ(lib.trace_lines(), (Lines{
                                     "Alias 0 = realhost",
                                     "GETHOSTBYADDR: gethostbyaddr succeeded addr 302010a",
                                 }));
}

// What the stack hands back is cut to fit the entry's buffers.
TEST_F(NamesLookup, StackTextLongerThanItsBufferIsCutTo64) {
    const std::string long_name(80, 'n');
    const std::string long_alias(70, 'a');
    stack.add_host(long_name, {10, 0, 0, 1}, {long_alias});
    // The lookup goes by address because a name of 80 characters passed in by the caller would be
    // refused before the stack could return it.
    const char address[4] = {10, 0, 0, 1};
    const nl_hostent *entry = NL_GETHOSTBYADDR(address, 4, NL_AF_INET, &err);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(std::string(entry->h_name), long_name.substr(0, 64));
    EXPECT_EQ(aliases_of(entry), (std::vector<std::string>{long_alias.substr(0, 64)}));
}

// A name the caller asks for, or its alias, is never cut: its first 64 characters may name
// another host. Past 64 characters it fails as an unknown name, and the stack is not asked.
TEST(NamesLongNames, NamesAndAliasesOver64CharactersAreRefused) {
    const std::string prefix(64, 'p');
    const std::string name_65 = prefix + "q";
    qtest::Library lib("[AliasList]\nfar=" + name_65 + "\nnear=" + prefix + "\n");
    qtest::ScriptedStack stack;
    stack.add_host(prefix, {10, 0, 0, 2});
    stack.add_host("known", {10, 0, 0, 7});
    int16_t err = 0;
    const nl_hostent *entry = NL_GETHOSTBYNAME("known", &err);
    ASSERT_NE(entry, nullptr);

    // Covers a name one character too long, a very long one, one that begins with numeric text yet
    // must not be resolved by the fallback, and a short name whose alias is too long. "far" must
    // stay last, since the trace check after the loop sees only the final pass.
    for (const std::string &name :
         {name_65, std::string(1000, 'p'), "10.1.2.3  " + std::string(70, 'x'), "far"s}) {
        SCOPED_TRACE(name.substr(0, 70));
        lib.clear_trace();
        stack.clear_calls();
        err = -7;
        EXPECT_EQ(NL_GETHOSTBYNAME(name.c_str(), &err), nullptr);
        EXPECT_EQ(err, NL_HOST_NOT_FOUND);
        EXPECT_EQ(stack.count("gethostbyname"), 0);
        EXPECT_STREQ(entry->h_name, "known");
    }
    EXPECT_EQ(lib.trace_lines(),
              (Lines{"lookup_alias: alias of 65 characters for far too long, at most 64",
                     "GETHOSTBYNAME: gethostbyname failed host name far error 1001"}));
    lib.clear_trace();
    EXPECT_EQ(NL_GETHOSTBYNAME(name_65.c_str(), &err), nullptr);
    // When the name itself is too long the message gives only its length, while the failure line
    // still prints it in full.
    EXPECT_EQ(lib.trace_lines(),
              (Lines{"lookup_alias: host name of 65 characters too long, at most 64",
                     "GETHOSTBYNAME: gethostbyname failed host name " + name_65 + " error 1001"}));

    // 64 characters, as a name or as an alias, still fit.
    for (const char *name : {prefix.c_str(), "near"}) {
        entry = NL_GETHOSTBYNAME(name, &err);
        ASSERT_NE(entry, nullptr) << name;
        EXPECT_EQ(address_of(entry), (std::vector<uint8_t>{10, 0, 0, 2}));
    }

    // The session calls resolve through the same refusal: nothing is created or connected.
    stack.clear_calls();
    const nl_open_request ports{0, nullptr, "0 513"};
    for (const std::string &host : {name_65, "far"s}) {
        SCOPED_TRACE(host);
        err = -7;
        // A session opening reports the failed lookup through its result of -2 and leaves the
        // error word as it was, whereas NL_GETHOSTBYNAME stores NL_HOST_NOT_FOUND there.
        EXPECT_EQ(NL_OPENCOMS(host.c_str(), "user", 0, &ports, 0, &err), -2);
        EXPECT_EQ(err, -7);
        char text[24] = "untouched";
        EXPECT_EQ(NL_REXEC(host.c_str(), 512, "user", "secret", "ls", 1, text, 0), -2);
        EXPECT_STREQ(text, "untouched");
    }
    EXPECT_EQ(stack.count("gethostbyname"), 0);
    EXPECT_EQ(stack.count("socket"), 0);
    EXPECT_EQ(stack.count("connect"), 0);
    // All sixteen slots are still free, so the refused calls kept none.
    EXPECT_EQ(MaxCons, 16);
}

// The entry reports length 4 in both cases: a longer address is cut to its first four bytes and a
// shorter one is padded with zeros.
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
    // Looked up after "wide", so bytes 3 and 4 of that address would appear here if the buffer
    // were not cleared.
    EXPECT_EQ(address_of(entry), (std::vector<uint8_t>{9, 8, 0, 0}));
}

// An entry of the stack without an address (length 0 or less, or no pointer) answers nothing:
// the lookup fails with NL_NO_DATA, the last entry stays, and no session connects to it.
TEST_F(NamesLookup, EntryWithoutAnAddressIsAFailedLookup) {
    stack.add_host("known", {10, 0, 0, 7});
    stack.add_host("empty", {10, 0, 0, 8}, {}, 0);
    stack.add_host("negative", {10, 0, 0, 9}, {}, -2);
    stack.add_host_without_address("nowhere");
    const nl_hostent *entry = NL_GETHOSTBYNAME("known", &err);
    ASSERT_NE(entry, nullptr);
    const char empty_address[4] = {10, 0, 0, 8};

    lib.clear_trace();
    for (const char *name : {"empty", "negative", "nowhere"}) {
        err = -7;
        EXPECT_EQ(NL_GETHOSTBYNAME(name, &err), nullptr) << name;
        EXPECT_EQ(err, NL_NO_DATA) << name;
    }
    err = -7;
    EXPECT_EQ(NL_GETHOSTBYADDR(empty_address, 4, NL_AF_INET, &err), nullptr);
    // NL_NO_DATA rather than NL_HOST_NOT_FOUND means the stack did have an entry for this address,
    // but one without a usable length.
    EXPECT_EQ(err, NL_NO_DATA);
    EXPECT_STREQ(entry->h_name, "known");
    EXPECT_EQ(address_of(entry), (std::vector<uint8_t>{10, 0, 0, 7}));
    const Lines lines = lib.trace_lines();
    ASSERT_FALSE(lines.empty());
    // Index 0 holds the "name=empty alias=empty" line, so the failure is at index 1. In the last
    // line, bytes 10, 0, 0, 8 read as 0x0800000A and print as 800000a.
    EXPECT_EQ(lines[1], "GETHOSTBYNAME: gethostbyname failed host name empty error 1004");
    EXPECT_EQ(lines.back(), "GETHOSTBYADDR: gethostbyaddr failed addr 800000a error 1004");

    stack.clear_calls();
    const nl_open_request ports{0, nullptr, "0 513"};
    for (const char *host : {"empty", "nowhere"})
        EXPECT_EQ(NL_OPENCOMS(host, "user", 0, &ports, 0, &err), -2) << host;
    EXPECT_EQ(stack.count("socket"), 0);
    EXPECT_EQ(stack.count("connect"), 0);
}

TEST_F(NamesLookup, RowsThatWillNotLoadLeaveTheNameUnmapped) {
    // Registered under the alias key itself: if the mapping still worked, the stack would be asked
    // for realhost, which it does not know.
    stack.add_host("MyHost", {10, 0, 0, 2});
    const uint16_t instance = library_instance;
    library_instance = 0;  // no module: every string load fails
    const nl_hostent *entry = NL_GETHOSTBYNAME("MyHost", &err);
    // Restored before any assertion, because a failing ASSERT returns from the test and would
    // leave the global at 0 for later code.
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
    // Reads the record directly, since a lookup would fill it again.
    const nl_hostent *entry = static_host_entry();
    EXPECT_EQ(entry->h_name, nullptr);
    EXPECT_EQ(entry->h_aliases, nullptr);
    EXPECT_EQ(entry->h_addr_list, nullptr);
    EXPECT_EQ(entry->h_length, 0);
}

TEST_F(NamesLookup, HostNameWithoutTheLocalhostKeyFails) {
    char buffer[65] = "stale";
    // The call fails without falling back to the stack's own gethostname. It empties the buffer
    // but does not set the error word.
    EXPECT_EQ(NL_GETHOSTNAME(buffer, sizeof buffer, &err), -1);
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(err, -7);
    EXPECT_EQ(stack.count("gethostname"), 0);
    EXPECT_EQ(lib.trace_lines(), (Lines{"nl_gethostname: local name="}));
}

// Builds its own library instead of using the fixture, whose settings have no LOCALHOST key.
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
    // Five bytes hold four characters and the terminator, and the cut name still counts as
    // success.
    EXPECT_STREQ(small, "work");

    // The key is an alias like any other: a lookup of "localhost" looks up its value.
    stack.add_host("workstation7", {10, 0, 0, 7});
    const nl_hostent *entry = NL_GETHOSTBYNAME("localhost", &err);
    ASSERT_NE(entry, nullptr);
    EXPECT_STREQ(entry->h_name, "workstation7");
    EXPECT_EQ(address_of(entry), (std::vector<uint8_t>{10, 0, 0, 7}));
}

}  // namespace
