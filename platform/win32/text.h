/* Windows build: ANSI text calls come from windows.h.  The bounded string
 * functions are the platform's own (platform/win32/text.cpp), not
 * strsafe.h's: those format through the C runtime's _vsnprintf, and the
 * first releases of Windows 95 have no msvcrt.dll to import it from. */
#ifndef OVNBR_PLATFORM_WIN32_TEXT_H
#define OVNBR_PLATFORM_WIN32_TEXT_H

#include <stdarg.h>

#include "platform/win32/types.h"

#ifndef STRSAFE_E_INSUFFICIENT_BUFFER
#define STRSAFE_E_INSUFFICIENT_BUFFER ((HRESULT)0x8007007AL)
#endif
#ifndef STRSAFE_E_INVALID_PARAMETER
#define STRSAFE_E_INVALID_PARAMETER ((HRESULT)0x80070057L)
#endif

/* As strsafe.h's: the result is always terminated; cut to fit, it returns
 * STRSAFE_E_INSUFFICIENT_BUFFER.  The formatter knows %d %i %u %x %X %c %s
 * and %%, with the flags - and 0, a width and a precision (each a number
 * or *), and the sizes h and l; any other conversion leaves an empty
 * string and returns STRSAFE_E_INVALID_PARAMETER. */
HRESULT StringCchPrintfA(LPSTR dest, size_t cch, LPCSTR format, ...) OVNBR_PRINTF(3, 4);
HRESULT StringCchVPrintfA(LPSTR dest, size_t cch, LPCSTR format, va_list args) OVNBR_PRINTF(3, 0);
HRESULT StringCchCopyA(LPSTR dest, size_t cch, LPCSTR src);
HRESULT StringCchCopyNA(LPSTR dest, size_t cch, LPCSTR src, size_t count);
HRESULT StringCchCatA(LPSTR dest, size_t cch, LPCSTR src);
HRESULT StringCchLengthA(LPCSTR text, size_t cchMax, size_t *length);

#endif
