// nlinfo: reports how the library loaded here: its version, settings files, trace and language.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "frame/settings.h"
#include "frame/startup.h"
#include "frame/trace.h"
#include "platform/platform.h"

namespace {

bool exists(const char *path) {
    struct stat st {};
    return stat(path, &st) == 0;
}

// A profile file as the library reads it: a bare name in the profile directory.
void report_profile_file(const char *name) {
    char mapped[512];
    if (platform_find_file(name, mapped, sizeof mapped)) {
        std::printf("  %-11s %s\n", name, mapped);
    } else {
        std::printf("  %-11s not found (defaults apply)\n", name);
    }
}

void report_trace() {
    std::printf("Trace mask:      %lu", static_cast<unsigned long>(trace_mask));
    const char *separator = " (";
    for (uint32_t bit = 1; bit <= 0x8000u; bit <<= 1) {
        if ((trace_mask & bit) == 0) continue;
        const char *name = trace_category_name(static_cast<uint16_t>(bit));
        std::printf("%s%s", separator, name ? name : "unused bit");
        separator = ", ";
    }
    if (trace_mask == 0) {
        std::printf(" (trace off)\n");
    } else if ((trace_mask & 0xFFFFu) == 0) {
        std::printf(" (bits above 15 select nothing)\n");
    } else {
        std::printf(")\n");
    }
    if (trace_path[0] == '\0') {
        std::printf("Trace file:      none\n");
        return;
    }
    char mapped[512];
    if (!platform_map_path(trace_path, mapped, sizeof mapped)) {
        std::printf("Trace file:      %s (cannot be mapped to a Linux path)\n", trace_path);
        return;
    }
    std::printf(
        "Trace file:      %s -> %s (%s)\n", trace_path, mapped,
        exists(mapped) ? "exists, lines are appended" : "absent: create it to start tracing");
}

void report_language() {
    if (language_module == library_instance) {
        std::printf("Language module: the library's own dialog\n");
        return;
    }
    const char *path = platform_module_path(language_module);
    std::printf("Language module: %s\n", path != nullptr ? path : "(unknown module)");
}

}  // namespace

int main() {
    std::printf("%s %s\n", module_description(), module_version());
    std::printf("Module name:     %s\n", module_name());
    std::printf("Profile dir:     %s\n", platform_profile_dir());
    std::printf("Profile files:\n");
    report_profile_file("WIN.INI");
    report_profile_file("TALVIX.INI");
    report_trace();
    report_language();
    return 0;
}
