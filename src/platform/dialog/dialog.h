// The platform's dialog services: modal dialogs from templates, run as text-mode dialogs on the
// controlling terminal, and the calls a dialog procedure uses to talk to its controls.
#pragma once

#include <cstdint>

#include "qnetlib_resources.h"

// A dialog procedure: returns 1 when it handled the message, 0 otherwise.
using DLGPROC = int16_t (*)(uint16_t dialog, uint16_t message, uint16_t wparam, uint32_t lparam);

// Messages sent to a dialog procedure.
constexpr uint16_t WM_INITDIALOG = 0x0110;  // before the dialog is first shown
constexpr uint16_t WM_COMMAND = 0x0111;     // a push button was pressed; wparam is its id

// Command ids that Enter (no default push button) and Esc send.
constexpr int16_t IDOK = 1;
constexpr int16_t IDCANCEL = 2;

// Procedure instances need no thunk on Linux: the procedure itself is its instance.
DLGPROC MakeProcInstance(DLGPROC proc, uint16_t instance);
void FreeProcInstance(DLGPROC proc);

// Runs dialog template `template_id` of module `instance` modally on the controlling terminal.
// Returns what the procedure passed to EndDialog, or -1 when the dialog cannot be created: no
// such template, no controlling terminal, a terminal that cannot address its cursor, another
// dialog already on the terminal, or the terminal lost while the dialog runs.
int16_t DialogBox(uint16_t instance, int16_t template_id, uint16_t owner, DLGPROC proc);

// Control texts of a running dialog. A null text sets the empty text. GetDlgItemText copies at
// most max - 1 characters and a NUL (nothing when max < 1) and returns the characters copied;
// an unknown dialog or control gives the empty text.
void SetDlgItemText(uint16_t dialog, int16_t id, const char *text);
int16_t GetDlgItemText(uint16_t dialog, int16_t id, char *out, int16_t max);

// Ends the dialog once the procedure returns; DialogBox then returns `result`.
void EndDialog(uint16_t dialog, int16_t result);

// Not exported; for tests that drive a dialog procedure without a terminal. Creates a dialog of
// template `template_id` of module `instance` with no terminal behind it (0 when there is no such
// template); its controls answer the calls above until dialog_close_headless.
uint16_t dialog_open_headless(uint16_t instance, int16_t template_id);
// Whether EndDialog was called on it, and with what result.
bool dialog_headless_ended(uint16_t dialog, int16_t *result);
void dialog_close_headless(uint16_t dialog);
