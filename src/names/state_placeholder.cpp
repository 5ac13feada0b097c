// Placeholder until this subsystem's state lands; its owner replaces this file.
#include "names/names.h"

void names_reset_state() {}
