// NL_GETLIBRARYINFO: the library's own account of how it was set up in this process, for
// diagnostic programs that must report what every program using the library gets.
#include "frame/error_word.h"
#include "frame/settings.h"
#include "frame/startup.h"
#include "frame/trace.h"
#include "platform/platform.h"
#include "qnetlib.h"
#include "ui/library_info.h"

namespace {

const char *no_vector_level() {
    return "none";
}

// Until the load hands the engine's over, the filter runs its plain pass.
library_info_level_fn vector_level = no_vector_level;

// As long as the longest path the platform layer holds, so that no fact is ever cut.
enum : int16_t { TEXT_SIZE = 4096 };

// A profile file as the library reads it: a bare name in the profile directory.
void found_file(const char *name, char *text) {
    if (!platform_find_file(name, text, TEXT_SIZE)) text[0] = '\0';
}

void category_names(char *text) {
    text[0] = '\0';
    for (uint32_t bit = 1; bit <= 0x8000u; bit <<= 1) {
        const char *name =
            (trace_mask & bit) != 0 ? trace_category_name(static_cast<uint16_t>(bit)) : nullptr;
        if (name == nullptr) continue;
        if (text[0] != '\0') lstrcat(text, ", ");
        lstrcat(text, name);
    }
}

bool copied(char *text, const char *from) {
    lstrcpyn(text, from, TEXT_SIZE);
    return true;
}

// The item's text into `text` (TEXT_SIZE bytes); false for an item that is not one.
bool item_text(int16_t item, char *text) {
    text[0] = '\0';
    switch (item) {
        case NL_LIBINFO_LIBRARY_FILE:
            return copied(text, platform_library_file());
        case NL_LIBINFO_MODULE_NAME:
            return copied(text, module_name());
        case NL_LIBINFO_DESCRIPTION:
            return copied(text, module_description());
        case NL_LIBINFO_PROFILE_DIR:
            return copied(text, platform_profile_dir());
        case NL_LIBINFO_TALVIX_INI:
            found_file("TALVIX.INI", text);
            return true;
        case NL_LIBINFO_WIN_INI:
            found_file("WIN.INI", text);
            return true;
        case NL_LIBINFO_LANGUAGE_MODULE:
            if (language_module != library_instance) {
                const char *path = platform_module_path(language_module);
                lstrcpyn(text, path != nullptr ? path : "", TEXT_SIZE);
            }
            return true;
        case NL_LIBINFO_TRACE_MASK:
            wsprintf(text, TEXT_SIZE, "%lu", trace_mask);
            return true;
        case NL_LIBINFO_TRACE_CATEGORIES:
            category_names(text);
            return true;
        case NL_LIBINFO_TRACE_FILE:
            return copied(text, trace_path);
        case NL_LIBINFO_TRACE_PATH:
            if (trace_path[0] != '\0' && !platform_map_path(trace_path, text, TEXT_SIZE)) {
                text[0] = '\0';
            }
            return true;
        case NL_LIBINFO_VECTOR_LEVEL:
            return copied(text, vector_level());
        default:
            return false;
    }
}

}  // namespace

void library_info_vector_level_from(library_info_level_fn level) {
    vector_level = level;
}

int16_t NL_GETLIBRARYINFO(int16_t item, char *buf, int16_t size, int16_t *err) {
    char text[TEXT_SIZE];
    if (buf == nullptr || size < 1 || !item_text(item, text)) {
        store_error(err, NL_EINVAL);
        return -1;
    }
    const int16_t length = lstrlen(text);
    if (length >= size) {
        buf[0] = '\0';
        store_error(err, NL_ERANGE);
        return -1;
    }
    lstrcpy(buf, text);
    return length;
}
