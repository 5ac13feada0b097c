// --trace DIR: the program run again with the library tracing every category into DIR.
#pragma once

#include <string>

namespace nltools {

// Makes DIR the library's profile directory for this run: its TALVIX.INI turns every trace
// category on into DIR/talvix.txt and holds the user's own settings after that, and every
// other file of the user's profile directory is linked there, so the run differs in its trace
// only. Then runs the program again with the same arguments; returns only when that cannot be
// done, with `why`. In the program run again it returns true at once.
bool run_traced(const std::string &dir, char **argv, std::string &why);

}  // namespace nltools
