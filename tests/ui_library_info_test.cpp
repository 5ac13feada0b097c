// NL_GETLIBRARYINFO: each item as the library found it at start-up, and the refusals of bad
// items and buffers that are too small.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <string>
#include <vector>

#include "frame/startup.h"
#include "qnetlib.h"
#include "support/library_fixture.h"

namespace {

// A refusal is reported here and returned as a text that no test expects, so the caller's
// comparison fails too, even where "" is the right answer. The length must not count the NUL.
std::string item(int16_t which) {
    char text[4096];
    int16_t err = 0;
    const int16_t length = NL_GETLIBRARYINFO(which, text, sizeof text, &err);
    EXPECT_GE(length, 0) << "item " << which << " error " << err;
    if (length < 0) return "<refused>";
    EXPECT_EQ(static_cast<size_t>(length), std::string(text).size());
    return text;
}

std::string this_program() {
    char path[PATH_MAX];
    // readlink writes no terminator, so the string is built from the returned count.
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : "";
}

TEST(LibraryInfo, ItemsTellWhatTheLibraryReadAndChose) {
    // ERROR, SESSION and HOST, and the profile files under names of another case.
    qtest::Library lib("", 0x1003);
    lib.copy_file(std::string(QNETLIB_TEST_BINARY_DIR) + "/49QNETLIB.DLL", "49qnetlib.dll");
    lib.write_file("win.ini", "[intl]\r\nicountry=49\r\n");
    // The files have to be in place before this: the items tell what was found at start-up, not
    // what lies in the directory now.
    lib.restart();

    struct Case {
        int16_t item;
        std::string expected;
    } const cases[] = {
        // The tests link the library's code into themselves, so the program is its file.
        {NL_LIBINFO_LIBRARY_FILE, this_program()},
        {NL_LIBINFO_MODULE_NAME, "QNETLIB"},
        {NL_LIBINFO_DESCRIPTION, "Vudorudivu DodaDed "},
        {NL_LIBINFO_PROFILE_DIR, lib.dir()},
        {NL_LIBINFO_TALVIX_INI, lib.path("TALVIX.INI")},
        {NL_LIBINFO_WIN_INI, lib.path("win.ini")},
        {NL_LIBINFO_LANGUAGE_MODULE, lib.path("49qnetlib.dll")},
        {NL_LIBINFO_TRACE_MASK, "4099"},
        {NL_LIBINFO_TRACE_CATEGORIES, "TRACE_ERROR, TRACE_SESSION, TRACE_HOST"},
        {NL_LIBINFO_TRACE_FILE, lib.dir() + "\\talvix.txt"},
        {NL_LIBINFO_TRACE_PATH, lib.path("talvix.txt")},
    };
    // The trace file is expected with a backslash before its name, the trace path as the system's
    // own path to it.
    for (const Case &c : cases)
        EXPECT_EQ(item(c.item), c.expected) << "item " << c.item;
    // Means something only because the mask above has categories switched on.
    EXPECT_EQ(lib.trace_raw(), "") << "the call writes no trace line";
}

TEST(LibraryInfo, NothingFoundGivesEmptyTexts) {
    qtest::Library lib("", 0);
    // No WIN.INI or language module is put in place either, so a restart without this file leaves
    // the library nothing to find.
    lib.remove_file("TALVIX.INI");
    lib.restart();
    for (int16_t which :
         {NL_LIBINFO_TALVIX_INI, NL_LIBINFO_WIN_INI, NL_LIBINFO_LANGUAGE_MODULE,
          NL_LIBINFO_TRACE_CATEGORIES, NL_LIBINFO_TRACE_FILE, NL_LIBINFO_TRACE_PATH}) {
        EXPECT_EQ(item(which), "") << "item " << which;
    }
    // Kept out of the loop because a mask of zero is the text "0", not an empty one.
    EXPECT_EQ(item(NL_LIBINFO_TRACE_MASK), "0");
}

// Paths of far more than a screen line come whole, never cut to some buffer of the library's.
TEST(LibraryInfo, ALongProfileDirectoryComesWhole) {
    qtest::Library lib;
    std::string deep = lib.dir();
    // Twenty levels of 101 characters add 2020 to the path, which still fits the 4096 bytes that
    // item() offers. mkdir makes one level at a time, hence the call in each round.
    for (int i = 0; i < 20; ++i) {
        deep += "/" + std::string(100, 'd');
        ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
    }
    setenv("QNETLIB_WINDIR", deep.c_str(), 1);
    // The unnamed stream is closed at the end of this statement, so the file is complete before
    // the restart reads it.
    std::ofstream(deep + "/TALVIX.INI") << "[TALVIX]\r\nDebugMask=0\r\n";
    qnetlib_restart();
    EXPECT_EQ(item(NL_LIBINFO_PROFILE_DIR), deep);
    EXPECT_EQ(item(NL_LIBINFO_TALVIX_INI), deep + "/TALVIX.INI");
}

TEST(LibraryInfo, RefusesBadItemsAndBuffers) {
    qtest::Library lib;
    const std::string name = "QNETLIB";
    // Seven characters and the NUL make 8: a size of 7 must be refused, and a size of 8 must
    // succeed with the result 7.
    const int16_t fits = static_cast<int16_t>(name.size() + 1);
    struct Case {
        const char *what;
        int16_t item;
        bool buffer;
        int16_t size;
        int16_t result, error;
    } const cases[] = {
        {"item 0", 0, true, 64, -1, NL_EINVAL},
        {"an item past the last", NL_LIBINFO_VECTOR_LEVEL + 1, true, 64, -1, NL_EINVAL},
        {"a negative item", -1, true, 64, -1, NL_EINVAL},
        {"no buffer", NL_LIBINFO_MODULE_NAME, false, 64, -1, NL_EINVAL},
        {"size 0", NL_LIBINFO_MODULE_NAME, true, 0, -1, NL_EINVAL},
        {"a negative size", NL_LIBINFO_MODULE_NAME, true, -5, -1, NL_EINVAL},
        {"no room for the NUL", NL_LIBINFO_MODULE_NAME, true, static_cast<int16_t>(fits - 1), -1,
         NL_ERANGE},
        {"just room", NL_LIBINFO_MODULE_NAME, true, fits, static_cast<int16_t>(name.size()), 0},
    };
    for (const Case &c : cases) {
        char buf[64];
        // The fill tells a buffer left alone from one that was emptied.
        std::fill(std::begin(buf), std::end(buf), 'x');
        int16_t err = 0;
        EXPECT_EQ(NL_GETLIBRARYINFO(c.item, c.buffer ? buf : nullptr, c.size, &err), c.result)
            << c.what;
        EXPECT_EQ(err, c.error) << c.what;
        // The two refusals differ: a buffer that is too small is set to an empty text, while a bad
        // argument leaves it untouched.
        if (c.error == NL_ERANGE) {
            EXPECT_EQ(buf[0], '\0') << c.what;
        } else if (c.error == 0) {
            // Compares all 8 bytes, so the terminator is checked as well.
            EXPECT_EQ(std::string(buf, static_cast<size_t>(fits)), name + '\0') << c.what;
        } else {
            EXPECT_EQ(buf[0], 'x') << c.what << ": nothing written";
        }
    }
    // Without an error word the refusal is only the result.
    EXPECT_EQ(NL_GETLIBRARYINFO(0, nullptr, 0, nullptr), -1);
}

}  // namespace
