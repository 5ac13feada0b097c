// What every tool says about itself: the version line of --version.
#pragma once

#include <cstdio>

namespace nltools {

// "nlterm (qnetlib) 5.13" and a line end, to standard output.
void print_version(const char *program);

}  // namespace nltools
