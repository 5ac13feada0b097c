// nlinfo: reports how libqnetlib.so sets itself up for any program here: its version and file,
// settings files, trace, language module and vector level, as the shared object itself tells
// them.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "common/tool_info.h"
#include "qnetlib.h"

namespace {

void usage(FILE *to) {
    std::fprintf(
        to,
        "usage: nlinfo [--help | --version]\n"
        "Reports how libqnetlib.so loads for the programs that run here: its version and\n"
        "file, the profile directory and files it reads, the trace mask and file, and the\n"
        "language module of its node-name dialog, and the vector level of its telnet filter.\n"
        "The environment is the programs' own ($QNETLIB_WINDIR, $HOME, $XDG_CONFIG_HOME,\n"
        "$QNETLIB_DRIVE_x, $QNETLIB_SIMD).\n"
        "Exit status: 0 after the report, 2 for a bad option, 1 when the library cannot\n"
        "tell an item.\n");
}

bool failed = false;

// One item as the library reports it; "" when it cannot tell.
std::string info(int16_t item) {
    char text[4096];
    int16_t err = 0;
    if (NL_GETLIBRARYINFO(item, text, sizeof text, &err) < 0) {
        std::fprintf(stderr, "nlinfo: the library cannot tell item %d (error %d)\n", item, err);
        // Callers see the same "" for a failed item and an empty one and print their fallback text
        // for both; this flag is what tells them apart in the exit status.
        failed = true;
        return "";
    }
    return text;
}

bool exists(const std::string &path) {
    struct stat st {};
    // stat follows symbolic links, so a link whose target is gone counts as absent.
    return stat(path.c_str(), &st) == 0;
}

void report_profile_file(const char *name, int16_t item) {
    const std::string path = info(item);
    std::printf("  %-11s %s\n", name, path.empty() ? "not found (defaults apply)" : path.c_str());
}

void report_trace() {
    const std::string mask = info(NL_LIBINFO_TRACE_MASK);
    const std::string categories = info(NL_LIBINFO_TRACE_CATEGORIES);
    // The mask comes as text, so off is the string "0".
    if (mask == "0") {
        std::printf("Trace mask:      0 (trace off)\n");
    } else if (categories.empty()) {
        std::printf("Trace mask:      %s (selects no category)\n", mask.c_str());
    } else {
        std::printf("Trace mask:      %s (%s)\n", mask.c_str(), categories.c_str());
    }
    const std::string file = info(NL_LIBINFO_TRACE_FILE);
    if (file.empty()) {
        std::printf("Trace file:      none\n");
        return;
    }
    // The file has a name as configured and a Linux path it maps to. A name without a path is
    // reported as such, since there is nothing to look for on disk.
    const std::string path = info(NL_LIBINFO_TRACE_PATH);
    if (path.empty()) {
        std::printf("Trace file:      %s (cannot be mapped to a Linux path)\n", file.c_str());
        return;
    }
    std::printf("Trace file:      %s -> %s (%s)\n", file.c_str(), path.c_str(),
                exists(path) ? "exists, lines are appended" : "absent: create it to start tracing");
}

}  // namespace

int main(int argc, char **argv) {
    if (argc > 1) {
        if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
            usage(stdout);
            return 0;
        }
        if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
            nltools::print_version("nlinfo");
            return 0;
        }
        const char *bad = nullptr;
        for (int i = 1; i < argc && bad == nullptr; ++i) {
            if (std::strcmp(argv[i], "--help") != 0 && std::strcmp(argv[i], "--version") != 0) {
                bad = argv[i];
            }
        }
        if (bad == nullptr) {
            std::fprintf(stderr, "nlinfo: one option at a time\n");
        } else if (bad[0] == '-') {
            std::fprintf(stderr, "nlinfo: unknown option '%s'\n", bad);
        } else {
            std::fprintf(stderr, "nlinfo: takes no arguments, not '%s'\n", bad);
        }
        usage(stderr);
        return 2;
    }

    nl_interface_info record{};
    NL_GETINFO(&record);
    std::printf("%s %s\n", info(NL_LIBINFO_DESCRIPTION).c_str(), record.version);
    std::printf("Library file:    %s\n", info(NL_LIBINFO_LIBRARY_FILE).c_str());
    std::printf("Module name:     %s\n", info(NL_LIBINFO_MODULE_NAME).c_str());
    std::printf("Profile dir:     %s\n", info(NL_LIBINFO_PROFILE_DIR).c_str());
    std::printf("Profile files:\n");
    report_profile_file("WIN.INI", NL_LIBINFO_WIN_INI);
    report_profile_file("TALVIX.INI", NL_LIBINFO_TALVIX_INI);
    report_trace();
    const std::string module = info(NL_LIBINFO_LANGUAGE_MODULE);
    std::printf("Language module: %s\n",
                module.empty() ? "the library's own dialog" : module.c_str());
    std::printf("Vector level:    %s\n", info(NL_LIBINFO_VECTOR_LEVEL).c_str());
    return failed ? 1 : 0;
}
