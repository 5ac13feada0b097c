// Where nlrexec gets the password: the terminal without echo, or a file; never the command line.
#pragma once

#include <string>

namespace nlrexec {

// Asks on the controlling terminal with echo off; the terminal is put back on every way out.
// False when there is no terminal or the input ended.
bool password_from_terminal(const std::string &prompt, std::string &password);

// The first line of the file ("-": standard input), without its line end.
bool password_from_file(const std::string &path, std::string &password);

// Overwrites the text before it is released.
void forget(std::string &secret);

}  // namespace nlrexec
