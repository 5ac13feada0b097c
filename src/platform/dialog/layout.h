// Where a dialog template's parts fall on a character-cell screen, and the "&" mnemonics of
// control texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qnetlib_resources.h"

namespace dialog_internal {

struct CellRect {
    int row = 0;
    int col = 0;
    int rows = 1;
    int cols = 0;
};

// A dialog unit is a quarter of a character cell across and an eighth of one down, rounded to
// the nearest cell.
int cells_across(int dialog_units);
int cells_down(int dialog_units);

struct Layout {
    CellRect frame;                  // the whole dialog: caption bar, borders and client area
    CellRect client;                 // inside the borders
    std::vector<CellRect> controls;  // one line each, in template order, cut to the client area
};

// The template's position counts from the screen's corner; a dialog that would run off the
// screen is moved back onto it as far as it fits.
Layout layout_dialog(const nl_dialog_template &dialog, int screen_rows, int screen_cols);

// "&x" shows x underlined and makes it the mnemonic; "&&" shows one "&".
struct Mnemonic {
    std::string shown;
    int underline = -1;  // index in `shown`, -1 for none
    char letter = 0;     // upper case, 0 for none
};
Mnemonic parse_mnemonic(std::string_view text);

}  // namespace dialog_internal
