// Editing of a one-line field: typing, deleting, caret moves, and scrolling the view to the caret.
#include "platform/dialog/edit.h"

#include <algorithm>

namespace dialog_internal {
namespace {

std::size_t cells(int width) {
    return width > 0 ? static_cast<std::size_t>(width) : 0;
}

}  // namespace

// Keeps the caret's cell inside the field and wastes no cells at the right while text is
// hidden at the left (so deleting at the end scrolls the text back in).
void edit_fit(EditLine &line, int width, bool autoscroll) {
    line.caret = std::min(line.caret, line.text.size());
    std::size_t w = cells(width);
    if (!autoscroll || w == 0) {
        line.scroll = 0;
        return;
    }
    std::size_t longest_start = line.text.size() + 1 > w ? line.text.size() + 1 - w : 0;
    line.scroll = std::min(line.scroll, longest_start);
    if (line.caret < line.scroll) line.scroll = line.caret;
    if (line.caret >= line.scroll + w) line.scroll = line.caret + 1 - w;
}

void edit_set_text(EditLine &line, std::string_view text, int width, bool autoscroll) {
    line.text.assign(text);
    line.caret = line.text.size();
    line.scroll = 0;
    edit_fit(line, width, autoscroll);
}

bool edit_type(EditLine &line, char c, int width, bool autoscroll) {
    if (!autoscroll && line.text.size() + 1 >= cells(width)) return false;
    line.text.insert(line.caret, 1, c);
    ++line.caret;
    edit_fit(line, width, autoscroll);
    return true;
}

void edit_key(EditLine &line, EditKey key, int width, bool autoscroll) {
    switch (key) {
        case EditKey::Left:
            if (line.caret > 0) --line.caret;
            break;
        case EditKey::Right:
            if (line.caret < line.text.size()) ++line.caret;
            break;
        case EditKey::Home:
            line.caret = 0;
            break;
        case EditKey::End:
            line.caret = line.text.size();
            break;
        case EditKey::Backspace:
            if (line.caret > 0) line.text.erase(--line.caret, 1);
            break;
        case EditKey::Delete:
            if (line.caret < line.text.size()) line.text.erase(line.caret, 1);
            break;
    }
    edit_fit(line, width, autoscroll);
}

std::string_view edit_visible(const EditLine &line, int width) {
    std::string_view text = line.text;
    if (line.scroll >= text.size()) return {};
    return text.substr(line.scroll, cells(width));
}

int edit_caret_cell(const EditLine &line, int width) {
    if (width <= 0) return 0;
    std::size_t cell = line.caret - std::min(line.caret, line.scroll);
    return static_cast<int>(std::min(cell, cells(width) - 1));
}

}  // namespace dialog_internal
