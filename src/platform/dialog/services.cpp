// The calls a dialog procedure makes on its dialog, the table of open dialogs, and dialogs with
// no terminal behind them for tests.
#include <algorithm>
#include <cstring>
#include <list>

#include "platform/dialog/layout.h"
#include "platform/dialog/model.h"
#include "platform/platform.h"

namespace dialog_internal {
namespace {

// Holds plain pointers and owns nothing: OpenDialog enters its dialog on construction and takes it
// out on destruction.
std::vector<Dialog *> &open_dialogs() {
    static std::vector<Dialog *> dialogs;
    return dialogs;
}

uint16_t unused_handle() {
    static uint16_t next = 0x0100;
    for (;;) {
        // The counter wraps from 0xFFFF to 0. Zero is passed over because dialog_open_headless
        // returns it for failure, and after a wrap the handles still in use are passed over too.
        uint16_t handle = next++;
        if (handle != 0 && find_dialog(handle) == nullptr) return handle;
    }
}

ControlKind kind_of(uint16_t control_class) {
    switch (control_class) {
        case NL_DLG_EDIT:
            return ControlKind::Edit;
        case NL_DLG_BUTTON:
            return ControlKind::Button;
        // An unknown class becomes plain text, which tab_stop never accepts.
        default:
            return ControlKind::Static;
    }
}

}  // namespace

const nl_dialog_template *find_template(uint16_t instance, int16_t template_id) {
    const nl_module_resources *resources = platform_module_resources(instance);
    // The version is checked before the dialog table is touched, since another format may lay it
    // out differently.
    if (resources == nullptr || resources->format_version != QNETLIB_RESOURCES_VERSION) {
        return nullptr;
    }
    for (int16_t i = 0; i < resources->dialog_count; ++i) {
        const nl_dialog_template &dialog = resources->dialogs[i];
        if (dialog.id != template_id) continue;
        // A module's template is outside input: its item table must be there to be walked.
        bool items_there = dialog.item_count == 0 || (dialog.item_count > 0 && dialog.items);
        // The first template with the id decides: if its items are unusable the search ends with
        // nullptr, even if a later one has the same id.
        return items_there ? &dialog : nullptr;
    }
    return nullptr;
}

bool visible(const Control &control) {
    return (control.item->style & NL_WS_VISIBLE) != 0;
}

bool tab_stop(const Control &control) {
    return visible(control) && control.kind != ControlKind::Static &&
           (control.item->style & NL_WS_TABSTOP) != 0;
}

bool autoscrolls(const Control &control) {
    return control.kind == ControlKind::Edit && (control.item->style & NL_ES_AUTOHSCROLL) != 0;
}

bool default_button(const Control &control) {
    // The low four bits are compared as one number, so the other style bits have no say in it.
    return control.kind == ControlKind::Button &&
           (control.item->style & 0x0Fu) == NL_BS_DEFPUSHBUTTON;
}

// With duplicate ids the first in template order is found. The pointer leads into the vector and
// holds only while no control is added or removed.
Control *find_control(Dialog &dialog, int16_t id) {
    auto found = std::find_if(dialog.controls.begin(), dialog.controls.end(),
                              [id](const Control &c) { return c.item->id == id; });
    return found == dialog.controls.end() ? nullptr : &*found;
}

OpenDialog::OpenDialog(const nl_dialog_template &source) {
    // Only pointers to the template and its items are kept, so the template must outlive the
    // dialog.
    dialog_.source = &source;
    for (int16_t i = 0; i < source.item_count; ++i) {
        Control control;
        control.item = &source.items[i];
        control.kind = kind_of(control.item->control_class);
        control.width = cells_across(control.item->cx);
        const char *text = control.item->text != nullptr ? control.item->text : "";
        // The kind has to be set by now, because autoscrolls looks at it. Texts of every kind go
        // through here, which also leaves the caret at the end.
        edit_set_text(control.line, text, control.width, autoscrolls(control));
        dialog_.controls.push_back(std::move(control));
    }
    // The handle is drawn while this dialog is not yet in the table, and the dialog is entered
    // last, once its controls are complete.
    dialog_.handle = unused_handle();
    open_dialogs().push_back(&dialog_);
}

OpenDialog::~OpenDialog() {
    // Matches by address, which holds because an OpenDialog can be neither copied nor moved.
    std::erase(open_dialogs(), &dialog_);
}

Dialog *find_dialog(uint16_t handle) {
    for (Dialog *dialog : open_dialogs()) {
        if (dialog->handle == handle) return dialog;
    }
    return nullptr;
}

}  // namespace dialog_internal

using namespace dialog_internal;

namespace {

// A list, because its nodes stay put as others come and go: the table of open dialogs keeps the
// address of each one.
std::list<OpenDialog> &headless_dialogs() {
    static std::list<OpenDialog> dialogs;
    return dialogs;
}

}  // namespace

// The procedure is handed back as it is, with nothing allocated, so FreeProcInstance has nothing
// to release.
DLGPROC MakeProcInstance(DLGPROC proc, uint16_t) {
    return proc;
}

void FreeProcInstance(DLGPROC) {}

// An unknown dialog or control is ignored, and a null text empties the control.
void SetDlgItemText(uint16_t dialog, int16_t id, const char *text) {
    Dialog *d = find_dialog(dialog);
    Control *control = d != nullptr ? find_control(*d, id) : nullptr;
    if (control == nullptr) return;
    edit_set_text(control->line, text != nullptr ? text : "", control->width,
                  autoscrolls(*control));
}

// `max` counts the terminator: with 5, "Cancel" is stored as "Canc" and 4 is returned. An unknown
// dialog or control gives an empty string and 0, just as an empty field does.
int16_t GetDlgItemText(uint16_t dialog, int16_t id, char *out, int16_t max) {
    if (out == nullptr || max < 1) return 0;
    Dialog *d = find_dialog(dialog);
    Control *control = d != nullptr ? find_control(*d, id) : nullptr;
    std::size_t count = 0;
    if (control != nullptr) {
        count = std::min(control->line.text.size(), static_cast<std::size_t>(max - 1));
        std::memcpy(out, control->line.text.data(), count);
    }
    out[count] = '\0';
    return static_cast<int16_t>(count);
}

// Only leaves a mark: the dialog stays in the table and its handle keeps working until its
// OpenDialog is destroyed. A second call replaces the result.
void EndDialog(uint16_t dialog, int16_t result) {
    Dialog *d = find_dialog(dialog);
    if (d == nullptr) return;
    d->ended = true;
    d->result = result;
}

uint16_t dialog_open_headless(uint16_t instance, int16_t template_id) {
    const nl_dialog_template *source = find_template(instance, template_id);
    if (source == nullptr) return 0;
    return headless_dialogs().emplace_back(*source).dialog().handle;
}

// False stands both for a dialog still running and for an unknown handle, and `result` is then
// left untouched.
bool dialog_headless_ended(uint16_t dialog, int16_t *result) {
    Dialog *d = find_dialog(dialog);
    if (d == nullptr || !d->ended) return false;
    if (result != nullptr) *result = d->result;
    return true;
}

void dialog_close_headless(uint16_t dialog) {
    // Removing the entry runs ~OpenDialog, which retires the handle. Only headless dialogs are
    // searched, so the handle of another dialog changes nothing.
    headless_dialogs().remove_if(
        [dialog](OpenDialog &open) { return open.dialog().handle == dialog; });
}
