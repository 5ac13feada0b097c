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

int16_t read_profile_int(const char *section, const char *file, uint16_t key_row,
                         int16_t default_value);
void load_version_strings(uint16_t instance);
const char *module_name();
const char *module_description();
const char *module_version();

void settings_reset_state();
