// The [AliasList] section of the library's profile file: host name aliases and the local host name.
#include "frame/settings.h"
#include "frame/trace.h"
#include "names/names.h"
#include "platform/platform.h"

namespace {

constexpr int16_t ROW_TEXT_SIZE = 20;
const char LOCALHOST_KEY[] = "localhost";

// Loads the profile file and section names; a row that will not load leaves an empty text, which
// names no file or section, so the read that follows gives its default.
void load_alias_list_names(char (&file)[ROW_TEXT_SIZE], char (&section)[ROW_TEXT_SIZE]) {
    if (LoadString(library_instance, ROW_PROFILE_FILE, file, ROW_TEXT_SIZE) <= 0) {
        file[0] = '\0';
        trace_printf(TRACE_ERROR, "Failed inifile\r\n");
    }
    if (LoadString(library_instance, ROW_ALIAS_SECTION, section, ROW_TEXT_SIZE) <= 0) {
        section[0] = '\0';
        trace_printf(TRACE_ERROR, "Failed alias section\r\n");
    }
}

}  // namespace

void lookup_alias(const char *name, char *result, int16_t size) {
    char file[ROW_TEXT_SIZE];
    char section[ROW_TEXT_SIZE];
    load_alias_list_names(file, section);
    GetPrivateProfileString(section, name, name, result, size, file);
    trace_printf(TRACE_ERROR, "name=%s alias=%s\r\n", trace_escaped(name), trace_escaped(result));
}

int16_t NL_GETHOSTNAME(char *buf, int16_t size, int16_t * /*err: never written*/) {
    char file[ROW_TEXT_SIZE];
    char section[ROW_TEXT_SIZE];
    load_alias_list_names(file, section);
    int16_t count = 0;
    if (buf != nullptr && size > 0) {
        count = GetPrivateProfileString(section, LOCALHOST_KEY, "", buf, size, file);
    }
    const char *shown = buf != nullptr && size > 0 ? buf : "";
    trace_printf(TRACE_ERROR, "nl_gethostname: local name=%s\r\n", trace_escaped(shown));
    return count > 0 ? 0 : -1;
}
