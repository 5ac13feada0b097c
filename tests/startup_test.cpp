// Start-up and shutdown: the language module choice, the state after load, what WEP frees.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "frame/settings.h"
#include "frame/startup.h"
#include "frame/trace.h"
#include "platform/platform.h"
#include "sockets/slots.h"
#include "support/library_fixture.h"

namespace {

using qtest::Library;
class StartupState : public qtest::LibraryTest {};

const std::string module_so = QNETLIB_TEST_BINARY_DIR "/tests/modules/frame_lang.so";

// The module that supplies the dialog template, told by the caption of its dialog 100.
std::string dialog_caption(uint16_t module) {
    const nl_module_resources *r = platform_module_resources(module);
    if (r == nullptr) return "";
    for (int16_t i = 0; i < r->dialog_count; ++i)
        if (r->dialogs[i].id == 100) return r->dialogs[i].caption;
    return "";
}

TEST_F(StartupState, LoadLeavesSixteenFreeSlotsTheLibraryStringsAndNoTraceLine) {
    EXPECT_EQ(MaxCons, 16);
    EXPECT_EQ(library_instance, platform_library_instance());
    EXPECT_GE(stack_module, MODULE_FIRST_VALID);
    EXPECT_STREQ(module_name(), "QNETLIB");
    EXPECT_STREQ(module_description(), "Vudorudivu DodaDed ");
    EXPECT_STREQ(module_version(), "5.13");
    EXPECT_EQ(trace_mask, 65535u);
    EXPECT_EQ(lib.trace_raw(), "");  // the fixture's restart ran with the trace file present
}

TEST(Startup, LanguageModuleIsTheOneTheSettingsNameWhenItExistsAndLoads) {
    struct Case {
        const char *what;
        const char *win_ini;
        const char *talvix_extra;
        const char *file;  // where the module (or a file that is none) is put
        bool real_module;
        bool loaded;
    };
    const Case cases[] = {
        {"country 44, no module", "[intl]\r\nicountry=44\r\n", "", nullptr, true, false},
        {"country 44", "[intl]\r\nicountry=44\r\n", "", "44QNETLIB.DLL", true, true},
        {"no country code: 1", "", "", "1QNETLIB.DLL", true, true},
        {"country 44 looks for no other", "[intl]\r\nicountry=44\r\n", "", "1QNETLIB.DLL", true,
         false},
        {"Language", "", "[QNETLIB]\r\nLanguage=FRAME.DLL\r\n", "FRAME.DLL", true, true},
        {"Language replaces the whole name", "[intl]\r\nicountry=44\r\n",
         "[QNETLIB]\r\nLanguage=MISSING.DLL\r\n", "44QNETLIB.DLL", true, false},
        {"file that does not load", "", "", "1QNETLIB.DLL", false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Library lib(c.talvix_extra);
        if (*c.win_ini != '\0') lib.write_file("WIN.INI", c.win_ini);
        if (c.file != nullptr && c.real_module) lib.copy_file(module_so, c.file);
        if (c.file != nullptr && !c.real_module) lib.write_file(c.file, "not a module\n");
        lib.restart();
        if (c.loaded) {
            EXPECT_NE(language_module, library_instance);
            EXPECT_EQ(dialog_caption(language_module), "frame_lang dialog");
        } else {
            EXPECT_EQ(language_module, library_instance);
        }
        // Texts come from the library's own table whichever module supplies the dialog.
        EXPECT_STREQ(module_name(), "QNETLIB");
        EXPECT_EQ(trace_mask, 65535u);
    }
}

// The country code and "QNETLIB.DLL" are cut together at 259 characters; what is left is looked
// for as any other name (here a path whose last part is "44QNET").
TEST(Startup, OverlongLanguageModuleNameIsCutAt259Characters) {
    Library lib;
    std::string dir = lib.dir() + "/" + std::string(100, 'd') + "/";
    dir += std::string(259 - 6 - dir.size() - 1, 'e');
    std::filesystem::create_directories(dir);
    lib.copy_file(module_so, dir.substr(lib.dir().size() + 1) + "/44QNET");
    std::string country = dir + "/44";
    ASSERT_EQ((country + "QNETLIB.DLL").substr(0, 259), dir + "/44QNET");
    lib.write_file("WIN.INI", "[intl]\r\nicountry=" + country + "\r\n");
    lib.restart();
    EXPECT_EQ(dialog_caption(language_module), "frame_lang dialog");
}

TEST(Shutdown, WepFreesTheLanguageModuleAndTheStackOnce) {
    Library lib;
    lib.copy_file(module_so, "1QNETLIB.DLL");
    lib.restart();
    const uint16_t language = language_module;
    const uint16_t stack = stack_module;
    ASSERT_NE(language, library_instance);
    // A second reference on each shows whether WEP frees more than once.
    ASSERT_EQ(LoadLibrary(lib.path("1QNETLIB.DLL").c_str()), language);
    ASSERT_EQ(LoadLibrary("sockdos.dll"), stack);
    const int16_t loaded = platform_modules_loaded_count();

    WEP();
    WEP();
    EXPECT_TRUE(platform_module_loaded(language));
    EXPECT_TRUE(platform_module_loaded(stack));
    EXPECT_TRUE(platform_module_loaded(library_instance));
    EXPECT_EQ(platform_modules_loaded_count(), loaded);

    FreeLibrary(language);
    FreeLibrary(stack);
    EXPECT_FALSE(platform_module_loaded(language));
    EXPECT_FALSE(platform_module_loaded(stack));
}

TEST(Shutdown, WepWithoutLanguageModuleFreesOnlyAValidStackHandle) {
    Library lib;
    ASSERT_EQ(language_module, library_instance);
    const uint16_t stack = stack_module;
    const int16_t loaded = platform_modules_loaded_count();
    stack_module = MODULE_FIRST_VALID - 1;  // as after a failed load of "sockdos.dll"
    WEP();
    EXPECT_TRUE(platform_module_loaded(stack));
    EXPECT_EQ(platform_modules_loaded_count(), loaded);
    FreeLibrary(stack);
}

}  // namespace
