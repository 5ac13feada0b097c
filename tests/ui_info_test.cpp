// NL_CONFIGUREINTERFACE and NL_GETINFO: the banner, the presence check, and the information
// record byte for byte on the scripted stack and on this machine's own stack.
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "qnetlib.h"
#include "support/library_fixture.h"
#include "support/scripted_stack.h"

namespace {

using Record = std::array<uint8_t, sizeof(nl_interface_info)>;

// A value the expected records never hold in a written field, so a byte the call left alone can be
// told from one it set, zeros and 0xFF included.
constexpr uint8_t kCallerByte = 0xAA;
const std::string kBanner = "Quorvex Vudorudivu DodaDed  Communications, Version 5.13";
const std::string kInfoFailure = "nl_getinfo: gethostbyname fails";

// The array is as long as the structure and is filled before the call, so comparing two records
// also covers the gaps between fields. A stray write into a gap fails the test just as a wrong
// field does.
Record get_info() {
    Record bytes;
    bytes.fill(kCallerByte);
    NL_GETINFO(reinterpret_cast<nl_interface_info *>(bytes.data()));
    return bytes;
}

// What NL_GETINFO leaves in a record the caller filled with kCallerByte.
Record expected_record(const std::array<uint8_t, 4> &address, uint16_t flags) {
    Record bytes;
    bytes.fill(kCallerByte);
    // Copies exactly text.size() bytes and adds no terminator, which is why the callers below
    // append each NUL themselves. A NUL inside the text is copied like any other byte.
    auto put = [&](size_t offset, const std::string &text) {
        std::memcpy(bytes.data() + offset, text.data(), text.size());
    };
    // Five bytes with the NUL, offsets 0 to 4. Offsets 5 to 9 must still hold the caller's byte.
    put(0, std::string("5.13") + '\0');
    // The description is copied whole ("Vudorudivu DodaDed " and its NUL) and cut at offset 26.
    put(10, std::string("Vudorudivu DodaD") + '\0' + "d " + '\0');
    // One zero byte only: offsets 37 to 55 keep the caller's fill, as do 60 to 73 between the
    // address and the flags.
    bytes[36] = 0;
    std::memcpy(bytes.data() + 56, address.data(), 4);
    // The flags are the record's 16-bit field, in the order the caller's machine reads it.
    std::memcpy(bytes.data() + 74, &flags, sizeof flags);
    bytes[76] = bytes[77] = 0;
    return bytes;
}

using InterfaceRecordTest = qtest::LibraryTest;

// The stack is a member, so it stands for the whole test and goes before the library fixture does.
// The record tests use the plain fixture instead, because one builds a new stack for each case and
// the other needs the machine's own.
class InterfaceInfoTest : public qtest::LibraryTest {
  protected:
    qtest::ScriptedStack stack;
};

TEST_F(InterfaceInfoTest, ConfigureWritesTheBannerAndAnswersThePresenceCheck) {
    struct Case {
        int16_t presence;
        int16_t result;
    };
    // Only -1 from the presence check comes back as a failure. Other values, positive or negative,
    // give 0: 5 and -2 are both answered with 0.
    for (const Case &c : {Case{0, 0}, Case{-1, -1}, Case{5, 0}, Case{-2, 0}}) {
        SCOPED_TRACE(c.presence);
        // Library and stack are shared by the four cases, so both logs are emptied first.
        // Otherwise the second case would find two banners and two presence checks.
        lib.clear_trace();
        stack.clear_calls();
        stack.set_presence(c.presence);
        EXPECT_EQ(NL_CONFIGUREINTERFACE(77), c.result);
        EXPECT_EQ(stack.ops(), std::vector<std::string>{"presence_check"});
        EXPECT_EQ(lib.trace_lines(), std::vector<std::string>{kBanner});
    }
}

TEST(InterfaceInfo, ConfigureChecksThePresenceWithTheErrorCategoryOff) {
    // 0xFFFE leaves every bit of the 16-bit mask on but the lowest. The empty trace at the end
    // thus shows that the banner depends on that one bit, while the check and its result do not.
    qtest::Library lib("", 0xFFFE);
    qtest::ScriptedStack stack;
    stack.set_presence(-1);
    EXPECT_EQ(NL_CONFIGUREINTERFACE(0), -1);
    EXPECT_EQ(stack.count("presence_check"), 1);
    EXPECT_EQ(lib.trace_raw(), "");
}

TEST_F(InterfaceRecordTest, GetInfoFillsTheRecordByteForByte) {
    struct Case {
        const char *name;
        std::function<void(qtest::ScriptedStack &)> script;
        std::array<uint8_t, 4> address;
        uint16_t flags;
    };
    const std::array<uint8_t, 4> none{0xFF, 0xFF, 0xFF, 0xFF};
    const std::vector<Case> cases = {
        {"resolved",
         [](qtest::ScriptedStack &s) {
             s.add_host("scripted-host", {192, 0, 2, 7});
         },
         {192, 0, 2, 7},
         0x0403},
        {"host name unknown to the stack", [](qtest::ScriptedStack &) {}, none, 0x0003},
        {"gethostname fails",
         [](qtest::ScriptedStack &s) {
             s.add_host("scripted-host", {192, 0, 2, 7});
             s.answer("gethostname", -1, NL_EIO);
         },
         none, 0x0003},
        {"address longer than 4 bytes",
         [](qtest::ScriptedStack &s) {
             // Sixteen bytes offered, four taken: the call must stop at the field's end, since
             // offset 60 is expected to keep the caller's byte. The flags still report success.
             s.add_host("scripted-host", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
         },
         {1, 2, 3, 4},
         0x0403},
        {"address of 2 bytes",
         [](qtest::ScriptedStack &s) {
             // The two bytes not supplied are expected as 0xFF, not as the caller's 0xAA, so the
             // whole field has to be set before a short address is copied over it.
             s.add_host("scripted-host", {9, 8}, {}, 2);
         },
         {9, 8, 0xFF, 0xFF},
         0x0403},
        {"address of no bytes",
         [](qtest::ScriptedStack &s) {
             // A host that is found but has no address bytes counts as a failure, with the same
             // flags and trace line as an unknown host.
             s.add_host("scripted-host", {9, 8}, {}, 0);
         },
         none, 0x0003},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new stack for each case, so that no host or scripted answer carries over and
        // calls()[0] is the first call of this case.
        qtest::ScriptedStack stack;
        c.script(stack);
        lib.clear_trace();
        EXPECT_EQ(get_info(), expected_record(c.address, c.flags));
        // The host name is asked into 65 bytes and looked up as it is, not through the aliases.
        ASSERT_FALSE(stack.calls().empty());
        EXPECT_EQ(stack.calls()[0].op, "gethostname");
        EXPECT_EQ(stack.calls()[0].args, std::vector<long>{65});
        // Tied to the case's name in the table: renaming that case without changing this text
        // would make the test expect a lookup that never comes.
        bool named = std::string(c.name) != "gethostname fails";
        // An ASSERT, because the lines below index the second call. When gethostname fails, no
        // lookup may follow.
        ASSERT_EQ(stack.calls().size(), named ? 2u : 1u);
        if (named) {
            EXPECT_EQ(stack.calls()[1].op, "gethostbyname");
            EXPECT_EQ(stack.calls()[1].data, "scripted-host");
        }
        std::vector<std::string> lines;
        // The flags double as the failure mark here: each case expecting 0x0003 also expects one
        // trace line, the others none.
        if (c.flags == 0x0003) lines.push_back(kInfoFailure);
        EXPECT_EQ(lib.trace_lines(), lines);
    }
}

// On the real stack the address is this machine's host name as the system resolves it.
TEST_F(InterfaceRecordTest, GetInfoGivesTheLocalAddressOfThisMachine) {
    // One byte less is offered to gethostname, so the last zero stays as terminator even if the
    // name is cut.
    char name[256] = {};
    ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
    addrinfo hints{};
    // IPv4 only, which is what makes the cast to sockaddr_in below valid.
    hints.ai_family = AF_INET;
    addrinfo *found = nullptr;
    std::vector<std::array<uint8_t, 4>> addresses;
    if (getaddrinfo(name, nullptr, &hints, &found) == 0) {
        for (addrinfo *a = found; a != nullptr; a = a->ai_next) {
            std::array<uint8_t, 4> bytes;
            std::memcpy(bytes.data(), &reinterpret_cast<sockaddr_in *>(a->ai_addr)->sin_addr, 4);
            addresses.push_back(bytes);
        }
        freeaddrinfo(found);
    }
    Record bytes = get_info();
    std::array<uint8_t, 4> local;
    std::memcpy(local.data(), bytes.data() + 56, 4);
    // A machine whose name does not resolve is no test failure; the record must then be the
    // failure record.
    if (addresses.empty()) {
        EXPECT_EQ(bytes, expected_record({0xFF, 0xFF, 0xFF, 0xFF}, 0x0003));
        return;
    }
    // The address comes from the record itself, so this line checks all the other bytes. Whether
    // the address is right is decided by the search that follows.
    EXPECT_EQ(bytes, expected_record(local, 0x0403));
    EXPECT_NE(std::find(addresses.begin(), addresses.end(), local), addresses.end())
        << "host " << name;
}

}  // namespace
