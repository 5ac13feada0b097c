// Test module for the platform's module loader: resources with one string row and dialog 100.
#include "qnetlib_resources.h"

namespace {

const nl_string_row rows[] = {{7, "plat_lang row seven"}};

const nl_dialog_item items[] = {
    {1, NL_DLG_BUTTON, "OK", 10, 40, 40, 14, NL_WS_CHILD | NL_WS_VISIBLE | NL_BS_DEFPUSHBUTTON},
};

const nl_dialog_template dialogs[] = {
    {100, 0, 0, 120, 60, NL_WS_POPUP | NL_WS_CAPTION, "plat_lang dialog", "Helv", 8, 1, items},
};

}  // namespace

extern "C" const nl_module_resources qnetlib_module_resources = {
    QNETLIB_RESOURCES_VERSION, 1, rows, 1, dialogs,
};
