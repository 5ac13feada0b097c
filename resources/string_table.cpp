// The library's string table: names of its settings and its version strings, by row number.
#include "library_resources.h"

// One row a line, so that the table reads as the row list it is.
// clang-format off
extern const nl_string_row library_string_rows[] = {
    {20, "NetworkLibrary"},
    {21, "NetworkService"},
    {37, "intl"},
    {38, "icountry"},
    {39, "QNETLIB.DLL"},
    {40, "1"},
    {41, "Language"},
    {42, "DebugLevel"},
    {43, "DebugDir"},
    {44, "C:"},
    {46, "TALVIX.INI"},
    {47, "AliasList"},
    {53, "ProtocolId"},
    {54, "Protocols"},
    {55, "Protocol"},
    {57, "QNETLIB"},
    {63, "\\TALVIX"},
    {64, "DebugMask"},
    {65, "TALVIX"},
    {66, "Error"},
    {67, "Warning"},
    {68, "TalvixPrivateDir"},
    {69, "\\TALVIX"},
    {70, "TalvixDir"},
    {4001, "QNETLIB"},
    {4002, "Vudorudivu DodaDed (16 conns) Library"},
    {4003, "5.13"},
    {4004, "QNETLIB.DLL"},
};
// clang-format on
extern const int16_t library_string_count =
    sizeof(library_string_rows) / sizeof(library_string_rows[0]);
