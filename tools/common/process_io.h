// What nlterm and nlrexec share of the process around them: the user's login name and whole
// writes to a descriptor.
#pragma once

#include <cstddef>
#include <string>

namespace nltools {

// The name the user logged in as: the session's login, else the password entry of the real user
// id, else $USER; "" when none of them knows.
std::string login_name();

// Writes all of data to fd, again after an interrupted or partial write; false when a write fails
// or the descriptor takes nothing more.
bool write_all(int fd, const char *data, size_t size);

}  // namespace nltools
