#ifdef _WIN32
#include "platform/win32/text.h"
#else
/*
 * Text services in the system's ANSI code page: comparison, character
 * classes, double-byte lead bytes, and bounded formatting.
 *
 * The code page is a platform setting: 1252 (Western) by default, 932
 * (Japanese, double-byte) selectable for tests.
 */
#ifndef OVNBR_PLATFORM_TEXT_H
#define OVNBR_PLATFORM_TEXT_H

#include <stdarg.h>

#include "platform/types.h"

#define CP_ACP 0

void PlatSetCodePage(UINT codePage); /* 1252 or 932 */
UINT WINAPI GetACP(void);

int WINAPI lstrlenA(LPCSTR text);
int WINAPI lstrcmpA(LPCSTR a, LPCSTR b);
/* Case-insensitive comparison in the code page: letters compare equal to
 * their other case; the second byte of a double-byte character is never
 * folded. */
int WINAPI lstrcmpiA(LPCSTR a, LPCSTR b);
BOOL WINAPI IsCharAlphaA(CHAR c);
BOOL WINAPI IsCharAlphaNumericA(CHAR c);
BOOL WINAPI IsDBCSLeadByteEx(UINT codePage, BYTE c);
BOOL WINAPI IsDBCSLeadByte(BYTE c);
LPSTR WINAPI CharUpperA(LPSTR text); /* in place for a string pointer */

/* Bounded formatting and copying (the Windows strsafe functions).  The
 * result is always terminated; when it does not fit it is cut and the call
 * returns STRSAFE_E_INSUFFICIENT_BUFFER.  `cch` is the buffer's size in
 * bytes, terminator included. */
HRESULT StringCchPrintfA(LPSTR dest, size_t cch, LPCSTR format, ...) OVNBR_PRINTF(3, 4);
HRESULT StringCchVPrintfA(LPSTR dest, size_t cch, LPCSTR format, va_list args) OVNBR_PRINTF(3, 0);
HRESULT StringCchCopyA(LPSTR dest, size_t cch, LPCSTR src);
HRESULT StringCchCopyNA(LPSTR dest, size_t cch, LPCSTR src, size_t count);
HRESULT StringCchCatA(LPSTR dest, size_t cch, LPCSTR src);
HRESULT StringCchLengthA(LPCSTR text, size_t cchMax, size_t *length);

#endif
#endif /* _WIN32 */
