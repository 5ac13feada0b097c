// Assembles the library's string table and dialog templates into its module resources.
#include "library_resources.h"

extern const nl_string_row library_string_rows[];
extern const int16_t library_string_count;
extern const nl_dialog_template library_dialogs[];
extern const int16_t library_dialog_count;

// Built on first use: the tables live in other files, and the library's load may ask for them
// before those files' static data would be initialised dynamically.
const nl_module_resources *library_resources() {
    static const nl_module_resources resources = {
        QNETLIB_RESOURCES_VERSION, library_string_count, library_string_rows,
        library_dialog_count,      library_dialogs,
    };
    return &resources;
}
