// Start-up and shutdown: what the platform runs when it loads and unloads the library.
#include "frame/startup.h"

#include <cstring>

#include "qnetlib.h"
#include "frame/settings.h"
#include "frame/trace.h"
#include "platform/platform.h"

uint16_t language_module = 0;
uint16_t stack_module = 0;

namespace {

constexpr int16_t MODULE_NAME_SIZE = 260;
constexpr int16_t CURRENT_DATA_SEGMENT = -1;
const char stack_library_name[] = "sockdos.dll";

// Appends text to name, cut so that name keeps within MODULE_NAME_SIZE bytes.
void append_bounded(char *name, const char *text) {
    int16_t length = lstrlen(name);
    if (length < MODULE_NAME_SIZE - 1) lstrcpyn(name + length, text, MODULE_NAME_SIZE - length);
}

// The module that supplies the dialog template: the language module named by the settings when
// it exists and loads, otherwise the library itself.
uint16_t load_language_module() {
    char default_country[SETTING_TEXT_SIZE];
    load_setting_text(library_instance, ROW_DEFAULT_COUNTRY, default_country);
    char name[MODULE_NAME_SIZE];
    read_profile_text(library_instance, {SYSTEM_PROFILE, ROW_INTL, ROW_ICOUNTRY}, default_country,
                      name, sizeof name);
    char suffix[SETTING_TEXT_SIZE];
    load_setting_text(library_instance, ROW_LANGUAGE_SUFFIX, suffix);
    append_bounded(name, suffix);

    // The default is the name built so far; it needs its own buffer as the read overwrites name.
    char default_name[MODULE_NAME_SIZE];
    std::memcpy(default_name, name, sizeof name);
    read_profile_text(library_instance, {ROW_PROFILE_FILE, ROW_QNETLIB_SECTION, ROW_LANGUAGE},
                      default_name, name, sizeof name);

    OFSTRUCT found;
    if (OpenFile(name, &found, OF_EXIST) < 0) return library_instance;
    uint16_t module = LoadLibrary(name);
    return module < MODULE_FIRST_VALID ? library_instance : module;
}

}  // namespace

int16_t library_start(uint16_t instance, uint16_t, uint16_t, uint32_t) {
    library_instance = instance;
    language_module = load_language_module();
    load_version_strings(library_instance);
    load_trace_settings(library_instance);
    stack_module = LoadLibrary(stack_library_name);
    // The free-slot counter belongs to the sockets, above this folder: the load sets it as soon as
    // this returns, before any call can take a slot.
    UnlockSegment(CURRENT_DATA_SEGMENT);
    return 1;
}

void WEP() {
    if (language_module != library_instance) FreeLibrary(language_module);
    if (stack_module >= MODULE_FIRST_VALID) FreeLibrary(stack_module);
    // Nothing left to free: a second exit call must not free the handles again.
    language_module = library_instance;
    stack_module = 0;
}
