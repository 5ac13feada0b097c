// The German language module (country code 49): dialog template 100 with German texts, laid out
// wider than the library's own so that "Abbrechen" fits its button.
#include "qnetlib_resources.h"

namespace {

const nl_dialog_item node_dialog_items[] = {
    {-1, NL_DLG_STATIC, "&Name/Adresse des Netzwerkknotens:", 4, 4, 132, 10, 0x50000000u},
    {102, NL_DLG_EDIT, "", 4, 20, 132, 12, 0x50810080u},
    {1, NL_DLG_BUTTON, "OK", 140, 4, 44, 14, 0x50010001u},
    {2, NL_DLG_BUTTON, "Abbrechen", 140, 20, 44, 14, 0x50010000u},
};

const nl_dialog_template dialogs[] = {
    {100, 20, 20, 188, 36, 0x80C800C0u, "Netzwerk-Kommunikationseinstellungen", "Helv", 8,
     sizeof(node_dialog_items) / sizeof(node_dialog_items[0]), node_dialog_items},
};

}  // namespace

// Strings always come from the library itself, so the module carries none.
extern "C" __attribute__((visibility("default")))
const nl_module_resources qnetlib_module_resources = {
    QNETLIB_RESOURCES_VERSION, 0, nullptr, sizeof(dialogs) / sizeof(dialogs[0]), dialogs,
};
