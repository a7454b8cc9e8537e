/* Windows build: ANSI text calls come from windows.h, the bounded string
 * functions from strsafe.h (inline: they import nothing). */
#ifndef OVNBR_PLATFORM_WIN32_TEXT_H
#define OVNBR_PLATFORM_WIN32_TEXT_H

#include <stdarg.h>

#include "platform/win32/types.h"

#ifndef STRSAFE_NO_DEPRECATE
#define STRSAFE_NO_DEPRECATE
#endif
#include <strsafe.h>

#endif
