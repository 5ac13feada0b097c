// Settings and the string table: the library's instance, its version strings, integer settings.
#include "frame/settings.h"

#include <cstring>

#include "platform/platform.h"

namespace {

// Larger than SETTING_TEXT_SIZE, so a key of up to 63 characters is read uncut here.
constexpr int16_t PROFILE_KEY_SIZE = 64;

bool version_strings_loaded = false;
char module_name_text[SETTING_TEXT_SIZE];
char module_description_text[SETTING_TEXT_SIZE];
char module_version_text[SETTING_TEXT_SIZE];
const char empty_text[] = "";

const char *loaded_or_empty(const char *text) {
    return version_strings_loaded ? text : empty_text;
}

}  // namespace

// The cast keeps the low 16 bits: should the profile read give 70000, the caller gets 4464.
int16_t read_profile_int(const char *section, const char *file, uint16_t key_row,
                         int16_t default_value) {
    char key[PROFILE_KEY_SIZE];
    if (LoadString(library_instance, key_row, key, sizeof key) <= 0) return default_value;
    if (file == nullptr) return static_cast<int16_t>(GetProfileInt(section, key, default_value));
    return static_cast<int16_t>(GetPrivateProfileInt(section, key, default_value, file));
}

// Taking the array by reference fixes its size at compile time, so a shorter buffer does not
// compile. An empty row counts as not loaded.
bool load_setting_text(uint16_t instance, uint16_t row, char (&text)[SETTING_TEXT_SIZE]) {
    return LoadString(instance, row, text, SETTING_TEXT_SIZE) > 0;
}

// For example, rows {46, 65, 64} read DebugMask from section TALVIX of TALVIX.INI. A row that does
// not load leaves its name empty and the read still goes ahead.
int16_t read_profile_text(uint16_t instance, const setting_rows &rows, const char *default_text,
                          char *value, int16_t size) {
    char section[SETTING_TEXT_SIZE];
    char key[SETTING_TEXT_SIZE];
    load_setting_text(instance, rows.section, section);
    load_setting_text(instance, rows.key, key);
    if (rows.file == SYSTEM_PROFILE)
        return GetProfileString(section, key, default_text, value, size);
    char file[SETTING_TEXT_SIZE];
    load_setting_text(instance, rows.file, file);
    return GetPrivateProfileString(section, key, default_text, value, size, file);
}

// Both library_start and load_trace_settings call this; the first call wins, and a later one is
// ignored even with another instance. The description in row 4002 is longer than 19 characters, so
// only its start is kept.
void load_version_strings(uint16_t instance) {
    if (version_strings_loaded) return;
    load_setting_text(instance, ROW_MODULE_NAME, module_name_text);
    load_setting_text(instance, ROW_DESCRIPTION, module_description_text);
    load_setting_text(instance, ROW_VERSION, module_version_text);
    version_strings_loaded = true;
}

const char *module_name() {
    return loaded_or_empty(module_name_text);
}
const char *module_description() {
    return loaded_or_empty(module_description_text);
}
const char *module_version() {
    return loaded_or_empty(module_version_text);
}

// Must run after WEP, which compares language_module with library_instance to decide whether there
// is a separate module to free. Clearing the flag makes the next start read the version strings
// again.
void settings_reset_state() {
    library_instance = 0;
    version_strings_loaded = false;
    std::memset(module_name_text, 0, sizeof module_name_text);
    std::memset(module_description_text, 0, sizeof module_description_text);
    std::memset(module_version_text, 0, sizeof module_version_text);
}
