// Dialog template 100, "Network Communications Settings": asks for a network node name.
#include "library_resources.h"

// Holds the node name dialog as constant tables: the frame refers to these four controls, and
// library_resources() hands both out by pointer without copying.
static const nl_dialog_item node_dialog_items[] = {
    {-1, NL_DLG_STATIC, "&Network node name/address:", 4, 4, 120, 10, 0x50000000u},
    {102, NL_DLG_EDIT, "", 4, 20, 120, 12, 0x50810080u},
    {1, NL_DLG_BUTTON, "OK", 128, 4, 32, 14, 0x50010001u},
    {2, NL_DLG_BUTTON, "Cancel", 128, 20, 32, 14, 0x50010000u},
};

// extern is needed because a const array is otherwise private to its source file, and
// library_resources.cpp could not link to it.
extern const nl_dialog_template library_dialogs[] = {
    {100, 20, 20, 164, 36, 0x80C800C0u, "Network Communications Settings", "Helv", 8,
     sizeof(node_dialog_items) / sizeof(node_dialog_items[0]), node_dialog_items},
};
extern const int16_t library_dialog_count = sizeof(library_dialogs) / sizeof(library_dialogs[0]);
