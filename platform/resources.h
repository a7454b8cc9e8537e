#ifdef _WIN32
#include "platform/win32/resources.h"
#else
/*
 * Resources: data compiled into a module and found through its instance
 * handle.
 *
 *   LoadStringA                        string resources (Windows)
 *   PlatFindResource                   raw bytes of any resource (host side)
 *   PlatLoadDialogTemplate             a dialog template, decoded
 *   PlatLoadBitmapInfo                 a bitmap's size and colour depth
 *
 * A module's resources live in its ELF section ".ovnbr_rsrc", written by the
 * project's resource compiler (platform/tools/rc.cpp) from the module's .rc
 * file.  The section holds one blob that uses offsets only, never pointers,
 * so it needs no relocation when the module is loaded.  Every integer is
 * 32 bits, little-endian, at any alignment:
 *
 *   header    0  "OVRS"          magic
 *             4  version         PLAT_RSRC_VERSION (1)
 *             8  total size      bytes of the whole blob
 *            12  entry count
 *            16  entries         count x { type, id, offset, size }, offset
 *                                from the start of the blob, sorted by
 *                                (type, id)
 *   strings   type PLAT_RT_STRING: the text's bytes (ANSI), no terminator
 *   bitmaps   type PLAT_RT_BITMAP: a packed device-independent bitmap, the
 *             .bmp file without its 14-byte file header (as on Windows)
 *   dialogs   type PLAT_RT_DIALOG:
 *               style, exStyle, x, y, cx, cy (signed), point size,
 *               item count, caption (str), font name (str), then per item:
 *               id (signed), style, exStyle, x, y, cx, cy (signed),
 *               text ordinal (0: the text is a string; otherwise the id of
 *               the resource shown, e.g. a bitmap), class (str), text (str)
 *             where str = byte count, then the bytes, no terminator.
 *
 * A blob that is cut short, has another magic or version, or whose entries
 * point outside it is treated as no resources at all.
 */
#ifndef OVNBR_PLATFORM_RESOURCES_H
#define OVNBR_PLATFORM_RESOURCES_H

#include "platform/types.h"

#define PLAT_RSRC_SECTION ".ovnbr_rsrc"
#define PLAT_RSRC_MAGIC "OVRS"
#define PLAT_RSRC_VERSION 1u

/* Resource types, with the numbers Windows gives them. */
#define PLAT_RT_BITMAP 2u
#define PLAT_RT_DIALOG 5u
#define PLAT_RT_STRING 6u
#define RT_BITMAP MAKEINTRESOURCEA(2)
#define RT_DIALOG MAKEINTRESOURCEA(5)
#define RT_STRING MAKEINTRESOURCEA(6)

/* Copies string resource `id` of `instance` (NULL: the main program) into
 * `buffer`, cut to bufferMax - 1 characters and always terminated.  Returns
 * the characters copied; 0 with ERROR_RESOURCE_NAME_NOT_FOUND when the
 * module has no such string, ERROR_RESOURCE_DATA_NOT_FOUND when it has no
 * resources, ERROR_INVALID_PARAMETER without a buffer. */
int WINAPI LoadStringA(HINSTANCE instance, UINT id, LPSTR buffer, int bufferMax);

/* ---- host side ---- */

/* The bytes of resource (type, id) in `module` and their count, or NULL
 * with the last error set as LoadStringA sets it. */
const BYTE *PlatFindResource(HMODULE module, UINT type, UINT id, DWORD *size);

#define PLAT_DLG_MAX_ITEMS 64
#define PLAT_DLG_TEXT_SIZE 256
#define PLAT_DLG_CLASS_SIZE 32

typedef struct _PLAT_DLGITEM {
    int id;
    DWORD style;
    DWORD exStyle;
    int x, y, cx, cy;                 /* dialog units */
    UINT textOrdinal;                 /* non-zero: id of the resource shown */
    CHAR className[PLAT_DLG_CLASS_SIZE]; /* "Button", "Edit", "Static" */
    CHAR text[PLAT_DLG_TEXT_SIZE];
} PLAT_DLGITEM;

typedef struct _PLAT_DLGTEMPLATE {
    DWORD style;
    DWORD exStyle;
    int x, y, cx, cy;
    UINT pointSize;
    CHAR caption[PLAT_DLG_TEXT_SIZE];
    CHAR fontName[PLAT_DLG_CLASS_SIZE];
    int itemCount;
    PLAT_DLGITEM items[PLAT_DLG_MAX_ITEMS]; /* in tab order */
} PLAT_DLGTEMPLATE;

/* Decodes dialog `id` of `module` into `out`.  FALSE with the last error
 * when it is missing (as LoadStringA) or malformed (ERROR_INVALID_DATA). */
BOOL PlatLoadDialogTemplate(HMODULE module, UINT id, PLAT_DLGTEMPLATE *out);

/* Width, height in pixels and bits per pixel of bitmap `id`; FALSE with the
 * last error when it is missing or not a bitmap that can be read. */
BOOL PlatLoadBitmapInfo(HMODULE module, UINT id, LONG *width, LONG *height, WORD *bitCount);

#endif
#endif /* _WIN32 */
