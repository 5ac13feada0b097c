// Placeholder until this subsystem's state lands; its owner replaces this file.
#include "sessions/sessions.h"

void sessions_reset_state() {}
