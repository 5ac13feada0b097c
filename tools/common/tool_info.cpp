// The tools' version line, the library's version as it was built.
#include "tool_info.h"

#include "qnetlib.h"

#ifndef NLTOOLS_VERSION
#error "the build gives NLTOOLS_VERSION"
#endif

namespace nltools {

void print_version(const char *program) {
    std::printf("%s (qnetlib) %s\n", program, NLTOOLS_VERSION);
}

}  // namespace nltools
