// Settings dialog and interface information.
#pragma once

extern char *node_name_buffer;

void ui_reset_state();
