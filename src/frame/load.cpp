// The library's load and unload on Linux: its instance handle, the ELF constructor that plays the
// platform's load, the destructor that plays its unload, and qnetlib_restart that does both.
#include "frame/settings.h"
#include "frame/startup.h"
#include "frame/trace.h"
#include "names/names.h"
#include "platform/platform.h"
#include "sessions/sessions.h"
#include "sockets/slots.h"
#include "telnet/telnet_scan.h"
#include "ui/library_info.h"
#include "ui/ui.h"

// Defined here so that whatever links the settings code links the load with it: a program built
// on the static libraries starts the library as one built on the shared object does.
uint16_t library_instance = 0;

namespace {

// The platform's start-up, then the free-slot counter: every slot is free at load. The telnet
// filter's level is chosen once the trace can say why a named one was refused.
void start() {
    library_start(platform_library_instance(), 0, 0, 0);
    MaxCons = SLOT_COUNT;
    telnet_scan_choose();
    library_info_vector_level_from(telnet_scan_current_name);
}

__attribute__((constructor)) void library_load() {
    start();
}

__attribute__((destructor)) void library_unload() {
    WEP();
}

}  // namespace

void qnetlib_restart() {
    WEP();
    language_module = 0;
    stack_module = 0;
    settings_reset_state();
    trace_reset_state();
    slots_reset_state();
    names_reset_state();
    sessions_reset_state();
    ui_reset_state();
    platform_reset();
    start();
}
