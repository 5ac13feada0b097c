// The [AliasList] section of the library's profile file: host name aliases and the local host name.
#include <cstring>

#include "frame/settings.h"
#include "frame/trace.h"
#include "names/names.h"
#include "platform/platform.h"

namespace {

// Holds any value a profile line can carry.
constexpr int16_t ALIAS_READ_SIZE = 4096;
const char LOCALHOST_KEY[] = "localhost";

// Loads the profile file and section names; a row that will not load leaves an empty text, which
// names no file or section, so the read that follows gives its default.
void load_alias_list_names(char (&file)[SETTING_TEXT_SIZE], char (&section)[SETTING_TEXT_SIZE]) {
    if (!load_setting_text(library_instance, ROW_PROFILE_FILE, file)) {
        trace_printf(TRACE_ERROR, "Failed inifile\r\n");
    }
    if (!load_setting_text(library_instance, ROW_ALIAS_SECTION, section)) {
        trace_printf(TRACE_ERROR, "Failed alias section\r\n");
    }
}

}  // namespace

bool lookup_alias(const char *name, char *result, int16_t size) {
    const size_t name_length = name != nullptr ? std::strlen(name) : 0;
    if (name_length > static_cast<size_t>(size - 1)) {
        trace_printf(TRACE_ERROR,
                     "lookup_alias: host name of %lu characters too long, at most %d\r\n",
                     static_cast<uint32_t>(name_length), size - 1);
        return false;
    }
    char file[SETTING_TEXT_SIZE];
    char section[SETTING_TEXT_SIZE];
    load_alias_list_names(file, section);
    // Read whole, so that an alias longer than the result is seen and refused rather than cut.
    char alias[ALIAS_READ_SIZE];
    const int16_t length =
        GetPrivateProfileString(section, name, name, alias, ALIAS_READ_SIZE, file);
    if (length > size - 1) {
        trace_printf(TRACE_ERROR,
                     "lookup_alias: alias of %d characters for %s too long, at most %d\r\n", length,
                     trace_escaped(name), size - 1);
        return false;
    }
    std::memcpy(result, alias, static_cast<size_t>(length) + 1);
    trace_printf(TRACE_ERROR, "name=%s alias=%s\r\n", trace_escaped(name), trace_escaped(result));
    return true;
}

int16_t NL_GETHOSTNAME(char *buf, int16_t size, int16_t * /*err: never written*/) {
    char file[SETTING_TEXT_SIZE];
    char section[SETTING_TEXT_SIZE];
    load_alias_list_names(file, section);
    int16_t count = 0;
    if (buf != nullptr && size > 0) {
        count = GetPrivateProfileString(section, LOCALHOST_KEY, "", buf, size, file);
    }
    const char *shown = buf != nullptr && size > 0 ? buf : "";
    trace_printf(TRACE_ERROR, "nl_gethostname: local name=%s\r\n", trace_escaped(shown));
    return count > 0 ? 0 : -1;
}
