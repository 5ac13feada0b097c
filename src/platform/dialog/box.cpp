// The modal dialog: runs a template on the controlling terminal, turning keys into focus moves,
// edits and button presses until the procedure ends the dialog.
#include "platform/dialog/draw.h"
#include "platform/dialog/layout.h"
#include "platform/dialog/model.h"
#include "platform/dialog/terminal.h"

namespace dialog_internal {
namespace {

// One terminal, so one dialog on it at a time.
bool dialog_running = false;

class RunningFlag {
  public:
    RunningFlag() { dialog_running = true; }
    ~RunningFlag() { dialog_running = false; }
    RunningFlag(const RunningFlag &) = delete;
    RunningFlag &operator=(const RunningFlag &) = delete;
};

// Next tab stop from `from` in direction `step` (+1 or -1), wrapping; `from` itself when none.
int next_tab_stop(const Dialog &dialog, int from, int step) {
    int count = static_cast<int>(dialog.controls.size());
    for (int n = 1; n <= count; ++n) {
        int i = ((from + step * n) % count + count) % count;
        if (tab_stop(dialog.controls[static_cast<std::size_t>(i)])) return i;
    }
    return from;
}

void press(Dialog &dialog, DLGPROC proc, int16_t id) {
    proc(dialog.handle, WM_COMMAND, static_cast<uint16_t>(id), 0);
}

int16_t default_command(const Dialog &dialog) {
    for (const Control &control : dialog.controls) {
        if (visible(control) && default_button(control)) return control.item->id;
    }
    return IDOK;
}

// Alt+letter: a static text's mnemonic moves to the control after it, a button's presses it.
// An edit field's text is the user's, so an "&" typed there makes no mnemonic.
void mnemonic(Dialog &dialog, DLGPROC proc, char letter) {
    for (std::size_t i = 0; i < dialog.controls.size(); ++i) {
        const Control &control = dialog.controls[i];
        if (!visible(control) || control.kind == ControlKind::Edit ||
            parse_mnemonic(control.line.text).letter != letter) {
            continue;
        }
        if (control.kind == ControlKind::Static) {
            dialog.focus = next_tab_stop(dialog, static_cast<int>(i), 1);
        } else {
            dialog.focus = static_cast<int>(i);
            if (control.kind == ControlKind::Button) press(dialog, proc, control.item->id);
        }
        return;
    }
}

void edit(Control &control, const Key &key) {
    static constexpr std::pair<Key::Type, EditKey> edit_keys[] = {
        {Key::Left, EditKey::Left},           {Key::Right, EditKey::Right},
        {Key::Home, EditKey::Home},           {Key::End, EditKey::End},
        {Key::Backspace, EditKey::Backspace}, {Key::Delete, EditKey::Delete},
    };
    if (key.type == Key::Char) {
        edit_type(control.line, key.c, control.width, autoscrolls(control));
        return;
    }
    for (const auto &[type, edit_key_code] : edit_keys) {
        if (key.type == type)
            edit_key(control.line, edit_key_code, control.width, autoscrolls(control));
    }
}

void handle_key(Dialog &dialog, DLGPROC proc, const Key &key) {
    Control *focused =
        dialog.focus >= 0 ? &dialog.controls[static_cast<std::size_t>(dialog.focus)] : nullptr;
    switch (key.type) {
        case Key::Tab:
        case Key::BackTab:
            dialog.focus = next_tab_stop(dialog, dialog.focus, key.type == Key::Tab ? 1 : -1);
            return;
        case Key::Enter:
            press(dialog, proc, default_command(dialog));
            return;
        case Key::Escape:
            press(dialog, proc, IDCANCEL);
            return;
        case Key::Alt:
            mnemonic(dialog, proc, key.c);
            return;
        default:
            break;
    }
    if (focused == nullptr) return;
    if (focused->kind == ControlKind::Button && key.type == Key::Char && key.c == ' ') {
        press(dialog, proc, focused->item->id);
    } else if (focused->kind == ControlKind::Edit) {
        edit(*focused, key);
    }
}

Layout fit_to_screen(Dialog &dialog, const TerminalSession &terminal) {
    Layout layout = layout_dialog(*dialog.source, terminal.rows(), terminal.cols());
    for (std::size_t i = 0; i < dialog.controls.size(); ++i) {
        Control &control = dialog.controls[i];
        control.width = layout.controls[i].cols;
        edit_fit(control.line, control.width, autoscrolls(control));
    }
    return layout;
}

}  // namespace
}  // namespace dialog_internal

using namespace dialog_internal;

// The owner window has no counterpart on a terminal: the dialog stands on the whole screen.
int16_t DialogBox(uint16_t instance, int16_t template_id, uint16_t, DLGPROC proc) {
    const nl_dialog_template *source = find_template(instance, template_id);
    if (source == nullptr || proc == nullptr || dialog_running) return -1;
    TerminalSession terminal;
    if (!terminal.ok()) return -1;
    RunningFlag running;
    OpenDialog open(*source);
    Dialog &dialog = open.dialog();
    Layout layout = fit_to_screen(dialog, terminal);
    dialog.focus = next_tab_stop(dialog, -1, 1);
    int16_t first =
        dialog.focus >= 0 ? dialog.controls[static_cast<std::size_t>(dialog.focus)].item->id : 0;
    proc(dialog.handle, WM_INITDIALOG, static_cast<uint16_t>(first), 0);
    while (!dialog.ended) {
        draw_dialog(dialog, layout);
        Key key = terminal.read_key();
        if (key.type == Key::Lost) return -1;
        if (key.type == Key::Resize) {
            layout = fit_to_screen(dialog, terminal);
        } else {
            handle_key(dialog, proc, key);
        }
    }
    return dialog.result;
}
