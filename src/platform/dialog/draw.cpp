// Text-mode drawing of a dialog: a caption bar, a line frame, static texts with their mnemonic
// underlined, edit fields and push buttons, everything cut at the screen's edges.
#define NCURSES_NOMACROS
#include "platform/dialog/draw.h"

#include <curses.h>

#include <algorithm>
#include <string>

namespace dialog_internal {
namespace {

// Writes as much of `text` as fits before column `end` and the screen's right edge.
void put(int row, int col, std::string_view text, attr_t look, int end) {
    // The tighter of the two limits wins, and `end` itself is never written. A start left of
    // column 0 drops the whole text instead of cutting it.
    end = std::min(end, getmaxx(stdscr));
    if (row < 0 || row >= getmaxy(stdscr) || col < 0 || col >= end) return;
    // The test above leaves at least one cell here. For example, 15 characters at column 70 of an
    // 80-column screen come out as the first 10.
    int count = std::min(static_cast<int>(text.size()), end - col);
    wattrset(stdscr, look);
    mvwaddnstr(stdscr, row, col, text.data(), count);
    // put_char sets no attributes of its own, so a look left on here would carry over into the
    // frame's lines.
    wattrset(stdscr, A_NORMAL);
}

// Takes a chtype because the ACS_ line characters carry attribute bits that a plain text cannot
// hold. Cells off the screen are skipped one by one, so a frame that is too large still shows the
// part that fits.
void put_char(int row, int col, chtype ch) {
    if (row < 0 || row >= getmaxy(stdscr) || col < 0 || col >= getmaxx(stdscr)) return;
    mvwaddch(stdscr, row, col, ch);
}

// A text with its mnemonic letter underlined.
void put_label(int row, int col, const Mnemonic &label, attr_t look, int end) {
    put(row, col, label.shown, look, end);
    if (label.underline >= 0) {
        // Writes the letter a second time over its own cell. The index must lie inside `shown`, as
        // substr throws when it is past the end; draw_button resets it after cutting a label for
        // this reason.
        put(row, col + label.underline,
            std::string_view(label.shown).substr(static_cast<std::size_t>(label.underline), 1),
            look | A_UNDERLINE, end);
    }
}

void draw_frame(const CellRect &frame, const char *caption) {
    // A negative width converted to size_t would ask for a huge string, hence the floor at 0.
    std::string bar(static_cast<std::size_t>(std::max(frame.cols, 0)), ' ');
    std::string_view title = caption != nullptr ? caption : "";
    title = title.substr(0, std::min(title.size(), bar.size()));
    // The title was cut to the bar first, so the subtraction cannot wrap. A 9-character title in a
    // 40-cell bar starts at cell 15, and the odd cell goes to the right.
    bar.replace((bar.size() - title.size()) / 2, title.size(), title);
    put(frame.row, frame.col, bar, A_REVERSE, frame.col + frame.cols);
    int last_row = frame.row + frame.rows - 1, last_col = frame.col + frame.cols - 1;
    // The caption bar stands in for the top border, so the sides start one row below it and stop
    // above the corners.
    for (int row = frame.row + 1; row < last_row; ++row) {
        put_char(row, frame.col, ACS_VLINE);
        put_char(row, last_col, ACS_VLINE);
    }
    put_char(last_row, frame.col, ACS_LLCORNER);
    for (int col = frame.col + 1; col < last_col; ++col)
        put_char(last_row, col, ACS_HLINE);
    put_char(last_row, last_col, ACS_LRCORNER);
}

// A field with a border shows as a filled bar, one without as an underline.
void draw_edit(const Control &control, const CellRect &cell) {
    attr_t look = (control.item->style & NL_WS_BORDER) != 0 ? A_REVERSE : A_UNDERLINE;
    // The blanks matter: they carry the reverse or underline look across the unused part of the
    // field. The width is positive because draw_dialog skips narrower cells.
    std::string field(static_cast<std::size_t>(cell.cols), ' ');
    std::string_view shown = edit_visible(control.line, cell.cols);
    // edit_visible gives at most `cols` characters, so this overwrites blanks and never lengthens
    // the field.
    field.replace(0, shown.size(), shown);
    put(cell.row, cell.col, field, look, cell.col + cell.cols);
}

// "[ text ]" across the button's cells; the default button is bold, the focused one reversed.
int draw_button(const Control &control, const CellRect &cell, bool focused) {
    Mnemonic label = parse_mnemonic(control.line.text);
    int inner = std::max(cell.cols - 2, 0);
    label.shown.resize(std::min(label.shown.size(), static_cast<std::size_t>(inner)));
    // When the cut took the mnemonic letter away, nothing may be underlined, or put_label would
    // index past the text.
    if (label.underline >= static_cast<int>(label.shown.size())) label.underline = -1;
    // With the button at column 10, 12 cells wide and labelled "OK", `inner` is 10 and the text
    // starts at 10 + 1 + 4 = 15.
    int text_col = cell.col + 1 + (inner - static_cast<int>(label.shown.size())) / 2;
    attr_t look = (focused ? A_REVERSE : A_NORMAL) | (default_button(control) ? A_BOLD : A_NORMAL);
    int end = cell.col + cell.cols;
    // The order counts: blanks give the whole button its look, then the brackets and the label go
    // on top. In a button one cell wide "]" lands on "[" and the label gets no room.
    put(cell.row, cell.col, std::string(static_cast<std::size_t>(cell.cols), ' '), look, end);
    put(cell.row, cell.col, "[", look, end);
    put(cell.row, end - 1, "]", look, end);
    put_label(cell.row, text_col, label, look, end - 1);
    return text_col;
}

}  // namespace

// `layout.controls[i]` is read for each control without a check, so the layout must come from the
// same template as the dialog, with its items in the same order.
void draw_dialog(const Dialog &dialog, const Layout &layout) {
    werase(stdscr);
    draw_frame(layout.frame, dialog.source->caption);
    // The cursor rests on the frame's corner when no control has the focus, or when the focused
    // one is hidden or has no cells.
    int cursor_row = layout.frame.row, cursor_col = layout.frame.col;
    for (std::size_t i = 0; i < dialog.controls.size(); ++i) {
        const Control &control = dialog.controls[i];
        const CellRect &cell = layout.controls[i];
        if (!visible(control) || cell.cols <= 0) continue;
        bool focused = static_cast<int>(i) == dialog.focus;
        int col = cell.col;
        switch (control.kind) {
            case ControlKind::Static:
                put_label(cell.row, cell.col, parse_mnemonic(control.line.text), A_NORMAL,
                          cell.col + cell.cols);
                break;
            case ControlKind::Edit:
                draw_edit(control, cell);
                // The caret's cell is relative to the field and already allows for scrolling, so
                // adding the field's column gives the screen position.
                col = cell.col + edit_caret_cell(control.line, cell.cols);
                break;
            case ControlKind::Button:
                col = draw_button(control, cell, focused);
                break;
        }
        if (focused) {
            cursor_row = cell.row;
            cursor_col = col;
        }
    }
    // A dialog larger than the screen can put the focused control beyond its edge, and wmove
    // refuses such a position, so the cursor is held to the last row and column.
    wmove(stdscr, std::min(cursor_row, getmaxy(stdscr) - 1),
          std::min(cursor_col, getmaxx(stdscr) - 1));
    wrefresh(stdscr);
}

}  // namespace dialog_internal
