// Dialog units to character cells, and the mnemonic letters of control texts.
#include "platform/dialog/layout.h"

#include <algorithm>
#include <cctype>

namespace dialog_internal {

// Adding half a cell before dividing rounds to the nearest: 5 units give 1 cell, 6 give 2, and 1
// gives none. Negative input counts as 0.
int cells_across(int dialog_units) {
    return dialog_units > 0 ? (dialog_units + 2) / 4 : 0;
}
int cells_down(int dialog_units) {
    return dialog_units > 0 ? (dialog_units + 4) / 8 : 0;
}

namespace {

// The outer max decides when the dialog is too long: 30 cells from 70 on an 80-cell screen move to
// 50, while 100 cells start at 0 and run off the far end.
int onto_screen(int start, int length, int screen_length) {
    return std::max(0, std::min(start, screen_length - length));
}

// Item positions count from the client area's corner. The height keeps its default of one row,
// whatever the item asks for.
CellRect place_control(const nl_dialog_item &item, const CellRect &client) {
    CellRect cell;
    cell.row = client.row + cells_down(item.y);
    cell.col = client.col + cells_across(item.x);
    int room = client.col + client.cols - cell.col;
    bool inside = cell.row < client.row + client.rows && room > 0;
    // Zero columns mark a control that has no place in the client area, and draw_dialog leaves it
    // out. A 10-cell control 35 cells into a 40-cell client area is cut to 5.
    cell.cols = inside ? std::min(cells_across(item.cx), room) : 0;
    return cell;
}

}  // namespace

Layout layout_dialog(const nl_dialog_template &dialog, int screen_rows, int screen_cols) {
    Layout layout;
    layout.client.rows = cells_down(dialog.cy);
    layout.client.cols = cells_across(dialog.cx);
    layout.frame.rows = layout.client.rows + 2;
    layout.frame.cols = layout.client.cols + 2;
    // The frame must be settled before the client area, which sits one cell inside it, and that
    // before the controls placed in it.
    layout.frame.row = onto_screen(cells_down(dialog.y), layout.frame.rows, screen_rows);
    layout.frame.col = onto_screen(cells_across(dialog.x), layout.frame.cols, screen_cols);
    layout.client.row = layout.frame.row + 1;
    layout.client.col = layout.frame.col + 1;
    for (int16_t i = 0; i < dialog.item_count; ++i) {
        layout.controls.push_back(place_control(dialog.items[i], layout.client));
    }
    return layout;
}

Mnemonic parse_mnemonic(std::string_view text) {
    Mnemonic m;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '&') {
            m.shown += text[i];
            continue;
        }
        // A lone "&" at the end of the text is dropped.
        if (++i == text.size()) break;
        if (text[i] != '&' && m.underline < 0) {
            // Taken before the letter is appended, so it indexes `shown`, not `text`: "Save &&
            // &Quit" becomes "Save & Quit" with underline 7 and letter 'Q'. A later "&x" only
            // loses its "&".
            m.underline = static_cast<int>(m.shown.size());
            m.letter = static_cast<char>(std::toupper(static_cast<unsigned char>(text[i])));
        }
        m.shown += text[i];
    }
    return m;
}

}  // namespace dialog_internal
