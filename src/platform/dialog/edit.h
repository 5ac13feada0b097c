// The one-line edit field of the text-mode dialogs: its text, caret and horizontal scroll.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace dialog_internal {

// The text of a control; caret and scroll matter only for edit fields. The text has no limit of
// its own: readers cut it to their buffers.
struct EditLine {
    std::string text;
    std::size_t caret = 0;   // index of the character the next one is typed before
    std::size_t scroll = 0;  // index of the first character shown
};

enum class EditKey { Left, Right, Home, End, Backspace, Delete };

// The field is `width` cells wide. With automatic horizontal scrolling the text grows without
// bound and the view follows the caret; without it the text stops one short of the width, so
// that the caret's cell stays inside the field.
void edit_set_text(EditLine &line, std::string_view text, int width, bool autoscroll);
bool edit_type(EditLine &line, char c, int width, bool autoscroll);  // false: refused
void edit_key(EditLine &line, EditKey key, int width, bool autoscroll);
// After the field's width changed: the caret stays, the view follows it.
void edit_fit(EditLine &line, int width, bool autoscroll);

// The characters shown in the field, and the caret's cell in it.
std::string_view edit_visible(const EditLine &line, int width);
int edit_caret_cell(const EditLine &line, int width);

}  // namespace dialog_internal
