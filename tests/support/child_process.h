// A piece of a test run in a forked child: for what must not touch the test process (a mount
// namespace of its own) or may hang (a lock inherited across fork).
#pragma once

#include <functional>
#include <string>

namespace qtest {

// Runs body in a child and gives back the text it returns ("" when all went well), "timed out"
// when the child has not ended within `seconds` (it is killed then), or how it died.
std::string run_in_child(const std::function<std::string()> &body, int seconds);

}  // namespace qtest
