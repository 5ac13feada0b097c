// Settings and small copies: read_profile_int, the version strings, copy_string_bounded.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "frame/copy.h"
#include "frame/settings.h"
#include "platform/platform.h"
#include "support/library_fixture.h"

namespace {

// Checks integer settings read from INI files, version strings loaded from a module, and a bounded
// string copy. The settings test writes two INI files that disagree on the same key, so the number
// returned tells which file was read. The version strings are shared state that fills once, so
// their test resets them before it looks. The copy works on a local buffer and needs no fixture.
class SettingsRead : public qtest::LibraryTest {};

TEST_F(SettingsRead, ReadProfileIntReadsTheKeyOfItsRowFromTheFileItIsGiven) {
    lib.write_file("WIN.INI", "[Conn]\r\nNetworkService=7\r\n");
    lib.write_file("CALLER.INI", "[Conn]\r\nNetworkService=2\r\n[Empty]\r\n");
    struct Case {
        const char *section;
        const char *file;
        uint16_t row;
        int16_t result;
    };
    const Case cases[] = {
        {"Conn", "CALLER.INI", ROW_NETWORK_SERVICE, 2},
        {"Conn", nullptr, ROW_NETWORK_SERVICE, 7},        // no file: WIN.INI
        {"Empty", "CALLER.INI", ROW_NETWORK_SERVICE, 1},  // key absent
        {"Conn", "MISSING.INI", ROW_NETWORK_SERVICE, 1},
        {"Conn", "CALLER.INI", 9999, 1},  // a row without text gives the default
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.section) + " " + (c.file ? c.file : "WIN.INI"));
        // The default passed is 1, which neither file holds, so 1 can only mean that the key, file
        // or row was not found; 2 means CALLER.INI was read and 7 means WIN.INI.
        EXPECT_EQ(read_profile_int(c.section, c.file, c.row, 1), c.result);
    }
}

TEST_F(SettingsRead, VersionStringsAreEmptyUntilLoadedAndLoadOnce) {
    settings_reset_state();
    EXPECT_STREQ(module_name(), "");
    EXPECT_STREQ(module_description(), "");
    EXPECT_STREQ(module_version(), "");

    lib.copy_file(QNETLIB_TEST_BINARY_DIR "/tests/modules/frame_lang.so", "OTHER.DLL");
    const uint16_t other = LoadLibrary("OTHER.DLL");
    ASSERT_GE(other, MODULE_FIRST_VALID);
    // The library's own instance has to go first: the first load wins, and the strings checked
    // below must still be its own after OTHER.DLL was offered and freed.
    load_version_strings(platform_library_instance());
    load_version_strings(other);  // a second call loads nothing
    FreeLibrary(other);
    EXPECT_STREQ(module_name(), "QNETLIB");
    EXPECT_STREQ(module_description(), "Vudorudivu DodaDed ");
    EXPECT_STREQ(module_version(), "5.13");
}

TEST(SettingsCopy, StringCopyStopsAfterTheNulOrAtTheBound) {
    struct Case {
        const char *source;
        uint16_t size;
        const char *expected;  // the destination's 8 bytes afterwards, '#' untouched
    };
    const Case cases[] = {
        {"abc", 8, "abc\0####"}, {"abcdef", 4, "abcd####"},  // cut without a NUL, as the bound says
        {"abc", 4, "abc\0####"}, {"", 8, "\0#######"},      {"abc", 0, "########"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.source);
        char destination[8];
        std::memset(destination, '#', sizeof destination);
        copy_string_bounded(destination, c.source, c.size);
        // Both sides are built with a length of 8, because a comparison that ends at the NUL would
        // miss a write into the '#' bytes behind it.
        EXPECT_EQ(std::string(destination, 8), std::string(c.expected, 8));
    }
}

}  // namespace
