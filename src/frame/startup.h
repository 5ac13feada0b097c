// Start-up and shutdown: what the platform runs when it loads and unloads the library.
#pragma once

#include <cstdint>

extern uint16_t language_module;
extern uint16_t stack_module;

int16_t library_start(uint16_t instance, uint16_t data_segment, uint16_t heap_size,
                      uint32_t command_line);
// WEP is exported: declared in qnetlib.h.

// Not exported: unloads and loads the library again with the current settings and environment,
// every static of every subsystem back at its load value. For tests and tools.
void qnetlib_restart();
