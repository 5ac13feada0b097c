/* qnetlib module resources: the data format of the library's string table and dialog templates,
 * and of the language modules that supply dialog template 100 in another language.
 *
 * A language module is a shared object that exports one symbol, QNETLIB_RESOURCES_SYMBOL, of type
 * `const struct nl_module_resources`. See docs/LANGUAGE_MODULES.md. */
#ifndef QNETLIB_RESOURCES_H
#define QNETLIB_RESOURCES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QNETLIB_RESOURCES_SYMBOL "qnetlib_module_resources"
#define QNETLIB_RESOURCES_VERSION 1u

/* Control classes of a dialog item. */
#define NL_DLG_BUTTON 0x80
#define NL_DLG_EDIT 0x81
#define NL_DLG_STATIC 0x82

/* Window and control styles the dialog runner understands. */
#define NL_WS_POPUP 0x80000000u
#define NL_WS_CHILD 0x40000000u
#define NL_WS_VISIBLE 0x10000000u
#define NL_WS_CAPTION 0x00C00000u
#define NL_WS_BORDER 0x00800000u
#define NL_WS_SYSMENU 0x00080000u
#define NL_WS_TABSTOP 0x00010000u
#define NL_DS_MODALFRAME 0x00000080u
#define NL_DS_SETFONT 0x00000040u
#define NL_BS_DEFPUSHBUTTON 0x00000001u
#define NL_ES_AUTOHSCROLL 0x00000080u
#define NL_SS_LEFT 0x00000000u

struct nl_dialog_item {
    int16_t id;
    uint16_t control_class; /* NL_DLG_BUTTON, NL_DLG_EDIT or NL_DLG_STATIC */
    const char *text;
    int16_t x, y, cx, cy; /* dialog units */
    uint32_t style;
};

struct nl_dialog_template {
    int16_t id;
    int16_t x, y, cx, cy; /* dialog units */
    uint32_t style;
    const char *caption;
    const char *font_name;
    int16_t font_size;
    int16_t item_count;
    const struct nl_dialog_item *items;
};

struct nl_string_row {
    uint16_t id;
    const char *text;
};

struct nl_module_resources {
    uint32_t format_version; /* QNETLIB_RESOURCES_VERSION */
    int16_t string_count;
    const struct nl_string_row *strings;
    int16_t dialog_count;
    const struct nl_dialog_template *dialogs;
};

#ifdef __cplusplus
}
#endif

#endif /* QNETLIB_RESOURCES_H */
