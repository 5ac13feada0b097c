// The tools' version line: the version of the library's header they were built with.
#include "tool_info.h"

#include "qnetlib.h"

namespace nltools {

void print_version(const char *program) {
    std::printf("%s (qnetlib) %s\n", program, QNETLIB_VERSION_STRING);
}

}  // namespace nltools
