// A plain reader of the profile format for the fuzz targets to hold the library's reader against:
// the whole file split into lines, each line looked at on its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qfuzz {

// The value of the first `key` line in a `section` of the file text, trimmed and unquoted, or
// nothing when there is none. Lines longer than the reader's line limit count as absent.
std::optional<std::string> reference_profile_value(const std::string &file_text,
                                                   const std::string &section,
                                                   const std::string &key);

// A value read as an integer setting: blanks, one minus sign, decimal digits, modulo 2^16.
uint16_t reference_profile_int(const std::string &value);

}  // namespace qfuzz
