// Settings and the string table: the library's instance, its version strings, integer settings.
#include "frame/settings.h"

#include <cstring>

#include "platform/platform.h"

namespace {

constexpr int16_t VERSION_TEXT_SIZE = 20;
constexpr int16_t PROFILE_KEY_SIZE = 64;

bool version_strings_loaded = false;
char module_name_text[VERSION_TEXT_SIZE];
char module_description_text[VERSION_TEXT_SIZE];
char module_version_text[VERSION_TEXT_SIZE];
const char empty_text[] = "";

const char *loaded_or_empty(const char *text) {
    return version_strings_loaded ? text : empty_text;
}

}  // namespace

int16_t read_profile_int(const char *section, const char *file, uint16_t key_row,
                         int16_t default_value) {
    char key[PROFILE_KEY_SIZE];
    if (LoadString(library_instance, key_row, key, sizeof key) <= 0) return default_value;
    if (file == nullptr) return static_cast<int16_t>(GetProfileInt(section, key, default_value));
    return static_cast<int16_t>(GetPrivateProfileInt(section, key, default_value, file));
}

void load_version_strings(uint16_t instance) {
    if (version_strings_loaded) return;
    LoadString(instance, ROW_MODULE_NAME, module_name_text, VERSION_TEXT_SIZE);
    LoadString(instance, ROW_DESCRIPTION, module_description_text, VERSION_TEXT_SIZE);
    LoadString(instance, ROW_VERSION, module_version_text, VERSION_TEXT_SIZE);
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

void settings_reset_state() {
    library_instance = 0;
    version_strings_loaded = false;
    std::memset(module_name_text, 0, sizeof module_name_text);
    std::memset(module_description_text, 0, sizeof module_description_text);
    std::memset(module_version_text, 0, sizeof module_version_text);
}
