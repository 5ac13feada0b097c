// Test language module for the start-up: dialog 100 of its own, and string rows that differ from
// the library's so that a test sees which table a text came from.
#include "qnetlib_resources.h"

namespace {

const nl_string_row rows[] = {
    {4001, "FRAMELANG"},
    {4002, "Frame language module"},
    {4003, "9.99"},
    {46, "OTHER.INI"},
};

const nl_dialog_item items[] = {
    {102, NL_DLG_EDIT, "", 4, 20, 120, 12, NL_WS_CHILD | NL_WS_VISIBLE | NL_WS_TABSTOP},
    {1, NL_DLG_BUTTON, "OK", 128, 4, 32, 14, NL_WS_CHILD | NL_WS_VISIBLE | NL_BS_DEFPUSHBUTTON},
};

const nl_dialog_template dialogs[] = {
    {100, 20, 20, 164, 36, NL_WS_POPUP | NL_WS_CAPTION, "frame_lang dialog", "Helv", 8, 2, items},
};

}  // namespace

extern "C" __attribute__((visibility("default")))
const nl_module_resources qnetlib_module_resources = {
    QNETLIB_RESOURCES_VERSION, 4, rows, 1, dialogs,
};
