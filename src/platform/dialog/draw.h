// Draws a dialog on the current curses screen.
#pragma once

#include "platform/dialog/layout.h"
#include "platform/dialog/model.h"

namespace dialog_internal {

// The caption bar, the frame and the visible controls; the cursor goes to the focused control.
void draw_dialog(const Dialog &dialog, const Layout &layout);

}  // namespace dialog_internal
