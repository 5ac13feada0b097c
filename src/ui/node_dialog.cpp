// The node name dialog: NL_DIALOG runs template 100 with GETCOMMSINFO as its procedure, which
// moves the caller's node name into the edit field and, on OK, back into the caller's buffer.
#include "frame/settings.h"
#include "frame/startup.h"
#include "platform/dialog/dialog.h"
#include "qnetlib.h"
#include "ui/ui.h"

char *node_name_buffer = nullptr;

namespace {

// node_name_buffer serves one dialog at a time; a second caller must not take it over.
bool node_dialog_open = false;

}  // namespace

enum : int16_t {
    NODE_DIALOG_TEMPLATE = 100,
    NODE_NAME_CONTROL = 102,
    NODE_NAME_SIZE = 32,
};

int16_t NL_DIALOG(uint16_t owner, char *node_name, uint32_t, uint32_t) {
    if (node_dialog_open || node_name == nullptr) return -1;
    node_dialog_open = true;
    node_name_buffer = node_name;
    DLGPROC procedure = MakeProcInstance(GETCOMMSINFO, library_instance);
    int16_t result = DialogBox(language_module, NODE_DIALOG_TEMPLATE, owner, procedure);
    FreeProcInstance(procedure);
    // The caller's buffer is theirs again: the procedure, called later, must not write into it.
    node_name_buffer = nullptr;
    node_dialog_open = false;
    return result;
}

int16_t GETCOMMSINFO(uint16_t dialog, uint16_t message, uint16_t wparam, uint32_t) {
    // Outside NL_DIALOG there is no caller's buffer and no dialog of ours: nothing is handled.
    if (node_name_buffer == nullptr) return 0;
    if (message == WM_INITDIALOG) {
        SetDlgItemText(dialog, NODE_NAME_CONTROL, node_name_buffer);
        return 1;
    }
    if (message != WM_COMMAND) return 0;
    if (wparam == IDOK) {
        GetDlgItemText(dialog, NODE_NAME_CONTROL, node_name_buffer, NODE_NAME_SIZE);
        EndDialog(dialog, 1);
        return 1;
    }
    if (wparam == IDCANCEL) {
        EndDialog(dialog, 0);
        return 1;
    }
    return 0;
}

void ui_reset_state() {
    node_name_buffer = nullptr;
    node_dialog_open = false;
}
