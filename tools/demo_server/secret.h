// Comparing a client's credentials with the demo account without leaking where they differ.
#pragma once

#include <string_view>

namespace demo {

// True when a and b are equal. The time taken depends on the lengths only, not on the contents.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace demo
