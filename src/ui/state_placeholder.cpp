// Placeholder until this subsystem's state lands; its owner replaces this file.
#include "ui/ui.h"

void ui_reset_state() {}
