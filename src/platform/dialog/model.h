// Internals of the dialog services: a dialog made from its template, its controls, and the table
// of dialogs that are open.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/dialog/dialog.h"
#include "platform/dialog/edit.h"

namespace dialog_internal {

enum class ControlKind { Static, Edit, Button };

struct Control {
    const nl_dialog_item *item = nullptr;
    ControlKind kind = ControlKind::Static;
    EditLine line;  // the control's text
    int width = 0;  // cells across; the terminal layout may cut it to the screen
};

struct Dialog {
    const nl_dialog_template *source = nullptr;
    std::vector<Control> controls;  // in template order
    uint16_t handle = 0;
    int focus = -1;  // index into controls, -1 for none
    bool ended = false;
    int16_t result = 0;
};

// Template `template_id` of the module, or nullptr.
const nl_dialog_template *find_template(uint16_t instance, int16_t template_id);

bool visible(const Control &control);
bool tab_stop(const Control &control);
bool autoscrolls(const Control &control);
bool default_button(const Control &control);
Control *find_control(Dialog &dialog, int16_t id);

// A dialog built from its template and in the table of open dialogs for as long as it lives, so
// that its handle reaches it from the procedure's calls.
class OpenDialog {
  public:
    explicit OpenDialog(const nl_dialog_template &source);
    ~OpenDialog();
    OpenDialog(const OpenDialog &) = delete;
    OpenDialog &operator=(const OpenDialog &) = delete;

    Dialog &dialog() { return dialog_; }

  private:
    Dialog dialog_;
};

Dialog *find_dialog(uint16_t handle);

}  // namespace dialog_internal
