// Settings and the string table: the library's instance, version strings, integer settings.
#pragma once

#include <cstdint>

// String-table rows the library reads.
enum : uint16_t {
    ROW_NETWORK_SERVICE = 21,
    ROW_INTL = 37,
    ROW_ICOUNTRY = 38,
    ROW_LANGUAGE_SUFFIX = 39,
    ROW_DEFAULT_COUNTRY = 40,
    ROW_LANGUAGE = 41,
    ROW_DEBUG_DIR = 43,
    ROW_DEFAULT_DEBUG_DIR = 44,
    ROW_PROFILE_FILE = 46,
    ROW_ALIAS_SECTION = 47,
    ROW_QNETLIB_SECTION = 57,
    ROW_DEBUG_MASK = 64,
    ROW_TALVIX_SECTION = 65,
    ROW_MODULE_NAME = 4001,
    ROW_DESCRIPTION = 4002,
    ROW_VERSION = 4003,
};

extern uint16_t library_instance;

// The string-table texts that name a setting's file, section or key, and the version texts, are
// read into this many bytes: a longer row is cut. (read_profile_int's key has more room.)
constexpr int16_t SETTING_TEXT_SIZE = 20;

// A string-table row into `text`; false, with the text empty, when the row does not load.
bool load_setting_text(uint16_t instance, uint16_t row, char (&text)[SETTING_TEXT_SIZE]);

// A text setting whose file, section and key are named by string-table rows; a file row of
// SYSTEM_PROFILE reads the system profile. Returns what the profile read returns.
constexpr uint16_t SYSTEM_PROFILE = 0;
struct setting_rows {
    uint16_t file;
    uint16_t section;
    uint16_t key;
};
int16_t read_profile_text(uint16_t instance, const setting_rows &rows, const char *default_text,
                          char *value, int16_t size);

int16_t read_profile_int(const char *section, const char *file, uint16_t key_row,
                         int16_t default_value);
void load_version_strings(uint16_t instance);
const char *module_name();
const char *module_description();
const char *module_version();

void settings_reset_state();
